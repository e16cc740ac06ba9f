#pragma once
// The test's side of a queued-mode engine: packets read from the rig's TUN
// go into the feed queue, packets from the response queue are written to
// the TUN.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/named_runtime.h"
#include "base/stop_signal.h"
#include "tun/packet_queues.h"

namespace quorb::test {

class QueuePump {
 public:
  QueuePump(int tun_fd, tun::PacketSender feed, tun::PacketReceiver response, NamedRuntime& runtime)
      : fd_(tun_fd), stop_(std::make_shared<StopSignal>()), egress_done_(std::make_shared<std::atomic<bool>>(false)) {
    boost::asio::co_spawn(runtime.executor(), egress(fd_, std::move(response), stop_, egress_done_),
                          boost::asio::detached);
    ingress_ = std::thread([this, feed = std::move(feed)]() mutable { ingress(feed); });
  }
  ~QueuePump() {
    stop_->request_stop();
    ingress_.join();
    for (int i = 0; i < 400 && !egress_done_->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

 private:
  void ingress(tun::PacketSender& feed) {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_->stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n <= 0) continue;
      Bytes packet(buf.begin(), buf.begin() + n);
      for (;;) {
        auto sent = feed.try_send(packet);
        if (sent || sent.error() == tun::QueueStatus::Closed || stop_->stop_requested()) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // full: the app retries
      }
    }
  }

  static boost::asio::awaitable<void> egress(int fd, tun::PacketReceiver response, std::shared_ptr<StopSignal> stop,
                                             std::shared_ptr<std::atomic<bool>> done) {
    using namespace boost::asio::experimental::awaitable_operators;
    for (;;) {
      auto ready = response.try_receive();
      if (ready) {
        [[maybe_unused]] auto n = ::write(fd, ready->data(), ready->size());
        continue;
      }
      if (ready.error() == tun::QueueStatus::Closed) break;
      auto got = co_await (stop->wait() || response.receive());
      if (got.index() == 0) break;
      auto& packet = std::get<1>(got);
      if (!packet) break;
      [[maybe_unused]] auto n = ::write(fd, packet->data(), packet->size());
    }
    done->store(true);
  }

  int fd_;
  std::shared_ptr<StopSignal> stop_;
  std::shared_ptr<std::atomic<bool>> egress_done_;
  std::thread ingress_;
};

}  // namespace quorb::test
