/*
 * Reads and writes GeoIP and GeoSite entry lists through the json library's generic list codec,
 * driven by the describe() records declared with the entry types; each function only forwards to
 * it.
 */
#include "policy/geo_json.h"

namespace quorb::policy {
namespace {

// Shorthand for the codec of a vector whose elements use their describe() record.
template <class T>
using ListCodec = json::Codec<std::vector<T>>;

}  // namespace

json::Result<std::vector<GeoIpEntry>> read_geoip_entries(const json::Value& v) {
  return ListCodec<GeoIpEntry>::read(v);
}
json::Result<std::vector<GeoIpEntry>> read_geoip_entries(json::TextReader& r) {
  return ListCodec<GeoIpEntry>::read(r);
}
json::Value geoip_entries_to_value(const std::vector<GeoIpEntry>& entries) {
  return ListCodec<GeoIpEntry>::to_value(entries);
}

json::Result<std::vector<GeoSiteEntry>> read_geosite_entries(const json::Value& v) {
  return ListCodec<GeoSiteEntry>::read(v);
}
json::Result<std::vector<GeoSiteEntry>> read_geosite_entries(json::TextReader& r) {
  return ListCodec<GeoSiteEntry>::read(r);
}
json::Value geosite_entries_to_value(const std::vector<GeoSiteEntry>& entries) {
  return ListCodec<GeoSiteEntry>::to_value(entries);
}

}  // namespace quorb::policy
