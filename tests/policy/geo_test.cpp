/*
 * Checks compiling GeoIP and GeoSite entry lists into lookup tables and querying them, then
 * feeding the lookups into a route query that a BypassCn policy engine decides on. The GeoIP table
 * groups networks by prefix length, longest first. A lookup there gives the country of the longest
 * matching network and tags gathered outward from each containing record. The GeoSite table trims
 * and lowercases names and tags, drops blank ones and merges duplicates. fill_geo_members runs
 * before decide so the query carries the country and tags the engine reads.
 */
#include <gtest/gtest.h>

#include "policy/engine.h"
#include "policy/geo.h"
#include "query_helpers.h"

namespace quorb::policy {
namespace {

using Strings = std::vector<std::string>;

// The parse result is dereferenced unchecked, so only valid address literals are passed.
IpAddress ip(const char* text) { return *IpAddress::parse(text); }

TEST(GeoIpTable, LongestPrefixFirstAndTagsFromEveryContainingRecord) {
  auto [table, kept] = compile_geoip_entries({
      {"10.0.0.0/8", "A", {"a-tag", "shared"}},
      {"10.1.0.0/16", "B", {"b-tag", "SHARED"}},
      {"10.0.0.0", "X", {}},  // no prefix length: dropped
      {"10.1.0.0/16", "b", {"late"}},
      {"2001:db8::/32", "V6", {}},
      {"8.0.0.0/8", "E", {}},
  });
  // The entry with no prefix length is dropped, so five of the six are kept.
  EXPECT_EQ(kept, 5u);
  // Three distinct prefix lengths give three buckets ordered 32, 16, 8. The /32 bucket holds the
  // IPv6 network, the two /16 records share a bucket, and so do the two /8s.
  ASSERT_EQ(table.buckets.size(), 3u);
  EXPECT_EQ(table.buckets[0].first, 32);
  EXPECT_EQ(table.buckets[1].first, 16);
  EXPECT_EQ(table.buckets[1].second.size(), 2u);
  EXPECT_EQ(table.buckets[2].first, 8);
  EXPECT_EQ(table.buckets[2].second.size(), 2u);

  auto inner = geoip_lookup(table, ip("10.1.2.3"));
  EXPECT_EQ(inner.country, "B");
  // The later record with the same network adds "late" but not its country
  // "b", equal to "B" ignoring case.
  EXPECT_EQ(inner.tags, (Strings{"B", "b-tag", "SHARED", "late", "A", "a-tag"}));

  // Outside the /16 only the /8 record applies, so its country leads the tags.
  auto outer = geoip_lookup(table, ip("10.2.0.1"));
  EXPECT_EQ(outer.country, "A");
  EXPECT_EQ(outer.tags, (Strings{"A", "a-tag", "shared"}));

  EXPECT_EQ(geoip_lookup(table, ip("2001:db8::5")).country, "V6");
  // An IPv4-mapped IPv6 address does not match the IPv4 networks, so the lookup finds nothing.
  auto none = geoip_lookup(table, ip("::ffff:10.1.2.3"));
  EXPECT_FALSE(none.country);
  EXPECT_TRUE(none.tags.empty());
}

TEST(GeoSiteTable, NormalisesAndMerges) {
  auto table = compile_geosite_entries({
      {" Example.ORG. ", {" CN ", "cn", ""}, GeoSiteMatchMode::Suffix},
      {"example.org", {"Media", "CN"}, GeoSiteMatchMode::Suffix},
      {"full.test", {"f"}, GeoSiteMatchMode::Full},
      {"exam", {"kw"}, GeoSiteMatchMode::Keyword},
      {"exam", {"kw2"}, GeoSiteMatchMode::Keyword},
      {" ... ", {"dropped"}, GeoSiteMatchMode::Suffix},
      {"   ", {"dropped"}, GeoSiteMatchMode::Full},
      {"ORG", {"tld"}, GeoSiteMatchMode::Suffix},
  });
  // The two names made only of blanks or dots are dropped, leaving 6 of 8. Both duplicate entries
  // still count.
  EXPECT_EQ(table.entry_count, 6u);
  ASSERT_EQ(table.suffix_domains.count("example.org"), 1u);
  // " CN ", "cn" and "CN" trim and lowercase to one tag, the empty tag is dropped, and the two
  // spellings of example.org merge into cn then media.
  EXPECT_EQ(table.suffix_domains.at("example.org"), (Strings{"cn", "media"}));
  EXPECT_EQ(table.keyword_entries.size(), 2u);

  // A suffix matches the name itself and names below it at a dot, so badexample.org gets only the
  // org tag. Keywords match anywhere in the name, and a Full name does not match its children. The
  // longer suffix's tags come before the shorter one's, then keyword tags.
  const std::pair<const char*, Strings> lookups[] = {
      {"example.org", {"cn", "media", "tld", "kw", "kw2"}},
      {"a.example.org", {"cn", "media", "tld", "kw", "kw2"}},
      {" EXAMPLE.org. ", {"cn", "media", "tld", "kw", "kw2"}},
      {"badexample.org", {"tld", "kw", "kw2"}},
      {"full.test", {"f"}},
      {"a.full.test", {}},
      {"", {}},
  };
  for (const auto& [domain, tags] : lookups) {
    SCOPED_TRACE(domain);
    EXPECT_EQ(geosite_lookup(table, domain), tags);
  }
}

TEST(GeoTables, FillAQueryThatBypassCnReads) {
  auto [geoip, kept] = compile_geoip_entries({{"1.0.1.0/24", "CN", {"Telecom"}}});
  // The site entry's tag CN comes back lowercased as cn.
  auto geosite = compile_geosite_entries({{"cn", {"CN"}, GeoSiteMatchMode::Suffix}});
  // With no rule sets, the default proxy action applies to whatever BypassCn does not send direct.
  PolicyEngine engine(PolicyConfig{ProxyMode::BypassCn, {}, RuleAction::proxy()});

  RouteQuery by_ip;
  by_ip.ip = ip("1.0.1.7");
  fill_geo_members(by_ip, geoip, geosite);
  EXPECT_EQ(by_ip.country, "CN");
  EXPECT_EQ(by_ip.geoip_tags, (Strings{"CN", "Telecom"}));
  EXPECT_EQ(engine.decide(by_ip).action, RuleAction::direct());

  RouteQuery by_name;
  by_name.domain = "www.example.cn";
  fill_geo_members(by_name, geoip, geosite);
  EXPECT_EQ(by_name.geosite_tags, Strings{"cn"});
  // With no address there is nothing to look up, so no country is set and only the site tag leads
  // to direct.
  EXPECT_FALSE(by_name.country);
  EXPECT_EQ(engine.decide(by_name).action, RuleAction::direct());

  RouteQuery elsewhere;
  elsewhere.domain = "example.com";
  elsewhere.ip = ip("9.9.9.9");
  fill_geo_members(elsewhere, geoip, geosite);
  // Neither the domain nor the address hits a table, so the default proxy action applies.
  EXPECT_EQ(engine.decide(elsewhere).action, RuleAction::proxy());
}

}  // namespace
}  // namespace quorb::policy
