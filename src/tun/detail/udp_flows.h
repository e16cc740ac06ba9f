#pragma once
// A UDP flow's texts (its table key, and the target host and label that
// events, tables and counters show), made with the flow's first datagram
// and shared by the rest, in a table keyed by the flow's binary endpoints.
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "tun/detail/sharded_map.h"
#include "tun/flow_table.h"
#include "tun/udp_tables.h"

namespace quorb::tun {
class FakeIpPool;
}

namespace quorb::tun::detail {

struct UdpFlowTexts {
  FlowKey flow;
  std::string host;   // the domain behind a fake address, else the address text
  std::string label;  // host:port
  bool fake_domain = false;  // host came from the fake-IP pool
};

struct UdpEndpoints {
  boost::asio::ip::udp::endpoint source;
  boost::asio::ip::udp::endpoint destination;
  bool operator==(const UdpEndpoints&) const = default;
};

struct UdpEndpointsHash {
  std::size_t operator()(const UdpEndpoints& e) const;
};

using UdpFlowTextsPtr = std::shared_ptr<const UdpFlowTexts>;

// The texts of the datagram from source to destination, as the flow shows
// them: the domain behind a fake destination address, else its text.
UdpFlowTextsPtr make_udp_flow_texts(const UdpEndpoints& ends, const FakeIpPool& pool);

// Whether texts still say what make_udp_flow_texts would: the domain behind
// a fake address can change while the flow lives.
bool udp_flow_texts_current(const UdpFlowTexts& texts, const UdpEndpoints& ends, const FakeIpPool& pool);

// The texts of the flows in the session table, at most capacity of them. A
// record goes when its flow leaves the session table (drop_gone, run where
// flows are reaped) or with clear().
class UdpFlowTextTable {
 public:
  explicit UdpFlowTextTable(std::size_t capacity) : capacity_(capacity) {}

  UdpFlowTextsPtr find(const UdpEndpoints& ends) const;
  // Stores the texts of a flow just entered in sessions (replacing older
  // ones); when the table is full, the records of flows gone from sessions
  // go first, and without room nothing is stored.
  void keep(const UdpEndpoints& ends, UdpFlowTextsPtr texts, const UdpSessionTable& sessions);
  // Drops the records whose flow is no longer in sessions.
  std::size_t drop_gone(const UdpSessionTable& sessions);
  void clear() { records_.clear(); }
  std::size_t size() const { return records_.size(); }

 private:
  const std::size_t capacity_;
  ShardedMap<UdpEndpoints, UdpFlowTextsPtr, UdpEndpointsHash> records_;
};

}  // namespace quorb::tun::detail
