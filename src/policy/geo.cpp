/*
 * Builds GeoIP and GeoSite lookup tables from raw entries and queries them to fill a RouteQuery's
 * country and tag lists. GeoIP records are grouped into prefix-length buckets, longest first, and
 * a lookup collects every containing network. GeoSite entries go into exact-name and suffix maps
 * keyed by the normalised domain, plus a keyword list scanned by substring. Tag lists are merged
 * without ASCII-case duplicates, keeping the first spelling seen.
 */
#include "policy/geo.h"

#include <algorithm>
#include <map>

#include "base/utf8.h"
#include "base/text.h"

namespace quorb::policy {
namespace {

// Appends text unless an equal one (ignoring ASCII case) is already there.
void add_unique(std::vector<std::string>& out, std::string_view text) {
  // Linear scan, so merging grows quadratically with the tag count; the first spelling seen is the
  // one kept.
  for (const auto& t : out) {
    if (ascii_iequal(t, text)) return;
  }
  out.emplace_back(text);
}

void merge_tags(std::vector<std::string>& out, const std::vector<std::string>& tags) {
  for (const auto& t : tags) add_unique(out, t);
}

// Tags are trimmed and lower-cased, and empty ones and repeats after lower-casing are dropped, so
// " CN " and "cn" become a single "cn".
std::vector<std::string> normalized_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const auto& raw : tags) {
    std::string t = ascii_lower(trim_white_space(raw));
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

std::string normalize_domain(std::string_view domain) {
  auto s = trim_white_space(domain);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return ascii_lower(s);
}

std::pair<GeoIpTable, std::size_t> compile_geoip_entries(const std::vector<GeoIpEntry>& entries) {
  // std::greater orders the map by descending prefix length, so the /24 bucket comes before the
  // /16 one.
  std::map<std::uint8_t, std::vector<GeoIpRecord>, std::greater<>> by_len;
  std::size_t kept = 0;
  for (const auto& e : entries) {
    auto net = IpNetwork::parse(e.cidr);
    if (!net) continue;
    // Country and tags are stored as written, with no normalisation.
    by_len[net->prefix_len].push_back(GeoIpRecord{*net, e.country, e.tags});
    ++kept;
  }
  GeoIpTable table;
  table.buckets.reserve(by_len.size());
  for (auto& [len, records] : by_len) table.buckets.emplace_back(len, std::move(records));
  return {std::move(table), kept};
}

GeoSiteTable compile_geosite_entries(const std::vector<GeoSiteEntry>& entries) {
  GeoSiteTable table;
  for (const auto& e : entries) {
    auto domain = normalize_domain(e.domain);
    // An entry that normalises to nothing is skipped and not counted in entry_count.
    if (domain.empty()) continue;
    auto tags = normalized_tags(e.tags);
    switch (e.match_mode) {
      case GeoSiteMatchMode::Keyword:
        // Keyword entries stay one per entry, duplicates included, while full and suffix entries
        // with the same domain merge their tags.
        table.keyword_entries.emplace_back(std::move(domain), std::move(tags));
        break;
      case GeoSiteMatchMode::Full:
        merge_tags(table.full_domains[domain], tags);
        break;
      case GeoSiteMatchMode::Suffix:
        merge_tags(table.suffix_domains[domain], tags);
        break;
    }
    ++table.entry_count;
  }
  return table;
}

GeoIpLookup geoip_lookup(const GeoIpTable& table, const IpAddress& ip) {
  GeoIpLookup out;
  for (const auto& [len, records] : table.buckets) {
    for (const auto& r : records) {
      if (!r.network.contains(ip)) continue;
      if (!out.country) out.country = r.country;
      add_unique(out.tags, r.country);
      merge_tags(out.tags, r.tags);
    }
  }
  return out;
}

std::vector<std::string> geosite_lookup(const GeoSiteTable& table, std::string_view domain) {
  std::vector<std::string> tags;
  const auto name = normalize_domain(domain);
  const std::string_view view = name;
  if (auto it = table.full_domains.find(name); it != table.full_domains.end()) merge_tags(tags, it->second);
  // Example: for a.b.c the suffix map is probed with a.b.c, b.c and c, so tags come out longest
  // name first.
  if (!table.suffix_domains.empty()) {
    // The whole name, then the text after each dot: every parent name.
    std::size_t start = 0;
    while (true) {
      if (auto it = table.suffix_domains.find(view.substr(start)); it != table.suffix_domains.end()) {
        merge_tags(tags, it->second);
      }
      auto dot = name.find('.', start);
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  }
  for (const auto& [keyword, keyword_tags] : table.keyword_entries) {
    // Keywords went through normalize_domain too, so this plain substring test ignores ASCII case
    // in effect.
    if (name.find(keyword) != std::string::npos) merge_tags(tags, keyword_tags);
  }
  return tags;
}

void fill_geo_members(RouteQuery& q, const GeoIpTable& geoip, const GeoSiteTable& geosite) {
  if (q.ip) {
    // The country is overwritten even when no network contains the address, which leaves it empty;
    // a query without an IP keeps its existing values.
    auto found = geoip_lookup(geoip, *q.ip);
    q.country = std::move(found.country);
    q.geoip_tags = std::move(found.tags);
  }
  if (q.domain) q.geosite_tags = geosite_lookup(geosite, *q.domain);
}

}  // namespace quorb::policy
