/*
 * Turns a parsed query into a DNS detour outcome, either answered locally from the fake-IP pool or
 * rebuilt from the cache. local_answer records what it answered in the cache (an address or
 * nothing), and cached_answer later reads those records alongside stored upstream bytes. It
 * answers only when an entry fits the query's type.
 */
#include "tun/dns_detour.h"

namespace quorb::tun {

DnsDetourOutcome DnsDetour::local_answer(const DnsQuery& query) {
  DnsDetourOutcome out;
  out.domain = query.name;
  out.qtype = query.qtype;
  out.mode_shown = settings_.dns_upstream_mode;
  const std::string key = DnsCache::key(query.name, query.qtype);
  // Each type but A gets an empty answer, AAAA or not, and the label still reads empty-aaaa.
  if (query.qtype == kDnsTypeA) {
    const Ipv4 address = pool_->address_for(query.name);
    // No bytes are cached, only the address, so a later hit rebuilds the answer and renews the
    // pool's mapping.
    cache_.insert(key, std::nullopt, address);
    out.answer = build_dns_a_answer(query, address, settings_.answer_ttl_secs);
    out.label = "dns-detour-fake-a";
    out.answer_address = address;
  } else {
    cache_.insert(key, std::nullopt, std::nullopt);
    out.answer = build_dns_empty_answer(query);
    out.label = "dns-detour-empty-aaaa";
  }
  return out;
}

std::optional<DnsDetourOutcome> DnsDetour::cached_answer(const DnsQuery& query, DnsUpstreamMode shown) {
  // With the cache off, the cache is not consulted at all.
  if (!settings_.dns_cache_enabled) return std::nullopt;
  auto entry = cache_.fresh(DnsCache::key(query.name, query.qtype));
  if (!entry) return std::nullopt;
  DnsDetourOutcome out;
  out.domain = query.name;
  out.qtype = query.qtype;
  out.cache_hit = true;
  out.mode_shown = shown;
  if (entry->answer) {
    out.answer = std::move(*entry->answer);
    // Stored upstream answers have a zeroed id; the asking query's id goes in here.
    store_be16(out.answer.data(), query.id);
    out.label = "dns-detour-cache-upstream";
  } else if (query.qtype == kDnsTypeA && entry->address) {
    // The pool may have handed the address to another name since.
    if (!pool_->renew(*entry->address, query.name)) return std::nullopt;
    out.answer = build_dns_a_answer(query, *entry->address, settings_.answer_ttl_secs);
    out.label = "dns-detour-cache-a";
    out.answer_address = entry->address;
  } else if (query.qtype == kDnsTypeAaaa && !entry->address) {
    out.answer = build_dns_empty_answer(query);
    out.label = "dns-detour-cache-empty-aaaa";
  } else {
    // Other combinations, such as an A entry without an address or a locally answered MX, give no
    // cached answer.
    return std::nullopt;
  }
  return out;
}

}  // namespace quorb::tun
