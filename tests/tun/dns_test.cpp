// The DNS detour's codecs and tables: the query parser, golden answers, the
// answer check, the cache, upstream entries, the QUIC tables and the UDP
// bridge's reply parsers.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/text.h"
#include "tun/dns.h"
#include "tun/dns_detour.h"
#include "tun/udp_bridge.h"
#include "tun/udp_tables.h"
#include "udp_support.h"

namespace quorb::tun {
namespace {

using namespace std::chrono_literals;

// Reads lowercase hex in pairs and skips blanks between pairs. Nothing is validated, and a
// trailing lone nibble is dropped.
Bytes hex(std::string_view text) {
  Bytes out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(nibble(text[i]) * 16 + nibble(text[i + 1])));
    i += 2;
  }
  return out;
}

Bytes query(std::uint16_t id, std::string_view name, std::uint16_t qtype) { return test::dns_query(id, name, qtype); }

TEST(DnsQueryParse, Table) {
  struct Case {
    const char* name;
    Bytes payload;
    bool ok;
    const char* domain;
  };
  // Setting the top bit of byte 2 marks the message as a response.
  Bytes qr = query(1, "example.com", 1);
  qr[2] |= 0x80;
  // 0x08 in byte 2 is the low bit of the opcode, making it 1.
  Bytes opcode = query(1, "example.com", 1);
  opcode[2] |= 0x08;
  // Byte 5 is the low byte of QDCOUNT, leaving no question.
  Bytes qd0 = query(1, "example.com", 1);
  qd0[5] = 0;
  Bytes pointer_first = hex("0001 0100 0001 0000 0000 0000 c00c 0001 0001");
  Bytes pointer_after = hex("0001 0100 0001 0000 0000 0000 03616263 c00c 0001 0001");
  Bytes root = hex("0001 0100 0001 0000 0000 0000 00 0001 0001");
  Bytes bad_utf8 = hex("0001 0100 0001 0000 0000 0000 02ffff 00 0001 0001");
  Bytes label_past_end = hex("0001 0100 0001 0000 0000 0000 09616263");
  Bytes short_type = hex("0001 0100 0001 0000 0000 0000 03616263 00 0001");
  // Names by their labels' lengths, as a resolver would send them.
  auto name_of = [](std::initializer_list<std::pair<int, int>> runs) {
    // Each run adds count labels of length bytes each, then the zero byte, type and class.
    // {{127,1}} gives 127×2+1 = 255 octets. {{3,63},{1,61}} gives 3×64+62+1 = 255, while 62 in the
    // last label makes 256.
    Bytes p = hex("0001 0100 0001 0000 0000 0000");
    for (auto [count, length] : runs) {
      for (int i = 0; i < count; ++i) {
        p.push_back(static_cast<std::uint8_t>(length));
        p.insert(p.end(), static_cast<std::size_t>(length), 'a');
      }
    }
    Bytes tail = hex("00 0001 0001");
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
  };
  Bytes nul_label = hex("0001 0100 0001 0000 0000 0000 03610062 03636f6d 00 0001 0001");
  Bytes del_label = hex("0001 0100 0001 0000 0000 0000 0361627f 00 0001 0001");
  const Case cases[] = {
      {"plain", query(7, "Example.COM", 1), true, "Example.COM"},
      {"qr set", qr, false, ""},
      {"opcode 1", opcode, false, ""},
      {"qdcount 0", qd0, false, ""},
      {"11 bytes", Bytes(11, 0), false, ""},
      {"root name", root, false, ""},
      {"pointer first", pointer_first, false, ""},
      {"pointer after a label", pointer_after, true, "abc"},
      {"label not utf-8", bad_utf8, false, ""},
      {"label past the end", label_past_end, false, ""},
      {"type and class cut", short_type, false, ""},
      // 255 octets with the final zero byte at most (RFC 1035 3.1).
      {"127 one-byte labels, 255 octets", name_of({{127, 1}}), true, nullptr},
      {"128 one-byte labels", name_of({{128, 1}}), false, ""},
      {"63-byte labels, 255 octets", name_of({{3, 63}, {1, 61}}), true, nullptr},
      {"63-byte labels, 256 octets", name_of({{3, 63}, {1, 62}}), false, ""},
      {"a 1400-byte name", name_of({{7, 191}, {1, 60}}), false, ""},
      {"NUL in a label", nul_label, false, ""},
      {"DEL in a label", del_label, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = parse_dns_query(c.payload);
    ASSERT_EQ(q.has_value(), c.ok);
    if (!q) continue;
    // A null domain skips the name check for the long generated names.
    if (c.domain) {
      EXPECT_EQ(q->name, c.domain);
    }
    // Every accepted case asks type 1, class 1.
    EXPECT_EQ(q->qtype, 1);
    EXPECT_EQ(q->qclass, 1);
  }
}

TEST(DnsAnswers, GoldenBytes) {
  auto q = parse_dns_query(query(0x1234, "example.com", 1));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->question, hex("076578616d706c6503636f6d00 0001 0001"));
  // The answer starts with the query's id and its copied question.
  EXPECT_EQ(build_dns_a_answer(*q, kFakeIpBase, 60),
            hex("1234 8580 0001 0001 0000 0000 076578616d706c6503636f6d00 0001 0001 "
                "c00c 0001 0001 0000003c 0004 c6120001"));
  // The empty answer keeps the same flags and question but carries no answer record.
  EXPECT_EQ(build_dns_empty_answer(*q),
            hex("1234 8580 0001 0000 0000 0000 076578616d706c6503636f6d00 0001 0001"));
}

