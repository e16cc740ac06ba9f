#pragma once
// JSON forms of the GeoIP and GeoSite entry documents. Texts are kept exactly
// as given; interpreting them is the geo tables' work.
#include <vector>

#include "json/record.h"
#include "policy/geo.h"

namespace quorb::policy {

constexpr auto describe(json::Tag<GeoSiteMatchMode>) {
  return json::enumeration<GeoSiteMatchMode>("GeoSiteMatchMode", "Suffix", "Full", "Keyword");
}

constexpr auto describe(json::Tag<GeoIpEntry>) {
  return json::record<GeoIpEntry>("GeoIpEntry", json::required("cidr", &GeoIpEntry::cidr),
                                  json::required("country", &GeoIpEntry::country),
                                  json::defaulted("tags", &GeoIpEntry::tags));
}

constexpr auto describe(json::Tag<GeoSiteEntry>) {
  return json::record<GeoSiteEntry>("GeoSiteEntry", json::required("domain", &GeoSiteEntry::domain),
                                    json::required("tags", &GeoSiteEntry::tags),
                                    json::defaulted("match_mode", &GeoSiteEntry::match_mode));
}

// Entry lists: from a parsed value, from the array at a text reader's cursor
// (advancing past it), and as a generic value (an array of objects).
json::Result<std::vector<GeoIpEntry>> read_geoip_entries(const json::Value& v);
json::Result<std::vector<GeoIpEntry>> read_geoip_entries(json::TextReader& r);
json::Value geoip_entries_to_value(const std::vector<GeoIpEntry>& entries);

json::Result<std::vector<GeoSiteEntry>> read_geosite_entries(const json::Value& v);
json::Result<std::vector<GeoSiteEntry>> read_geosite_entries(json::TextReader& r);
json::Value geosite_entries_to_value(const std::vector<GeoSiteEntry>& entries);

}  // namespace quorb::policy
