/*
 * Tests the parsers that turn comma-separated metadata text into counter maps, single counts,
 * per-user TCP/UDP session counters, string maps, an optional text, grouped result lists and
 * certificate summaries. It also tests the helpers that pick results or per-user entries by node
 * name and count matching result entries. Each test compares parser output with an exact expected
 * map or list, so the tables spell out the accepted grammar. The result helpers work on lists made
 * by parse_metadata_results, so their tests rely on its grouping.
 */
#include "runtime_detail/metadata.h"

#include <gtest/gtest.h>

#include <string>

namespace quorb::runtime_detail {
namespace {

// ---- counters ----

struct CounterCase {
  // Raw text handed to the parser, kept as a literal so the table stays a plain array.
  const char* value;
  // The whole map expected; an item that fails to parse is absent rather than stored as zero.
  CountMap expected;
};

// The whole item is trimmed but not the key: "a =1" keeps the key "a ". The split is at the first
// '=', so "k=v=1" has the value "v=1" and is dropped. The last duplicate wins (a=7). One '+' is
// allowed. Negative numbers, fractions, inner spaces, empty values, "none" and items without '='
// are all dropped. 18446744073709551615 fits in 64 bits; one more overflows and drops the item.
TEST(MetadataCounters, Grammar) {
  const CounterCase cases[] = {
      {"a=1, b=2 ,none,,c", {{"a", 1}, {"b", 2}}},
      {"a=1,a=7", {{"a", 7}}},
      {"a=+4", {{"a", 4}}},
      {"a=-1,b=1.5,c= 3,d=3 x,e=", {}},
      {"a=18446744073709551615", {{"a", 18446744073709551615ULL}}},
      {"a=18446744073709551616,b=99999999999999999999", {}},
      {"a =1", {{"a ", 1}}},
      {"=5", {{"", 5}}},
      {"a=++1,b=+", {}},
      {"k=v=1", {}},
      // Unicode white space around items is trimmed (U+00A0, U+3000).
      {"\xC2\xA0" "a=1\xE3\x80\x80", {{"a", 1}}},
      {"none", {}},
      {"", {}},
  };
  // Streaming the input labels whichever case fails.
  for (const auto& c : cases) EXPECT_EQ(parse_metadata_counters(c.value), c.expected) << c.value;
  // An absent value reads like "none" or empty text: an empty map.
  EXPECT_EQ(parse_metadata_counters(std::nullopt), CountMap{});
}

// The whole value must be one number, with no trimming and no list. Every failure gives 0, so 0
// means both "absent" and "invalid".
TEST(MetadataCounters, SingleCount) {
  EXPECT_EQ(parse_metadata_count("12"), 12u);
  EXPECT_EQ(parse_metadata_count("+12"), 12u);
  // The whole value, untrimmed.
  EXPECT_EQ(parse_metadata_count(" 12"), 0u);
  EXPECT_EQ(parse_metadata_count("12,3"), 0u);
  EXPECT_EQ(parse_metadata_count("none"), 0u);
  // One past the 64-bit maximum overflows and yields 0 rather than a wrapped value.
  EXPECT_EQ(parse_metadata_count("18446744073709551616"), 0u);
  EXPECT_EQ(parse_metadata_count(std::nullopt), 0u);
}

// ---- session counters ----

TEST(MetadataSessionCounters, Grammar) {
  using C = ShadowsocksUserSessionCounters;
  // C holds the TCP count first, then UDP (alice=tcp:3|udp:4 gives C{3,4}). A repeated protocol
  // keeps the last part: dave's tcp:5 and gina's tcp:bad, which resets TCP to 0. A bad number
  // (carol) or an empty value (frank) still keeps the name with zeros. Unknown protocols such as
  // quic are ignored, and an item without '=' is dropped.
  const SessionCounterMap expected = {
      {"alice", C{3, 4}}, {"bob", C{0, 9}}, {"carol", C{0, 0}}, {"dave", C{5, 0}},
      {"erin", C{3, 0}},  {"frank", C{0, 0}}, {"gina", C{0, 2}},
  };
  EXPECT_EQ(parse_metadata_tcp_udp_counts("alice=tcp:3|udp:4, bob=udp:9,carol=tcp:x,dave=tcp:3|tcp:5,"
                                          "erin=tcp:3|quic:8,frank=,gina=tcp:7|udp:2|tcp:bad,noequals"),
            expected);
  // Parts are not trimmed; a repeated name replaces the whole record.
  EXPECT_EQ(parse_metadata_tcp_udp_counts("a=tcp:1| udp:2,b=tcp :1"), (SessionCounterMap{{"a", C{1, 0}}, {"b", C{0, 0}}}));
  // The second "a" item starts from zero, so its earlier tcp:1 is lost and only udp:5 remains.
  EXPECT_EQ(parse_metadata_tcp_udp_counts("a=tcp:1|udp:2,a=udp:5"), (SessionCounterMap{{"a", C{0, 5}}}));
  EXPECT_EQ(parse_metadata_tcp_udp_counts("none"), SessionCounterMap{});
  EXPECT_EQ(parse_metadata_tcp_udp_counts(""), SessionCounterMap{});
}

// ---- texts ----

TEST(MetadataStrings, Grammar) {
  // The value is everything after the first '=', trimmed, so "west=a=b c " gives "a=b c". Empty
  // values are kept (west2), items without '=' are dropped, and the later "east" replaces the
  // first.
  EXPECT_EQ(parse_metadata_strings("east=manual, west=a=b c ,x,west2=,east=acme"),
            (StringMap{{"east", "acme"}, {"west", "a=b c"}, {"west2", ""}}));
  EXPECT_EQ(parse_metadata_strings("none"), StringMap{});
  EXPECT_EQ(parse_metadata_strings(std::nullopt), StringMap{});
}

// Whitespace, including tabs and newlines, is trimmed first; then empty text or a case-sensitive
// "none" gives nullopt.
TEST(MetadataNone, Trims) {
  EXPECT_EQ(parse_metadata_none("  ok  "), "ok");
  EXPECT_EQ(parse_metadata_none(" none "), std::nullopt);
  EXPECT_EQ(parse_metadata_none("None"), "None");
  EXPECT_EQ(parse_metadata_none(""), std::nullopt);
  EXPECT_EQ(parse_metadata_none("\t\n"), std::nullopt);
  EXPECT_EQ(parse_metadata_none(std::nullopt), std::nullopt);
}

// ---- result lists ----

TEST(MetadataResults, Grouping) {
  struct Case {
    const char* value;
    TextList expected;
  };
  // An item starting with "inbound:" or "listener:" opens a new group. Other items join the open
  // group, or form a group of their own before the first prefix. Items are trimmed and rejoined
  // with ','; "none" and empty items are dropped.
  const Case cases[] = {
      {"inbound:east, user=a, listener:l, x=1, inbound:west",
       {"inbound:east,user=a", "listener:l,x=1", "inbound:west"}},
      {"x=1, inbound:east", {"x=1", "inbound:east"}},
      {"x=1,y=2,inbound:east,none,,z", {"x=1,y=2", "inbound:east,z"}},
      // A prefix only counts at the start of an item.
      {"inbound:a,src=inbound:b", {"inbound:a,src=inbound:b"}},
      {"none", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_metadata_results(c.value), c.expected) << c.value;
  EXPECT_EQ(parse_metadata_results(std::nullopt), TextList{});
}

// Groups are chosen by the text prefix "inbound:" plus the node, so "east" also takes "eastern".
// Listener groups are never chosen, even when they mention "inbound:east" later.
TEST(MetadataResults, NodeSelectionIsAPlainPrefix) {
  const TextList all = parse_metadata_results(
      "inbound:east,=tcp_in:1,inbound:eastern,=udp_in:1,inbound:west,x,listener:l,src=inbound:east");
  EXPECT_EQ(node_results(all, "east"), (TextList{"inbound:east,=tcp_in:1", "inbound:eastern,=udp_in:1"}));
  EXPECT_EQ(node_results(all, "west"), (TextList{"inbound:west,x"}));
  EXPECT_EQ(node_results(all, "north"), TextList{});
}

// An entry counts once if "<proto>_in:" follows '=' or ','. After ':' it does not count, and
// "_out" never counts. So tcp gives 3.
TEST(MetadataResults, SessionCounts) {
  const TextList entries = {
      "inbound:e,kind=tcp_in:1",        // =tcp_in:
      "inbound:e,a,tcp_in:2",           // ,tcp_in:
      "inbound:e,k=tcp_in:1,tcp_in:2",  // both, counted once
      "inbound:e,x:tcp_in:3",           // after a colon: no
      "inbound:e,k=udp_in:1",
      "inbound:e,k=tcp_out:1",
  };
  EXPECT_EQ(count_session_results(entries, "tcp"), 3u);
  EXPECT_EQ(count_session_results(entries, "udp"), 1u);
  EXPECT_EQ(count_session_results({}, "tcp"), 0u);
}

// "<proto>:<result>" must end at ':' or at the end of the entry, so "tcp:hits" misses. An entry
// matching twice counts once, giving 3 for tcp hit.
TEST(MetadataResults, IdentityHeaderCounts) {
  const TextList entries = {
      "inbound:e,k=tcp:hit:1", "inbound:e,k=tcp:hit", "inbound:e,k=tcp:hit:1,j=tcp:hit",
      "inbound:e,k=tcp:hits",  "inbound:e,k=udp:miss", "inbound:e,k=udp:invalid",
  };
  EXPECT_EQ(count_eih_results(entries, "tcp", "hit"), 3u);
  EXPECT_EQ(count_eih_results(entries, "tcp", "miss"), 0u);
  EXPECT_EQ(count_eih_results(entries, "udp", "miss"), 1u);
  EXPECT_EQ(count_eih_results(entries, "udp", "hit"), 0u);
}

// ---- per-user maps ----

TEST(MetadataUserMaps, KeepTheNodeAndSlash) {
  // Only keys starting with the node plus '/' are kept, whole: "east/" with an empty user stays.
  // "east" alone, "eastern/bob" and "eas/x" are excluded for east.
  const CountMap counts = parse_metadata_counters("east=1,east/alice=2,eastern/bob=3,east/=4,eas/x=5,west/alice=6");
  EXPECT_EQ(node_user_map(counts, "east"), (CountMap{{"east/", 4}, {"east/alice", 2}}));
  EXPECT_EQ(node_user_map(counts, "eastern"), (CountMap{{"eastern/bob", 3}}));
  EXPECT_EQ(node_user_map(counts, "north"), CountMap{});
  using C = ShadowsocksUserSessionCounters;
  const SessionCounterMap sessions = parse_metadata_tcp_udp_counts("east/alice=tcp:1|udp:2,eastern/bob=tcp:3");
  EXPECT_EQ(node_user_map(sessions, "east"), (SessionCounterMap{{"east/alice", C{1, 2}}}));
}

// ---- certificate summaries ----

TEST(MetadataCertSummary, Grammar) {
  // Each item is a name before the first ':', then ':'-separated key=value fields. A blank value
  // or "none" leaves a field at its default, undoing east's earlier status=ok. Unknown keys
  // (issuer) and fields without '=' (junk) are ignored. A later item with the same name replaces
  // the whole record. A bare name gives a default record, and a leading ':' gives the name "".
  const CertSummaryMap got = parse_cert_summary(
      "east:mode=acme:status=ok:status=none, west:mode=manual:provider=alpha:dns_provider=cf:subject=w.test:"
      "last_result=ok:issuer=x:junk,west:status=renewing,north,south:mode= :subject=,:mode=m");
  CertSummary east;
  east.mode = "acme";
  CertSummary west;
  west.status = "renewing";  // the second item replaces the first whole
  CertSummary south;
  CertSummary unnamed;
  unnamed.mode = "m";
  const CertSummaryMap expected = {
      {"east", east}, {"west", west}, {"north", CertSummary{}}, {"south", south}, {"", unnamed}};
  EXPECT_EQ(got, expected);

  // Each of the six recognised keys lands in its own field.
  const CertSummaryMap full = parse_cert_summary("w:mode=acme:status=ok:provider=p:dns_provider=d:subject=s:last_result=r");
  ASSERT_EQ(full.size(), 1u);
  const CertSummary& w = full.at("w");
  EXPECT_EQ(w.mode, "acme");
  EXPECT_EQ(w.status, "ok");
  EXPECT_EQ(w.provider, "p");
  EXPECT_EQ(w.dns_provider, "d");
  EXPECT_EQ(w.subject, "s");
  EXPECT_EQ(w.last_result, "r");
  EXPECT_EQ(parse_cert_summary("none"), CertSummaryMap{});
  EXPECT_EQ(parse_cert_summary(std::nullopt), CertSummaryMap{});
}

}  // namespace
}  // namespace quorb::runtime_detail
