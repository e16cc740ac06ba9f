/*
 * Starts a TunProxyEngine on a NamedRuntime and wraps it in a QueuedTun. The engine is either
 * wired to a fresh pair of packet queues or run on TUN descriptors it was handed. Each start
 * function runs a small coroutine through rt.block_on, so the engine starts with an executor of
 * the runtime's worker. started() folds the two possible failures, block_on's own and the engine's
 * start, into one StartError variant. TunFds closes the descriptors it still holds on destruction
 * and on move-assignment; release() inside the task is where they pass to the engine.
 */
#include "tun/queued_tun.h"

#include <unistd.h>

#include <boost/asio/this_coro.hpp>

namespace quorb::tun {

namespace asio = boost::asio;

namespace {

asio::awaitable<Result<void, TunError>> start_queued(TunProxyEngine* engine, PacketReceiver feed,
                                                     PacketSender responses) {
  // The executor of the worker that block_on runs this task on; the engine's tasks are started
  // with it.
  auto ex = co_await asio::this_coro::executor;
  auto r = engine->start(ex, std::move(feed), std::move(responses));
  co_return r;
}

// fds lives in the task: a task that never runs closes them.
asio::awaitable<Result<void, TunError>> start_on_fds(TunProxyEngine* engine, TunFraming framing, TunFds fds) {
  auto ex = co_await asio::this_coro::executor;
  // From here on, fds holds -1 for both and closes nothing; the numbers belong to the engine's
  // start call.
  const auto [read_fd, write_fd] = fds.release();
  auto r = framing == TunFraming::Utun ? engine->start_with_utun_fd(ex, read_fd, write_fd)
                                       : engine->start_with_tun_fd(ex, read_fd, write_fd);
  co_return r;
}

// Outer error: block_on itself failed. Inner error: the engine refused to start. Both become one
// StartError alternative.
Result<void, QueuedTun::StartError> started(Result<Result<void, TunError>, BlockOnError> r) {
  if (!r) return std::unexpected(QueuedTun::StartError(r.error()));
  if (!*r) return std::unexpected(QueuedTun::StartError(std::move(r->error())));
  return {};
}

}  // namespace

TunFds& TunFds::operator=(TunFds&& o) noexcept {
  if (this != &o) {
    close();
    // close() has already released this object's old descriptors; o is left at -1, so its
    // destructor closes nothing.
    read_ = std::exchange(o.read_, -1);
    write_ = std::exchange(o.write_, -1);
  }
  return *this;
}

void TunFds::close() noexcept {
  if (read_ >= 0) ::close(read_);
  // One descriptor used for both directions (read_ == write_) is closed once, not twice.
  if (write_ >= 0 && write_ != read_) ::close(write_);
  read_ = write_ = -1;
}

Result<QueuedTun, QueuedTun::StartError> QueuedTun::start(NamedRuntime& rt, std::unique_ptr<TunProxyEngine> engine) {
  auto queues = TunPacketQueues::make();
  auto r = started(rt.block_on(
      start_queued(engine.get(), std::move(queues.feed.receiver), std::move(queues.response.sender))));
  if (!r) return std::unexpected(std::move(r.error()));
  // The engine keeps the queues' other ends; the QueuedTun keeps the feed sender and the response
  // receiver.
  return QueuedTun(std::move(engine), std::move(queues.feed.sender), std::move(queues.response.receiver));
}

Result<QueuedTun, QueuedTun::StartError> QueuedTun::start_with_fds(NamedRuntime& rt,
                                                                   std::unique_ptr<TunProxyEngine> engine,
                                                                   TunFraming framing, TunFds fds) {
  auto r = started(rt.block_on(start_on_fds(engine.get(), framing, std::move(fds))));
  if (!r) return std::unexpected(std::move(r.error()));
  // Default-constructed queue ends: in descriptor mode the engine reads and writes the TUN itself.
  return QueuedTun(std::move(engine), PacketSender(), PacketReceiver());
}

}  // namespace quorb::tun
