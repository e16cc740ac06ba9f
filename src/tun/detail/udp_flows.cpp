/*
 * Builds each UDP flow's display texts from its endpoints and the fake-IP pool, and keeps them in
 * a table keyed by binary endpoints. udp_flow_texts_current tells when the pool no longer agrees
 * with stored texts. Records stay until drop_gone finds their flow gone from the session table.
 */
#include "tun/detail/udp_flows.h"

#include <fmt/format.h>

#include "tun/fake_ip.h"
#include "tun/siphash.h"

namespace quorb::tun::detail {

namespace {

void write_endpoint(SipHasher13& h, const boost::asio::ip::udp::endpoint& e) {
  const auto a = e.address();
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    h.write(ByteView(b.data(), b.size()));
  } else {
    const auto b = a.to_v6().to_bytes();
    h.write(ByteView(b.data(), b.size()));
  }
  const std::uint16_t port = e.port();
  // The port goes in low byte first: 443 (0x01BB) is written as BB 01. The address bytes precede
  // it, so source and destination each add 6 bytes (IPv4) or 18 (IPv6).
  const std::uint8_t p[2] = {static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(port >> 8)};
  h.write(ByteView(p, 2));
}

}  // namespace

std::size_t UdpEndpointsHash::operator()(const UdpEndpoints& e) const {
  SipHasher13 h(0, 0);
  write_endpoint(h, e.source);
  write_endpoint(h, e.destination);
  return static_cast<std::size_t>(h.finish());
}

UdpFlowTextsPtr make_udp_flow_texts(const UdpEndpoints& ends, const FakeIpPool& pool) {
  auto t = std::make_shared<UdpFlowTexts>();
  const auto dst = ends.destination.address();
  const std::uint16_t port = ends.destination.port();
  t->flow = FlowKey{ends.source.address().to_string(), ends.source.port(), dst.to_string(), port, "udp"};
  std::optional<std::string> domain;
  // Only IPv4 destinations are looked up in the pool. An IPv6 destination keeps its address text
  // as host, and its label has no brackets.
  if (dst.is_v4()) domain = pool.domain_of(dst.to_v4().to_uint());
  t->fake_domain = domain.has_value();
  t->host = domain ? std::move(*domain) : t->flow.destination_host;
  t->label = fmt::format("{}:{}", t->host, port);
  return t;
}

bool udp_flow_texts_current(const UdpFlowTexts& texts, const UdpEndpoints& ends, const FakeIpPool& pool) {
  const auto dst = ends.destination.address();
  // IPv6 texts never come from the pool, so they cannot go out of date.
  if (!dst.is_v4()) return true;
  const Ipv4 v4 = dst.to_v4().to_uint();
  // Fake texts hold while the address still maps to the same host; plain texts hold while the
  // address stays unmapped.
  return texts.fake_domain ? pool.maps_to(v4, texts.host) : !pool.mapped(v4);
}

UdpFlowTextsPtr UdpFlowTextTable::find(const UdpEndpoints& ends) const {
  auto found = records_.get(ends);
  return found ? std::move(*found) : nullptr;
}

void UdpFlowTextTable::keep(const UdpEndpoints& ends, UdpFlowTextsPtr texts, const UdpSessionTable& sessions) {
  // The capacity check applies only to new endpoints; replacing an existing record always
  // succeeds.
  if (!records_.contains(ends) && records_.size() >= capacity_) {
    drop_gone(sessions);
    if (records_.size() >= capacity_) return;
  }
  records_.insert(ends, std::move(texts));
}

std::size_t UdpFlowTextTable::drop_gone(const UdpSessionTable& sessions) {
  return records_.erase_if([&](const UdpEndpoints&, UdpFlowTextsPtr& t) { return !sessions.contains(t->flow); });
}

}  // namespace quorb::tun::detail
