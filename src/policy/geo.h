#pragma once
// GeoIP and GeoSite entries and the lookup tables compiled from them, which
// fill a route query's country and tags. Tables are immutable once built and
// may be read from any number of threads.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "policy/ip.h"
#include "policy/matcher.h"

namespace quorb::policy {

struct GeoIpEntry {
  std::string cidr;
  std::string country;
  std::vector<std::string> tags;

  bool operator==(const GeoIpEntry&) const = default;
};

enum class GeoSiteMatchMode : std::uint8_t { Suffix = 0, Full = 1, Keyword = 2 };

inline constexpr std::array<std::string_view, 3> kGeoSiteMatchModeNames = {"Suffix", "Full", "Keyword"};

struct GeoSiteEntry {
  std::string domain;
  std::vector<std::string> tags;
  GeoSiteMatchMode match_mode = GeoSiteMatchMode::Suffix;

  bool operator==(const GeoSiteEntry&) const = default;
};

struct GeoIpRecord {
  IpNetwork network;
  std::string country;
  std::vector<std::string> tags;
};

struct GeoIpTable {
  // One bucket per prefix length present, longest first; records in input
  // order. IPv4 and IPv6 share buckets.
  std::vector<std::pair<std::uint8_t, std::vector<GeoIpRecord>>> buckets;
};

struct GeoIpLookup {
  std::optional<std::string> country;
  std::vector<std::string> tags;
};

// Hashes std::string and std::string_view alike, so lookups need no copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using DomainTagMap = std::unordered_map<std::string, std::vector<std::string>, TextHash, std::equal_to<>>;

struct GeoSiteTable {
  std::vector<std::pair<std::string, std::vector<std::string>>> keyword_entries;
  DomainTagMap full_domains;
  DomainTagMap suffix_domains;
  std::size_t entry_count = 0;
};

// Entries whose CIDR does not parse are dropped; the count is of records kept.
std::pair<GeoIpTable, std::size_t> compile_geoip_entries(const std::vector<GeoIpEntry>& entries);
GeoSiteTable compile_geosite_entries(const std::vector<GeoSiteEntry>& entries);

// Trims blanks, drops trailing dots, lower-cases ASCII letters.
std::string normalize_domain(std::string_view domain);

GeoIpLookup geoip_lookup(const GeoIpTable& table, const IpAddress& ip);
std::vector<std::string> geosite_lookup(const GeoSiteTable& table, std::string_view domain);

// Fills country and geoip_tags from q.ip and geosite_tags from q.domain.
void fill_geo_members(RouteQuery& q, const GeoIpTable& geoip, const GeoSiteTable& geosite);

}  // namespace quorb::policy
