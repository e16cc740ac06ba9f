/*
 * Q builds a RouteQuery through chained setters, each setting one member and returning the
 * builder. It converts implicitly to a const RouteQuery reference, so a chain can be passed where
 * a query is expected.
 */
#pragma once
// Route queries for the tests, built member by member.
#include <string>

#include "policy/matcher.h"

namespace quorb::policy::testing {

struct Q {
  RouteQuery q;
  Q& domain(std::string d) { q.domain = std::move(d); return *this; }
  // The parse result is dereferenced unchecked, so only valid address text may be passed.
  Q& ip(const std::string& text) { q.ip = *IpAddress::parse(text); return *this; }
  Q& port(std::uint16_t p) { q.port = p; return *this; }
  Q& country(std::string c) { q.country = std::move(c); return *this; }
  Q& process(std::string p) { q.process = std::move(p); return *this; }
  Q& app(std::string a) { q.app = std::move(a); return *this; }
  Q& inbound(std::string s) { q.inbound_source = std::move(s); return *this; }
  Q& geosite(std::vector<std::string> t) { q.geosite_tags = std::move(t); return *this; }
  Q& geoip(std::vector<std::string> t) { q.geoip_tags = std::move(t); return *this; }
  // The reference points into this Q, so it stays valid only while the builder lives.
  operator const RouteQuery&() const { return q; }
};

}  // namespace quorb::policy::testing
