// QueuedTun: the descriptor guard, the starts (queued and on descriptors,
// refused ones closing the descriptors) and the app's feed and poll.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <boost/asio/post.hpp>

#include "base/named_runtime.h"
#include "netstack/packet.h"
#include "tun/queued_tun.h"
#include "engine_support.h"

namespace quorb::tun {
namespace {

using namespace std::chrono_literals;

NamedRuntime& qtun_runtime() {
  static NamedRuntime rt("quorb-qtun-test", 2);
  return rt;
}

bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct SocketFds {
  int a = -1, b = -1;
  SocketFds() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
};

std::unique_ptr<TunProxyEngine> qtun_engine() {
  auto cipher = protocol::shadowsocks::ShadowsocksCipher::parse("aes-128-gcm");
  policy::PolicyConfig p;
  p.mode = policy::ProxyMode::Global;
  return std::make_unique<TunProxyEngine>(
      TunProxyConfig{},
      connector::ProxyConnector("node",
                                {"127.0.0.1", connector::ShadowsocksKind{{"node", "pw", *cipher}, std::nullopt}, 1}),
      std::move(p));
}

TEST(TunFds, ClosesWhatItStillHolds) {
  {  // two descriptors, both closed
    SocketFds p;
    { TunFds fds(p.a, p.b); }
    EXPECT_FALSE(fd_open(p.a));
    EXPECT_FALSE(fd_open(p.b));
  }
  {  // one descriptor for both ends, closed once
    SocketFds p;
    { TunFds fds(p.a, p.a); }
    EXPECT_FALSE(fd_open(p.a));
    EXPECT_TRUE(fd_open(p.b));
    ::close(p.b);
  }
  {  // released: handed on open; a moved-from guard closes nothing
    SocketFds p;
    TunFds fds(p.a, p.b);
    TunFds moved(std::move(fds));
    fds = TunFds();
    EXPECT_TRUE(fd_open(p.a));
    const auto [r, w] = moved.release();
    EXPECT_EQ(r, p.a);
    EXPECT_EQ(w, p.b);
    moved.close();
    EXPECT_TRUE(fd_open(p.a) && fd_open(p.b));
    ::close(p.a);
    ::close(p.b);
  }
  {  // assigning over a guard closes what it held
    SocketFds p, q;
    TunFds fds(p.a, p.b);
    fds = TunFds(q.a, q.b);
    EXPECT_FALSE(fd_open(p.a) || fd_open(p.b));
    EXPECT_TRUE(fd_open(q.a) && fd_open(q.b));
  }
}

TEST(QueuedTun, RefusedDescriptorStartsCloseTheDescriptors) {
  {  // not a TUN device: the engine refuses it
    SocketFds p;
    auto r = QueuedTun::start_with_fds(qtun_runtime(), qtun_engine(), TunFraming::LinuxTun, TunFds(p.a, p.b));
    ASSERT_FALSE(r);
    ASSERT_TRUE(std::holds_alternative<TunError>(r.error()));
    EXPECT_FALSE(fd_open(p.a) || fd_open(p.b));
  }
  {  // from a runtime thread: refused before the engine sees them
    SocketFds p;
    std::promise<Result<QueuedTun, QueuedTun::StartError>> done;
    boost::asio::post(qtun_runtime().executor(), [&] {
      done.set_value(QueuedTun::start_with_fds(qtun_runtime(), qtun_engine(), TunFraming::Utun, TunFds(p.a, p.b)));
    });
    auto r = done.get_future().get();
    ASSERT_FALSE(r);
    ASSERT_TRUE(std::holds_alternative<BlockOnError>(r.error()));
    EXPECT_EQ(std::get<BlockOnError>(r.error()), BlockOnError::RuntimeThread);
    EXPECT_FALSE(fd_open(p.a) || fd_open(p.b));
  }
}

TEST(QueuedTun, FeedAndPollOnTheQueuedEngine) {
  auto started = QueuedTun::start(qtun_runtime(), qtun_engine());
  ASSERT_TRUE(started);
  QueuedTun& t = *started;
  EXPECT_TRUE(t.queued());
  EXPECT_TRUE(t.engine().is_running());
  std::uint8_t buf[2048];
  auto none = t.poll(buf);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), QueueStatus::Empty);

  // A SYN gets its SYN-ACK; a buffer too small for the answer drops it and
  // tells its size.
  const auto self = test::endpoint("198.19.0.2", 40000), peer = test::endpoint("203.0.113.1", 80);
  auto syn = [&](std::uint32_t seq) {
    return netstack::build_tcp_packet({self, peer, seq, 0, netstack::kSyn, 65535, {}, {}});
  };
  auto answer = [&](std::span<std::uint8_t> into) -> Result<std::size_t, QueueStatus> {
    for (int i = 0; i < 5000; ++i) {
      auto r = t.poll(into);
      if (r || r.error() != QueueStatus::Empty) return r;
      std::this_thread::sleep_for(1ms);
    }
    return std::unexpected(QueueStatus::Empty);
  };
  ASSERT_TRUE(t.feed(syn(1000)));
  auto small = answer(std::span<std::uint8_t>(buf, 8));
  ASSERT_TRUE(small);
  EXPECT_GT(*small, 8u);
  ASSERT_TRUE(t.feed(syn(1000)));
  auto full = answer(buf);
  ASSERT_TRUE(full);
  auto h = test::tcp_header(ByteView(buf, *full));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->flags & (netstack::kSyn | netstack::kAck), netstack::kSyn | netstack::kAck);
  EXPECT_EQ(h->ack, 1001u);

  ASSERT_TRUE(t.stop());
  EXPECT_FALSE(t.engine().is_running());
}

}  // namespace
}  // namespace quorb::tun