// An answer matches only with the same id, the response bit set, the same name regardless of case
// and the same type. It must also have at least a full 12-byte header, so 11 bytes fail.
TEST(DnsAnswers, MatchCheck) {
  auto q = parse_dns_query(query(0x1234, "example.com", 1));
  ASSERT_TRUE(q);
  Bytes good = build_dns_a_answer(*q, kFakeIpBase, 60);
  Bytes upper = build_dns_a_answer(*parse_dns_query(query(0x1234, "EXAMPLE.com", 1)), kFakeIpBase, 60);
  Bytes wrong_id = good;
  wrong_id[1] ^= 1;
  Bytes no_qr = good;
  no_qr[2] &= 0x7f;
  Bytes other_name = build_dns_a_answer(*parse_dns_query(query(0x1234, "example.org", 1)), kFakeIpBase, 60);
  Bytes other_type = build_dns_empty_answer(*parse_dns_query(query(0x1234, "example.com", 28)));
  EXPECT_TRUE(dns_answer_matches(*q, good));
  EXPECT_TRUE(dns_answer_matches(*q, upper));
  EXPECT_FALSE(dns_answer_matches(*q, wrong_id));
  EXPECT_FALSE(dns_answer_matches(*q, no_qr));
  EXPECT_FALSE(dns_answer_matches(*q, other_name));
  EXPECT_FALSE(dns_answer_matches(*q, other_type));
  EXPECT_FALSE(dns_answer_matches(*q, ByteView(good).first(11)));
}

