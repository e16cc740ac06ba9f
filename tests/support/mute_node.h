#pragma once
// A node that accepts and never answers: it throws away what arrives and
// closes at once (close_at_once) or when the client closes.
#include <chrono>
#include <memory>
#include <thread>

#include "support/detail/loop_server.h"

namespace quorb::test {

class MuteNode {
 public:
  explicit MuteNode(bool close_at_once)
      : loop_([close_at_once] { return std::make_unique<Session>(close_at_once); }, false) {}
  std::uint16_t port() const { return loop_.port(); }
  std::size_t accepted() const { return loop_.accepted(); }
  // Waits (a few seconds at most) until one connection was accepted and
  // every accepted connection is closed again.
  bool one_served_and_closed() const {
    auto done = [this] { return loop_.accepted() >= 1 && loop_.open_connections() == 0; };
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done() && loop_.accepted() == 1;
  }

 private:
  class Session : public detail::Session {
   public:
    explicit Session(bool close_at_once) : close_at_once_(close_at_once) {}
    void pump(detail::ConnectionIo& io) override {
      io.in.clear();
      if (close_at_once_ || io.input_done) io.finish = true;
    }

   private:
    bool close_at_once_;
  };
  detail::LoopServer loop_;
};

}  // namespace quorb::test
