#pragma once
// Pooled Zephel sessions: the driver task that runs one authenticated
// session, the ZephelStream handles that talk to it through channels, and
// the connector's pool of sessions.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async_mutex.h"
#include "base/bytes.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/wait_list.h"
#include "net/protected_dial.h"
#include "net/proxy_stream.h"
#include "protocol/zephel/carrier.h"

namespace quorb::protocol::zephel {

// A stream takes at most this much per write, and waits while this much of
// its data is accepted but not yet handed to the session's scheduler.
inline constexpr std::size_t kZephelMaxWrite = 16384;
inline constexpr std::uint64_t kZephelMaxUnsent = 131072;
inline constexpr std::size_t kZephelCommandDepth = 512;
inline constexpr std::size_t kZephelInboundDepth = 128;

// Shared by one stream handle and the driver.
struct ZephelStreamShared {
  std::mutex mutex;
  std::uint64_t unsent = 0;
  bool driver_gone = false;
  std::optional<std::string> failure;  // set before the inbound channel closes
  WaitList writers{mutex};
};

using ZephelInboundChannel = Channel<SharedBytes>;

struct ZephelOpened {
  std::uint64_t stream_id = 0;
  std::shared_ptr<ZephelInboundChannel> inbound;
  std::shared_ptr<ZephelStreamShared> shared;
};
using ZephelOpenReply = ZephelResult<ZephelOpened>;

// The sending side of a one-shot reply: dropping it unanswered closes it.
class ZephelReplySender {
 public:
  explicit ZephelReplySender(std::shared_ptr<Channel<ZephelOpenReply>> ch) : ch_(std::move(ch)) {}
  ZephelReplySender(ZephelReplySender&&) noexcept = default;
  ZephelReplySender& operator=(ZephelReplySender&&) noexcept = default;
  ~ZephelReplySender() {
    if (ch_) ch_->close();
  }
  void send(ZephelOpenReply reply) {
    if (!ch_) return;
    ch_->try_send(reply);
    std::exchange(ch_, nullptr)->close();
  }

 private:
  std::shared_ptr<Channel<ZephelOpenReply>> ch_;
};

struct ZephelCommand {
  struct OpenStream {
    std::string target;
    std::shared_ptr<ZephelReplySender> reply;
  };
  struct Write {
    std::uint64_t stream_id = 0;
    std::optional<Bytes> data;  // none: end of writing
  };
  struct Release {
    std::uint64_t stream_id = 0;
  };
  std::variant<OpenStream, Write, Release> value;
};

using ZephelCommandChannel = Channel<ZephelCommand>;

// A sending end of a driver's command channel. Copies share it; when the
// last copy is gone the channel closes and the driver ends.
class ZephelCommandSender {
 public:
  ZephelCommandSender() = default;
  explicit ZephelCommandSender(std::shared_ptr<ZephelCommandChannel> ch)
      : core_(std::make_shared<Core>(std::move(ch))) {}

  boost::asio::awaitable<bool> send(ZephelCommand c) const { return core_->ch->send(std::move(c)); }
  bool try_send(ZephelCommand& c) const { return core_->ch->try_send(c); }
  bool is_closed() const { return core_->ch->is_closed(); }

 private:
  struct Core {
    explicit Core(std::shared_ptr<ZephelCommandChannel> c) : ch(std::move(c)) {}
    ~Core() { ch->close(); }
    std::shared_ptr<ZephelCommandChannel> ch;
  };
  std::shared_ptr<Core> core_;
};

// The counters and flag that a driver shares with the pool.
struct ZephelSessionCounters {
  std::atomic<std::uint64_t> active_streams{0};
  std::atomic<std::uint64_t> opened_streams{0};
  std::atomic<bool> closed{false};
};

struct PooledSession {
  ZephelCommandSender commands;
  std::shared_ptr<ZephelSessionCounters> state;
};

struct ZephelDriverSettings {
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(90);
  std::chrono::steady_clock::duration tick = std::chrono::seconds(15);
  const Clock* clock = &SystemClock::instance();
  // Names the session in the driver's debug lines.
  std::string name;
};

// Starts the driver of an authenticated session on ex and gives its entry.
PooledSession spawn_zephel_driver(std::unique_ptr<ZephelCarrierSession> carrier,
                                  ZephelDriverSettings settings, const boost::asio::any_io_executor& ex);

// One pooled TCP stream.
class ZephelStream final : public net::ProxyStream {
 public:
  ZephelStream(ZephelOpened opened, ZephelCommandSender commands, boost::asio::any_io_executor ex);
  ~ZephelStream() override;

  std::uint64_t stream_id() const { return stream_id_; }

  boost::asio::awaitable<IoResult<std::size_t>> read(MutableByteView buf) override;
  boost::asio::awaitable<IoResult<std::size_t>> write(ByteView data) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  boost::asio::awaitable<IoResult<void>> shutdown() override;
  boost::asio::awaitable<IoResult<void>> wait_readable() override;
  IoResult<std::size_t> try_read(MutableByteView buf) override;

 private:
  // The end of the inbound channel: end of data, or the session's failure.
  IoResult<std::size_t> ended();
  std::size_t take_pending(MutableByteView buf);

  SharedBytes pending_;
  bool pending_eof_ = false;  // an empty chunk arrived: one read gives 0
  std::uint64_t stream_id_;
  ZephelCommandSender commands_;
  std::shared_ptr<ZephelInboundChannel> inbound_;
  std::shared_ptr<ZephelStreamShared> shared_;
  boost::asio::any_io_executor ex_;
  bool write_closed_ = false;
  bool read_eof_ = false;
};

// The outcome of open_pooled_stream: a stream, the driver's error, or the
// session gone (the entry is then marked closed).
struct ZephelSessionGone {};
using ZephelOpenOutcome = std::variant<std::unique_ptr<ZephelStream>, ZephelError, ZephelSessionGone>;

boost::asio::awaitable<ZephelOpenOutcome> open_pooled_stream(PooledSession entry, std::string target);

class ZephelSessionPool {
 public:
  std::size_t max_active_streams = 32;
  std::size_t max_opened_streams = 512;
  ZephelDriverSettings driver;
  // Test seam: the node's name lookup.
  net::HostResolver resolver = net::system_resolve;

  // One session is created at a time per pool.
  AsyncMutex create_lock;

  // Drops closed entries, then the first open one with room.
  boost::asio::awaitable<std::optional<PooledSession>> acquire();
  boost::asio::awaitable<void> prune();
  boost::asio::awaitable<void> insert(PooledSession entry);
  std::size_t size() const;

 private:
  mutable std::mutex list_mutex_;  // held for list operations only, never across a wait
  std::vector<PooledSession> sessions_;
};

}  // namespace quorb::protocol::zephel
