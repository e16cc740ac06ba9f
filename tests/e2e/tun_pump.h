#pragma once
// The test's side of a queued-mode engine: packets read from the rig's TUN
// go into the feed queue, packets from the response queue are written to
// the TUN. On a TUN with vnet headers (the rig's offload) super-packets go
// into the feed queue whole and the responses are written as super-packets.
// A polling pump takes responses as an app on the C interface must, with
// non-blocking receives on a thread of its own that sleeps a little while
// none wait; otherwise a task waits on the response queue.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/named_runtime.h"
#include "base/stop_signal.h"
#include "netstack/offload.h"
#include "support/rig/tun_rig.h"
#include "tun/packet_queues.h"

namespace quorb::test {

class QueuePump {
 public:
  enum class Responses { Wait, Poll };
  QueuePump(int tun_fd, tun::PacketSender feed, tun::PacketReceiver response, NamedRuntime& runtime,
            bool offload = false, Responses responses = Responses::Wait)
      : fd_(tun_fd),
        offload_(offload),
        stop_(std::make_shared<StopSignal>()),
        egress_done_(std::make_shared<std::atomic<bool>>(false)) {
    if (responses == Responses::Poll) {
      egress_done_->store(true);  // the thread is joined instead
      poller_ = std::thread([this, response = std::move(response)]() mutable { poll_responses(response); });
    } else {
      boost::asio::co_spawn(runtime.executor(),
                            egress(fd_, offload, std::move(response), stop_, egress_done_, super_out_),
                            boost::asio::detached);
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);  // the ingress reads until nothing waits
    ingress_ = std::thread([this, feed = std::move(feed)]() mutable { ingress(feed); });
  }
  // Super-packets fed (offload) and written.
  std::uint64_t super_packets_in() const { return super_in_.load(); }
  std::uint64_t super_packets_out() const { return super_out_->load(); }

  ~QueuePump() {
    stop_->request_stop();
    ingress_.join();
    if (poller_.joinable()) poller_.join();
    for (int i = 0; i < 400 && !egress_done_->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

 private:
  // Reads every packet waiting on the TUN, then hands them over as one batch
  // (one wake-up of the engine); a full queue is tried again shortly.
  void ingress(tun::PacketSender& feed) {
    std::vector<std::uint8_t> buf(netstack::kVnetHeaderSize + 65536);
    std::vector<Bytes> batch;
    while (!stop_->stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      batch.clear();
      while (batch.size() < 64) {
        const ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n <= 0) break;
        MutableByteView frame(buf.data(), static_cast<std::size_t>(n));
        if (offload_) {
          auto taken = netstack::take_vnet_frame(frame);
          if (!taken) continue;
          frame = *taken;
          if (buf[1] != netstack::kVnetGsoNone) ++super_in_;
        }
        batch.emplace_back(frame.begin(), frame.end());
      }
      for (std::size_t next = 0; next < batch.size();) {
        auto sent = feed.try_send_batch(batch, next);
        if (!sent || stop_->stop_requested()) break;
        next += *sent;
        if (next < batch.size()) std::this_thread::sleep_for(std::chrono::microseconds(200));  // full: the app retries
      }
    }
  }

  static void write_batch(int fd, bool offload, VnetWriter& writer, std::vector<Bytes>& batch,
                          std::atomic<std::uint64_t>& super_out) {
    if (offload) {
      writer.write(fd, batch);
      super_out.store(writer.super_packets());
    } else {
      for (const Bytes& p : batch) [[maybe_unused]] auto n = ::write(fd, p.data(), p.size());
    }
  }

  // Takes every waiting response, 64 at a time; while none wait, sleeps
  // from 50 us up to 1 ms, doubling.
  void poll_responses(tun::PacketReceiver& response) {
    std::vector<Bytes> batch;
    VnetWriter writer;
    auto idle = std::chrono::microseconds(50);
    while (!stop_->stop_requested()) {
      auto ready = response.try_receive_batch(batch, 64);
      if (ready) {
        write_batch(fd_, offload_, writer, batch, *super_out_);
        response.give_back(batch);  // as the C interface's poll does
        idle = std::chrono::microseconds(50);
        continue;
      }
      if (ready.error() == tun::QueueStatus::Closed) break;
      std::this_thread::sleep_for(idle);
      idle = std::min(idle * 2, std::chrono::microseconds(1000));
    }
  }

  // Writes what is waiting, as one batch on an offloading TUN.
  static boost::asio::awaitable<void> egress(int fd, bool offload, tun::PacketReceiver response,
                                             std::shared_ptr<StopSignal> stop,
                                             std::shared_ptr<std::atomic<bool>> done,
                                             std::shared_ptr<std::atomic<std::uint64_t>> super_out) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::vector<Bytes> batch;
    VnetWriter writer;
    for (;;) {
      auto ready = response.try_receive_batch(batch, 64 - batch.size());
      if (ready) {
        if (batch.size() < 64) continue;
      } else if (ready.error() == tun::QueueStatus::Closed) {
        break;
      }
      if (!batch.empty()) {
        write_batch(fd, offload, writer, batch, *super_out);
        response.give_back(batch);
        continue;
      }
      auto got = co_await (stop->wait() || response.receive());
      if (got.index() == 0) break;
      auto& packet = std::get<1>(got);
      if (!packet) break;
      batch.push_back(std::move(*packet));
    }
    done->store(true);
  }

  int fd_;
  bool offload_;
  std::shared_ptr<StopSignal> stop_;
  std::shared_ptr<std::atomic<bool>> egress_done_;
  std::shared_ptr<std::atomic<std::uint64_t>> super_out_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<std::uint64_t> super_in_{0};
  std::thread ingress_, poller_;
};

}  // namespace quorb::test