TEST(DnsCacheTest, TtlEvictionAndStoredId) {
  ManualClock clock;
  TunDnsSettings s;
  s.dns_cache_ttl_secs = 2;
  s.dns_cache_max_entries = 1;
  DnsCache cache(s, clock);
  // Keys lower-case the name and append ":" and the type.
  EXPECT_EQ(DnsCache::key("Example.COM", 1), "example.com:1");
  cache.insert("a:1", std::nullopt, kFakeIpBase);
  cache.insert("a:1", std::nullopt, kFakeIpBase + 1);  // same key: no eviction
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.fresh("a:1")->address, kFakeIpBase + 1);
  clock.advance(1999ms);
  EXPECT_TRUE(cache.fresh("a:1"));
  clock.advance(1ms);
  // With a 2 s TTL the entry is fresh through 1999 ms and stale at exactly 2000 ms.
  EXPECT_FALSE(cache.fresh("a:1"));  // two whole seconds: stale, removed
  EXPECT_EQ(cache.size(), 0u);
  cache.insert("a:1", std::nullopt, kFakeIpBase);
  clock.advance(1ms);
  // With room for one entry, storing b:1 pushes out a:1.
  cache.store_answer("b:1", hex("beef 8180"));  // evicts the oldest
  EXPECT_FALSE(cache.fresh("a:1"));
  // The id bytes are stored as zero, so each later query can put its own id back.
  EXPECT_EQ(cache.fresh("b:1")->answer, hex("0000 8180"));
  cache.store_answer("c:1", hex("be"));  // too short: not stored
  EXPECT_FALSE(cache.fresh("c:1"));
  // Answers beyond what a direct exchange takes are served, not kept: a full
  // cache of 64 KiB answers held 128 MiB.
  cache.store_answer("d:1", Bytes(kDnsAnswerLimit + 1, 0x81));
  // An answer one byte over kDnsAnswerLimit is not kept, while exactly the limit is.
  EXPECT_FALSE(cache.fresh("d:1"));
  cache.store_answer("d:1", Bytes(kDnsAnswerLimit, 0x81));
  EXPECT_EQ(cache.fresh("d:1")->answer->size(), kDnsAnswerLimit);

  // A TTL of 0 makes every entry stale at once, and a disabled cache stores nothing at all.
  s.dns_cache_ttl_secs = 0;
  DnsCache never(s, clock);
  never.insert("a:1", std::nullopt, kFakeIpBase);
  EXPECT_FALSE(never.fresh("a:1"));
  s.dns_cache_enabled = false;
  s.dns_cache_ttl_secs = 60;
  DnsCache off(s, clock);
  off.insert("a:1", std::nullopt, kFakeIpBase);
  EXPECT_EQ(off.size(), 0u);
}

// Each new name takes the pool's next address. Cached replays carry the later query's id: 3 for
// the cached A, 0x4242 for the stored upstream answer.
TEST(DnsDetourTest, LocalAndCachedAnswers) {
  ManualClock clock;
  TunDnsSettings s;
  auto pool = std::make_shared<FakeIpPool>(600s, clock);
  DnsDetour detour(s, pool, clock);
  auto a = parse_dns_query(query(1, "Example.COM", 1));
  auto out = detour.local_answer(*a);
  EXPECT_EQ(out.label, "dns-detour-fake-a");
  EXPECT_EQ(out.answer_address, kFakeIpBase);
  EXPECT_EQ(detour.local_answer(*parse_dns_query(query(2, "next.test", 1))).answer_address, kFakeIpBase + 1);
  auto again = detour.cached_answer(*parse_dns_query(query(3, "example.com", 1)), DnsUpstreamMode::Disabled);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->label, "dns-detour-cache-a");
  EXPECT_EQ(load_be16(again->answer.data()), 3);
  auto aaaa = parse_dns_query(query(4, "example.com", 28));
  EXPECT_EQ(detour.local_answer(*aaaa).label, "dns-detour-empty-aaaa");
  EXPECT_EQ(detour.cached_answer(*aaaa, DnsUpstreamMode::Disabled)->label, "dns-detour-cache-empty-aaaa");
  // An upstream answer comes back with the later query's id.
  auto up = parse_dns_query(query(5, "up.test", 1));
  // The stored upstream answer carries id 5.
  detour.cache().store_answer(DnsCache::key("up.test", 1), build_dns_a_answer(*up, 0x01020304, 5));
  auto cached = detour.cached_answer(*parse_dns_query(query(0x4242, "up.test", 1)), DnsUpstreamMode::Direct);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->label, "dns-detour-cache-upstream");
  EXPECT_EQ(load_be16(cached->answer.data()), 0x4242);
}

