// Name lookups against a name server that never answers, in a private mount
// namespace whose resolv.conf names it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "base/timeout.h"
#include "net/protected_dial.h"
#include "support/async_test.h"
#include "support/temp_dir.h"

namespace quorb::net {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// A UDP socket on 127.83.x.y:53 (unique per process) that reads nothing;
// resolv.conf and hosts (with fast.test) of this process point at it. Must
// run before any thread starts.
struct SilentNameServer {
  SilentNameServer() {
    const auto pid = static_cast<unsigned>(::getpid());
    address = "127.83." + std::to_string((pid >> 8) % 250 + 1) + "." + std::to_string(pid % 250 + 1);
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    EXPECT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    EXPECT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    auto resolv = dir.write("resolv.conf", "nameserver " + address + "\noptions timeout:30 attempts:3\n");
    auto hosts = dir.write("hosts", "127.0.0.1 localhost fast.test\n");
    EXPECT_EQ(::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  }
  ~SilentNameServer() { ::close(fd); }
  quorb::test::TempDir dir{"quorb-lookup"};
  std::string address;
  int fd = -1;
};

asio::awaitable<void> silent_lookup(std::atomic<int>* ended_in_time) {
  const auto begin = std::chrono::steady_clock::now();
  auto r = co_await with_timeout(system_resolve("silent.test", "80"), 500ms);
  if (!r && std::chrono::steady_clock::now() - begin < 2s) ++*ended_in_time;
}

asio::awaitable<std::optional<IoResult<TcpEndpoints>>> fast_lookup() {
  auto r = co_await with_timeout(system_resolve("fast.test", "80"), 3s);
  co_return r;
}

TEST(SystemResolve, ANameThatNeverAnswersHoldsUpNoOtherLookup) {
  SilentNameServer server;
  std::atomic<int> ended_in_time{0};
  auto& rt = quorb::test::test_runtime();
  // Two silent lookups on every worker.
  for (unsigned i = 0; i < 2 * rt.thread_count(); ++i)
    asio::co_spawn(rt.executor(), silent_lookup(&ended_in_time), asio::detached);
  std::this_thread::sleep_for(100ms);  // they have reached the name server
  const auto begin = std::chrono::steady_clock::now();
  auto fast = quorb::test::run_async(fast_lookup());
  ASSERT_TRUE(fast) << "the lookup waited behind the silent ones";
  ASSERT_TRUE(*fast) << fast->error().to_string();
  ASSERT_FALSE((*fast)->empty());
  EXPECT_EQ((*fast)->front().address().to_string(), "127.0.0.1");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  // The silent ones returned at their caller's limit.
  for (int i = 0; i < 300 && ended_in_time < static_cast<int>(2 * rt.thread_count()); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ended_in_time, static_cast<int>(2 * rt.thread_count()));
}

}  // namespace
}  // namespace quorb::net
