/*
 * Keeps one carrier shared by all connections of an ingress, guarded by the slot's async lock.
 * acquire_carrier reuses the cached carrier while it can still open streams, and otherwise dials a
 * new one under the connect limit and stores it. evict_carrier and drop_carrier both empty the
 * slot. evict_carrier stops the carrier it took only while that carrier can still open streams;
 * drop_carrier stops it in every case. drop_carrier never waits: when the lock is busy it spawns
 * clear_slot_later, which runs evict_carrier once the holder lets go.
 */
#include "proxy/coilpath/detail/carrier_slot.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <fmt/format.h>

#include "proxy/coilpath/detail/ingress_shared.h"

namespace quorb::proxy::coilpath::detail {

namespace asio = boost::asio;

namespace {

std::string ingress_seconds_text(std::chrono::steady_clock::duration d) {
  // Prints the limit in seconds with no padding, e.g. 10s gives "10" and 1500ms gives "1.5".
  return fmt::format("{:g}", std::chrono::duration<double>(d).count());
}

asio::awaitable<void> clear_slot_later(Shared sh) { co_await evict_carrier(std::move(sh)); }

}  // namespace

asio::awaitable<Result<cc::CarrierPtr, std::string>> acquire_carrier(Shared sh, Events ev, std::uint64_t id) {
  // The lock is held through the whole dial, so connections that arrive meanwhile wait and then
  // reuse the one fresh carrier instead of each dialling their own.
  auto guard = co_await sh->slot.lock.lock();
  if (!guard) co_return fail(std::string("CoilPath carrier wait cancelled"));
  auto& slot = sh->slot.carrier;
  // A carrier whose connection can no longer open streams is replaced here.
  // After a graceful GOAWAY its live streams still run: the connections that
  // hold it keep it until they end.
  if (slot && !slot->sender.can_open_streams()) slot.reset();
  if (slot) {
    ev->stage(id, "carrier_reuse_ready");
    cc::CarrierPtr reused = slot;
    co_return reused;
  }
  auto config = cc::build_coilpath_ingress_client_config(sh->settings, sh->settings.ca_cert_path);
  if (!config) co_return fail(fmt::format("build CoilPath local-proxy client: {}", config.error().to_string()));
  ev->stage(id, "connect_node_start", fmt::format("server={}:{}", sh->settings.server_host, sh->settings.server_port));
  // An empty outer result means the connect limit ran out; an inner error is the dial's own
  // failure.
  auto dialled = co_await cc::coilpath_connect_with_timeout(sh->options.dial, *config, sh->settings.server_host,
                                                        sh->settings.server_port, sh->options.connect_limit);
  if (!dialled) {
    co_return fail(fmt::format("connect CoilPath local-proxy client timed out after {}s",
                               ingress_seconds_text(sh->options.connect_limit)));
  }
  if (!*dialled) co_return fail(fmt::format("connect CoilPath local-proxy client: {}", dialled->error()));
  cc::CarrierPtr fresh = std::move(**dialled);
  // Checked after the dial: if the ingress stopped meanwhile, the new carrier is stopped rather
  // than stored in a slot that nothing will clear again.
  if (sh->stop.stop_requested()) {
    fresh->task.stop();
    co_return fail(std::string("CoilPath ingress stopped"));
  }
  slot = fresh;
  ev->stage(id, "connect_node_ready", "carrier=new");
  co_return fresh;
}

asio::awaitable<void> evict_carrier(Shared sh) {
  auto guard = co_await sh->slot.lock.lock();
  if (!guard) co_return;
  cc::CarrierPtr old = std::move(sh->slot.carrier);
  sh->slot.carrier.reset();
  guard.release();
  // A carrier that can no longer open streams is left running, so its live streams finish on the
  // connections that still hold it.
  if (old && old->sender.can_open_streams()) old->task.stop();
}

void drop_carrier(const Shared& sh, const asio::any_io_executor& ex) {
  // Succeeds only when no connection is inside acquire_carrier or evict_carrier.
  if (sh->slot.lock.try_lock()) {
    cc::CarrierPtr carrier = std::move(sh->slot.carrier);
    sh->slot.carrier.reset();
    sh->slot.lock.unlock();
    if (carrier) carrier->task.stop();
  } else {
    // A connection holds the slot (choosing or opening a carrier): empty it once it lets go.
    asio::co_spawn(ex, clear_slot_later(sh), asio::detached);
  }
}

}  // namespace quorb::proxy::coilpath::detail