// Every fake answer's address leads back to the asked name for as long as
// the answer's TTL lets the app use it.
TEST(DnsDetourTest, AnsweredAddressStaysTheNamesForTheAnswersTtl) {
  ManualClock clock;
  TunDnsSettings s;  // cache and answer TTL 60 s, as the mobile service's pool life
  // A pool of three addresses, each living 60 s.
  auto pool = std::make_shared<FakeIpPool>(60s, clock, kFakeIpBase, 3);
  DnsDetour detour(s, pool, clock);
  std::uint16_t id = 0;
  auto ask = [&](std::string_view name) {
    auto q = parse_dns_query(query(++id, name, 1));
    auto cached = detour.cached_answer(*q, DnsUpstreamMode::Disabled);
    auto out = cached ? std::move(*cached) : detour.local_answer(*q);
    // Every answer, cached or fresh, must map back to the asked name in lower case.
    EXPECT_EQ(pool->domain_of(*out.answer_address), ascii_lower(name)) << name << " at answer " << id;
    return out;
  };
  const Ipv4 a = *ask("a.test").answer_address;
  // Asked again 50 s later, from the cache: the app may use it until 110 s.
  clock.advance(50s);
  EXPECT_EQ(ask("A.test").label, "dns-detour-cache-a");
  clock.advance(59s);
  // The cache hit at 50 s renewed a.test's pool life, so it survives to 109 s and goes at 110 s.
  pool->expire();
  EXPECT_EQ(pool->domain_of(a), "a.test");
  clock.advance(1s);
  pool->expire();
  EXPECT_FALSE(pool->domain_of(a));
  // The pool's counter comes round to a.test's address while its cache entry
  // is fresh: the cache no longer answers with it.
  ask("a.test");
  // With three addresses the counter wraps, so d.test reuses a.test's address while a.test's cache
  // entry is still fresh.
  ask("b.test");
  ask("c.test");
  ask("d.test");  // takes a.test's address
  EXPECT_EQ(ask("a.test").label, "dns-detour-fake-a");
}

// An entry that fails to parse is skipped in favour of a later one, and an empty list gives
// nothing. The default port is 53, and "+54" reads as 54.
TEST(DnsUpstreamParse, Table) {
  struct Case {
    std::vector<std::string> entries;
    std::optional<DnsUpstream> want;
  };
  // Unbracketed IPv6 is taken whole as the host. The label then appends ":53", while a bracketed
  // name without a port keeps its text as written.
  const Case cases[] = {
      {{"", " 192.0.2.53 "}, DnsUpstream{"192.0.2.53", 53, "192.0.2.53:53"}},
      {{"192.0.2.1:5353"}, DnsUpstream{"192.0.2.1", 5353, "192.0.2.1:5353"}},
      {{"[2001:db8::53]:5353"}, DnsUpstream{"2001:db8::53", 5353, "[2001:db8::53]:5353"}},
      {{"[resolver.example]"}, DnsUpstream{"resolver.example", 53, "[resolver.example]"}},
      {{"[resolver.example]:99"}, DnsUpstream{"resolver.example", 99, "[resolver.example]:99"}},
      {{"[broken", "r.example:+54"}, DnsUpstream{"r.example", 54, "r.example:+54"}},
      {{"resolver.example:abc"}, std::nullopt},
      {{"2001:db8::53"}, DnsUpstream{"2001:db8::53", 53, "2001:db8::53:53"}},
      {{"system://"}, DnsUpstream{"system://", 53, "system://"}},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The trace names the last entry tried.
    SCOPED_TRACE(c.entries.empty() ? "none" : c.entries.back());
    auto got = parse_dns_upstream(c.entries);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->host, c.want->host);
    EXPECT_EQ(got->port, c.want->port);
    EXPECT_EQ(got->label, c.want->label);
  }
}

