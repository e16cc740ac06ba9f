#pragma once
// The one cached carrier every connection of a CoilPath ingress shares.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "base/async_mutex.h"
#include "base/result.h"
#include "connector/coilpath/carrier.h"

namespace quorb::proxy::coilpath::detail {

namespace cc = connector::coilpath;

struct IngressShared;
class EventSender;

// At most one cached carrier for every connection of an ingress.
struct CoilPathCarrierSlot {
  AsyncMutex lock;
  cc::CarrierPtr carrier;  // guarded by lock
};

// The cached carrier while it can open streams, else a new one dialled to the node.
boost::asio::awaitable<Result<cc::CarrierPtr, std::string>> acquire_carrier(std::shared_ptr<IngressShared> sh,
                                                                        std::shared_ptr<EventSender> ev,
                                                                        std::uint64_t id);
// Takes whatever carrier the slot holds and ends it, unless it is already
// draining (GOAWAY): then its live streams finish.
boost::asio::awaitable<void> evict_carrier(std::shared_ptr<IngressShared> sh);
// Empties the slot and stops its carrier: at once when no connection holds
// the slot, else on ex once it lets go. Never waits.
void drop_carrier(const std::shared_ptr<IngressShared>& sh, const boost::asio::any_io_executor& ex);

}  // namespace quorb::proxy::coilpath::detail
