/*
 * Chooses the executor each new flow of a component runs on. pick() reads the per-worker counters
 * that hold() raises, so a caller picks a home and then holds it. When the base executor is not a
 * runtime worker, pick() gives a fresh serial executor and hold() gives null.
 */
#include "base/client_homes.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "base/named_runtime.h"

namespace quorb {
namespace asio = boost::asio;

// Over a plain io_context the strand is small enough to sit inside
// any_io_executor without a heap copy per holder.
asio::any_io_executor serial_executor(const asio::any_io_executor& ex) {
  if (NamedRuntime::is_worker(ex)) return ex;
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

ClientHomes::ClientHomes(asio::any_io_executor base)
    : base_(std::move(base)), workers_(NamedRuntime::workers_of(base_)), loads_(workers_.size()) {}

ClientHomes::Home ClientHomes::pick() const {
  if (workers_.empty()) return {serial_executor(base_)};
  auto load = [&](std::size_t i) { return loads_[i].load(std::memory_order_relaxed); };
  std::size_t least = 0;
  for (std::size_t i = 1; i < loads_.size(); ++i)
    if (load(i) < load(least)) least = i;
  // Worker 0 is the base's own. With loads {3,1,2} the least is worker 1, and 3-1 reaches kSpread,
  // so worker 1 is picked; with {2,1} the flow stays on worker 0.
  const std::size_t best = load(0) - load(least) >= kSpread ? least : 0;
  return {workers_[best], best};
}

std::shared_ptr<std::atomic<int>> ClientHomes::hold(const std::shared_ptr<ClientHomes>& self, const Home& home) {
  if (self->workers_.empty()) return nullptr;
  auto& load = self->loads_[home.worker];
  load.fetch_add(1, std::memory_order_relaxed);
  return std::shared_ptr<std::atomic<int>>(self, &load);
}

}  // namespace quorb