// The table holds at most three records, and record_failure reports true once the consecutive
// count reaches the threshold. With threshold 2 that is false, then true, then true. Each kind is
// also counted on its own.
TEST(QuicTables, FailuresMarksAndExpiry) {
  ManualClock clock;
  QuicFailureTable failures(clock, 3);
  // A threshold of 0 reports at once and stores nothing.
  EXPECT_TRUE(failures.record_failure("x:443", QuicFailureKind::Timeout, 0));  // threshold 0: at once
  EXPECT_EQ(failures.size(), 0u);
  EXPECT_FALSE(failures.record_failure("a:443", QuicFailureKind::Timeout, 2));
  EXPECT_TRUE(failures.record_failure("a:443", QuicFailureKind::Error, 2));
  EXPECT_TRUE(failures.record_failure("a:443", QuicFailureKind::Slow, 2));
  auto r = failures.get("a:443");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->consecutive, 3u);
  EXPECT_EQ(r->timeouts, 1u);
  EXPECT_EQ(r->errors, 1u);
  EXPECT_EQ(r->slow, 1u);
  EXPECT_TRUE(r->last_slow);
  failures.reset("a:443");
  EXPECT_FALSE(failures.get("a:443"));
  // At capacity the oldest record goes.
  for (const char* t : {"1:443", "2:443", "3:443"}) {
    failures.record_failure(t, QuicFailureKind::Timeout, 5);
    clock.advance(1s);
  }
  // The fourth target pushes out the oldest record, which is 1:443.
  failures.record_failure("4:443", QuicFailureKind::Timeout, 5);
  EXPECT_EQ(failures.size(), 3u);
  EXPECT_FALSE(failures.get("1:443"));
  EXPECT_TRUE(failures.get("4:443"));

  // A mark stays degraded until its window passes: at 119 s it is still set, and at 120 s it is
  // gone and removed.
  telemetry::SdkStats stats;
  QuicDegradeTable marks(clock);
  // The stats counter still counts a mark with a zero window.
  marks.mark("a:443", 0s, &stats);  // window 0: counted, not stored
  EXPECT_EQ(marks.size(), 0u);
  EXPECT_EQ(stats.snapshot().counters["protocol.adaptive.quic_degrade_mark"], 1u);
  marks.mark("a:443", 120s, &stats);
  clock.advance(119s);
  EXPECT_TRUE(marks.degraded("a:443", 120s));
  clock.advance(1s);
  EXPECT_FALSE(marks.degraded("a:443", 120s));  // expired: removed
  EXPECT_EQ(marks.size(), 0u);
  marks.mark("b:443", 120s, nullptr);
  clock.advance(120s);
  // reap returns how many expired marks it removed.
  EXPECT_EQ(marks.reap(120s), 1u);
}

// Target keys lower-case the host. A reply is a 4-byte head plus an address part: 4+2 bytes for
// type 1 and 16+2 for type 4. Other types are refused.
TEST(UdpBridgeWire, AssociateReplyParser) {
  EXPECT_EQ(UdpBridgeCache::target_key("Example.org", 443), "example.org:443");
  auto v4 = parse_socks5_associate_reply(hex("05000001"), hex("7f000001 1f90"));
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->address().to_string(), "127.0.0.1");
  EXPECT_EQ(v4->port(), 8080);
  auto v6 = parse_socks5_associate_reply(hex("05000004"), hex("00000000000000000000000000000001 0035"));
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->address().to_string(), "::1");
  EXPECT_EQ(parse_socks5_associate_reply(hex("05000003"), {}).error(), "unsupported SOCKS5 UDP bridge addr type 3");
  EXPECT_EQ(parse_socks5_associate_reply(hex("05000007"), {}).error(), "unsupported SOCKS5 UDP bridge addr type 7");
  // A nonzero reply code, a version other than 5 or a short head gives an error that quotes the
  // head bytes.
  EXPECT_EQ(parse_socks5_associate_reply(hex("05010001"), {}).error(), "reply=[05, 01, 00, 01]");
  EXPECT_EQ(parse_socks5_associate_reply(hex("04000001"), hex("7f000001 1f90")).error(), "reply=[04, 00, 00, 01]");
  EXPECT_EQ(parse_socks5_associate_reply(hex("050000"), {}).error(), "reply=[05, 00, 00]");
  EXPECT_EQ(parse_socks5_associate_reply(hex("05000001"), hex("7f00")).error(), "early eof");
  // socks5_associate_address_size gives 0 for an unsupported type and 18, 16 address bytes plus 2
  // port bytes, for IPv6.
  EXPECT_EQ(socks5_associate_address_size(hex("05000003")), 0u);
  EXPECT_EQ(socks5_associate_address_size(hex("05000004")), 18u);
}

}  // namespace
}  // namespace quorb::tun
