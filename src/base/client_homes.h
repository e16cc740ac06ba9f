#pragma once
// Where new flows of a component run (its local clients). On a runtime's
// workers: the base worker unless it serves kSpread more open flows than the
// least busy one, which then takes the flow. Flows one after another (a
// closing one still counted) stay on the base worker, with no hand-over
// between threads; concurrent ones spread over the workers. Elsewhere a
// strand each.
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace quorb {

// Where a task that shares nothing with other tasks runs. A runtime's worker
// is a single thread and needs no strand; any other executor may be run by
// several threads.
boost::asio::any_io_executor serial_executor(const boost::asio::any_io_executor& ex);

class ClientHomes {
 public:
  struct Home {
    boost::asio::any_io_executor executor;
    std::size_t worker = 0;
  };

  explicit ClientHomes(boost::asio::any_io_executor base);

  Home pick() const;

  // One more flow on the home's worker, for as long as the result lives.
  static std::shared_ptr<std::atomic<int>> hold(const std::shared_ptr<ClientHomes>& self, const Home& home);

 private:
  static constexpr int kSpread = 2;

  boost::asio::any_io_executor base_;
  std::vector<boost::asio::any_io_executor> workers_;  // base_'s own first
  std::vector<std::atomic<int>> loads_;
};

}  // namespace quorb
