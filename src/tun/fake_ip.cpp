/*
 * Maps domains to addresses in a fixed range through two sharded maps kept in step: domain to
 * (address, time of last use) and address to domain. address_for hands out addresses round robin
 * from an atomic counter and takes an address from whichever domain held it; renew and expire work
 * on the same time stamps. Domains are stored lowercased, and maps_to compares exactly, so a
 * mixed-case domain there gives false.
 */
#include "tun/fake_ip.h"

#include <fmt/format.h>

#include "base/text.h"

namespace quorb::tun {

// Host order, high byte first: kFakeIpBase prints as 198.18.0.1.
std::string ipv4_text(Ipv4 a) { return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff); }

// A size of 0 becomes 1 so the modulo in address_for never divides by zero.
FakeIpPool::FakeIpPool(std::chrono::nanoseconds mapping_life, const Clock& clock, Ipv4 base, std::uint32_t size)
    : life_(mapping_life), clock_(clock), base_(base), size_(size == 0 ? 1 : size) {}

Ipv4 FakeIpPool::address_for(std::string_view domain) {
  const std::string key = ascii_lower(domain);
  const auto now = clock_.now();
  std::optional<Ipv4> kept, old;
  domains_.update(key, [&](Mapping& m) {
    if (now - m.at < life_) {
      m.at = now;
      kept = m.address;
    } else {
      old = m.address;
    }
  });
  if (kept) return *kept;
  if (old) {
    domains_.remove(key);
    addresses_.remove(*old);
  }
  const std::uint32_t n = counter_.fetch_add(1, std::memory_order_relaxed);
  const Ipv4 address = base_ + n % size_;
  // The address's previous domain loses its mapping, so that domain gets a new address on its next
  // query.
  if (auto holder = addresses_.remove(address)) domains_.remove(*holder);
  domains_.insert(key, Mapping{address, now});
  addresses_.insert(address, key);
  return address;
}

bool FakeIpPool::renew(Ipv4 address, std::string_view domain) {
  const auto now = clock_.now();
  bool held = false;
  domains_.update(ascii_lower(domain), [&](Mapping& m) {
    // False when the domain maps to another address or its mapping reached the life.
    held = m.address == address && now - m.at < life_;
    if (held) m.at = now;
  });
  return held;
}

std::optional<std::string> FakeIpPool::domain_of(Ipv4 address) const { return addresses_.get(address); }

bool FakeIpPool::maps_to(Ipv4 address, std::string_view domain) const {
  return addresses_.test(address, [domain](const std::string& d) { return d == domain; });
}

void FakeIpPool::expire() {
  const auto now = clock_.now();
  // Checked and removed under one lock: an answer may renew a mapping at any
  // moment.
  std::vector<std::pair<std::string, Ipv4>> gone;
  domains_.erase_if([&](const std::string& d, Mapping& m) {
    if (now - m.at < life_) return false;
    gone.emplace_back(d, m.address);
    return true;
  });
  // An address is removed only while still held by that domain, since address_for may already have
  // given it to another.
  for (auto& [domain, address] : gone)
    addresses_.remove_if(address, [&](const std::string& d) { return d == domain; });
}

// The counter is kept, so addresses keep coming round robin from where they were.
void FakeIpPool::clear() {
  domains_.clear();
  addresses_.clear();
}

}  // namespace quorb::tun
