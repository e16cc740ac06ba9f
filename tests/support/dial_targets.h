#pragma once
// Dial targets on loopback for connect tests: a listener that accepts in the
// kernel only, one whose connects hang, and a resolver with fixed answers.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/protected_dial.h"

namespace quorb::test {

// A listener that accepts connections in the kernel only.
struct Listener {
  explicit Listener(const char* ip, int backlog = 16) : io(), acceptor(io) {
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address(ip), 0);
    acceptor.open(ep.protocol());
    acceptor.bind(ep);
    acceptor.listen(backlog);
  }
  boost::asio::ip::tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor;
};

// An address whose connects hang as a blackholed one's do: a listener whose
// accept queue is full drops every further SYN.
struct HangingListener : Listener {
  explicit HangingListener(const char* ip) : Listener(ip, 0) {
    for (int i = 0; i < 3; ++i) {
      int fd = ::socket(endpoint().protocol().family(), SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, endpoint().data(), endpoint().size());
      fillers.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~HangingListener() {
    for (int fd : fillers) ::close(fd);
  }
  std::vector<int> fillers;
};

// Answers every lookup with eps, counting the calls when asked.
inline net::HostResolver fixed_resolver(net::TcpEndpoints eps, std::atomic<int>* calls = nullptr) {
  return [eps, calls](std::string, std::string) -> boost::asio::awaitable<IoResult<net::TcpEndpoints>> {
    if (calls) ++*calls;
    co_return eps;
  };
}

}  // namespace quorb::test
