/*
 * Tests the helper's C protocol layer. th_action_of classifies the request's first line, and
 * th_parse_create fills a HelperRequest with an mtu, an address and three EntryTable lists. The
 * reply builders write JSON into a TH_REPLY_SIZE buffer. The table rows pin the parse rules case
 * by case, and the remaining tests pin the size limits: 64 items and 2047 bytes per value. They
 * also check that replies stay valid JSON under 8191 bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protocol.h"

namespace {

// Copies the first count entries into a vector, so lists compare with ==.
std::vector<std::string> items(const EntryTable& t) { return {t.items, t.items + t.count}; }

// Fills a fresh request; the tests look only at the fields it sets.
std::unique_ptr<HelperRequest> parse(const std::string& text) {
  auto req = std::make_unique<HelperRequest>();
  th_parse_create(text.c_str(), req.get());
  return req;
}

// Only an exact first line "action=create" or "action=close" ended by '\n' counts, and whatever
// follows it is ignored. A missing newline, a CR, upper case, a leading blank or empty text gives
// TH_ACTION_UNKNOWN.
TEST(TunHelperProtocol, ActionLine) {
  EXPECT_EQ(th_action_of("action=create\nEND\n"), TH_ACTION_CREATE);
  EXPECT_EQ(th_action_of("action=close\n"), TH_ACTION_CLOSE);
  EXPECT_EQ(th_action_of("action=close\ngarbage"), TH_ACTION_CLOSE);
  for (const char* text : {"action=create", "action=create\r\n", "ACTION=CREATE\n", "action=close", " action=close\n", ""})
    EXPECT_EQ(th_action_of(text), TH_ACTION_UNKNOWN) << text;
}

// Per the rows, mtu is 1500 when no mtu line is given, and 0 when the last mtu line holds no
// number.
struct ParseRow {
  const char* name;
  std::string text;
  int mtu;
  std::string address;
  std::vector<std::string> routes, dns, hosts;
};

void PrintTo(const ParseRow& row, std::ostream* os) { *os << row.name; }

class TunHelperParse : public testing::TestWithParam<ParseRow> {};

// Lists append across repeated lines and are split on commas. Blanks right after '=' are skipped,
// empty items are dropped, and an item with a trailing blank fails its check.
TEST_P(TunHelperParse, Fields) {
  const ParseRow& row = GetParam();
  auto req = parse(row.text);
  EXPECT_EQ(req->mtu, row.mtu);
  EXPECT_EQ(req->address, row.address);
  EXPECT_EQ(items(req->routes), row.routes);
  EXPECT_EQ(items(req->dns), row.dns);
  EXPECT_EQ(items(req->hosts), row.hosts);
}

// Every row starts with the action line, as a real create request does.
const std::string kHead = "action=create\n";

// The last valid address line wins. "address=" with nothing after it clears the address, while one
// with a blank or ';' is ignored. mtu reads like atoi: "\t+1380 9" gives 1380, overriding -42 from
// " -42x", and overflow clamps to INT_MAX. An empty mtu never reads the next line. Parsing stops
// at an exact "END" line, and keys are case-sensitive with no blank before '='. Routes need four
// octets and an optional prefix 0–32 with no sign or leading zero. DNS takes bare IP addresses
// only, and hosts takes names, with no underscore or edge hyphen, or IP literals.
INSTANTIATE_TEST_SUITE_P(
    Rows, TunHelperParse,
    testing::Values(
        ParseRow{"plugin_order", kHead + "mtu=1400\naddress=10.0.0.1/24\nroutes=10.0.0.0/8\ndns=1.1.1.1,2001:db8::1\nhosts=example.com,1.2.3.4\nEND\n",
                 1400, "10.0.0.1/24", {"10.0.0.0/8"}, {"1.1.1.1", "2001:db8::1"}, {"example.com", "1.2.3.4"}},
        ParseRow{"no_address_line", kHead + "mtu=1400\nEND\n", 1400, "", {}, {}, {}},
        ParseRow{"empty_address_replaces", kHead + "address=10.0.0.1\naddress=\nEND\n", 1500, "", {}, {}, {}},
        ParseRow{"address_with_blank_ignored", kHead + "address=10.0.0.1 /24\nEND\n", 1500, "", {}, {}, {}},
        ParseRow{"bad_address_keeps_earlier", kHead + "address=10.0.0.1\naddress=10.0.0.2;id\nEND\n", 1500, "10.0.0.1", {}, {}, {}},
        ParseRow{"mtu_abc", kHead + "mtu=abc\naddress=10.0.0.1\n", 0, "10.0.0.1", {}, {}, {}},
        ParseRow{"mtu_atoi", kHead + "mtu= -42x\nmtu=\t+1380 9\n", 1380, "", {}, {}, {}},
        ParseRow{"mtu_empty_reads_no_next_line", kHead + "mtu=\n42\n", 0, "", {}, {}, {}},
        ParseRow{"mtu_huge_clamped", kHead + "mtu=99999999999999999999\n", 2147483647, "", {}, {}, {}},
        ParseRow{"route_trimming", kHead + "routes= 10.0.0.0/8,,10.1.0.0/16 ,10.2.0.0/16\n", 1500, "", {"10.0.0.0/8", "10.2.0.0/16"}, {}, {}},
        ParseRow{"lists_append", kHead + "routes=10.0.0.0/8\nroutes=\t10.1.0.0/16\ndns=9.9.9.9\ndns=::1\n", 1500, "",
                 {"10.0.0.0/8", "10.1.0.0/16"}, {"9.9.9.9", "::1"}, {}},
        ParseRow{"after_end_ignored", kHead + "address=10.0.0.1\nEND\naddress=10.0.0.9\nroutes=10.0.0.0/8\n", 1500, "10.0.0.1", {}, {}, {}},
        ParseRow{"end_must_be_exact", kHead + "END \nEND\r\naddress=10.0.0.3\n", 1500, "10.0.0.3", {}, {}, {}},
        ParseRow{"unknown_keys_and_lines", kHead + "action=close\nADDRESS=10.0.0.1\nnonsense\n=x\naddress =10.0.0.1\n", 1500, "", {}, {}, {}},
        ParseRow{"route_items_strict", kHead + "routes=-ifscope,10.0.0.0/33,10.0.0.0/+8,10.0.0.0/,10.0.0.0/8/8,10.0.0,a.b.c.d/8,0.0.0.0/0,10.0.0.0/008,192.168.1.0\n",
                 1500, "", {"0.0.0.0/0", "192.168.1.0"}, {}, {}},
        ParseRow{"dns_items_strict", kHead + "dns=[::1],fe80::1,1.1.1.1/32,dns.google,-x,1.1.1\n", 1500, "", {}, {"fe80::1"}, {}},
        ParseRow{"host_items_strict", kHead + "hosts=-x,a..b,a-.b,ex_ample.com,xn--d1acufc.xn--p1ai,10.0.0.1,[::1],a.b-c.d\n", 1500, "", {}, {},
                 {"xn--d1acufc.xn--p1ai", "10.0.0.1", "a.b-c.d"}}),
    [](const testing::TestParamInfo<ParseRow>& info) { return std::string(info.param.name); });

// Items past the 64th are dropped without error; the first 64 keep their order.
TEST(TunHelperProtocol, SeventyItemsKeepTheFirst64) {
  std::string routes;
  for (int i = 0; i < 70; ++i) routes += (i ? "," : "") + std::string("10.") + std::to_string(i) + ".0.0/16";
  auto req = parse(kHead + "routes=" + routes + "\n");
  ASSERT_EQ(req->routes.count, 64u);
  EXPECT_STREQ(req->routes.items[0], "10.0.0.0/16");
  EXPECT_STREQ(req->routes.items[63], "10.63.0.0/16");
}

TEST(TunHelperProtocol, LongValuesAreCutAt2047Bytes) {
  // The address keeps its first 2047 bytes; a list value is cut before it is
  // split, so an item straddling byte 2047 is cut (and then fails its check).
  std::string address(3000, 'a');
  auto req = parse(kHead + "address=" + address + "\n");
  // The address keeps its first 2047 bytes unchecked, since 3000 'a's still yield a stored value.
  EXPECT_EQ(std::string(req->address), address.substr(0, 2047));

  auto lists = parse(kHead + "routes=10.0.0.0/8," + std::string(2030, 'x') + ",10.1.0.0/16,10.2.0.0/16\n");
  EXPECT_EQ(items(lists->routes), (std::vector<std::string>{"10.0.0.0/8"}));
}

// Each 5000-byte text is stored as its first 2047 bytes, and adds beyond 64 leave the table
// unchanged.
TEST(TunHelperProtocol, TableHoldsAtMost64CutTexts) {
  auto table = std::make_unique<EntryTable>();
  std::string big(5000, 'z');
  for (int i = 0; i < 70; ++i) entry_table_add(table.get(), big.c_str(), big.size());
  EXPECT_EQ(table->count, 64u);
  EXPECT_EQ(std::string(table->items[63]), big.substr(0, 2047));
}

// The int flag turns into a JSON bool. TH_REPLY_CLOSED is the 25-byte closed reply that the
// namespace tests also expect.
TEST(TunHelperProtocol, RepliesAreEscapedJson) {
  char out[TH_REPLY_SIZE];
  std::size_t n = th_reply_error(out, "missing TUN address");
  EXPECT_EQ(std::string(out, n), R"({"ok":false,"error":"missing TUN address"})");
  n = th_reply_created(out, "utun3", 1400, 1, "Wi-Fi");
  EXPECT_EQ(std::string(out, n), R"({"ok":true,"name":"utun3","mtu":1400,"dnsApplied":true,"dnsService":"Wi-Fi"})");
  n = th_reply_created(out, "utun0", 0, 0, "");
  EXPECT_EQ(std::string(out, n), R"({"ok":true,"name":"utun0","mtu":0,"dnsApplied":false,"dnsService":""})");
  EXPECT_EQ(std::string(TH_REPLY_CLOSED).size(), 25u);
  EXPECT_EQ(std::string(TH_REPLY_UNKNOWN).size(), 37u);

  // Quotes, backslashes and control bytes must come back unchanged after a JSON parse. Bytes that
  // are not valid UTF-8 are replaced, so the reply still parses.
  const std::string nasty = "ifconfig: \"bad\" \\ value\n\ttab\x01\x7f caf\xc3\xa9 \xff\xc3 \xed\xa0\x80 end";
  n = th_reply_error(out, nasty.c_str());
  auto doc = nlohmann::json::parse(std::string(out, n));
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["error"], "ifconfig: \"bad\" \\ value\n\ttab\x01\x7f caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd end");

  n = th_reply_created(out, "ut\"un", 1, 1, "My \"Port\"\n");
  doc = nlohmann::json::parse(std::string(out, n));
  EXPECT_EQ(doc["name"], "ut\"un");
  EXPECT_EQ(doc["dnsService"], "My \"Port\"\n");
}

// Each unit grows by a different amount when escaped. Shifting by 0 to 5 leading 'b's moves where
// the escapes fall against the cut. The reply must stay within 8191 bytes, be NUL-terminated at n,
// and parse, so no escape or multibyte sequence may be split.
TEST(TunHelperProtocol, LongRepliesAreCutBetweenEscapes) {
  char out[TH_REPLY_SIZE];
  for (const char* unit : {"\"", "\x01", "\xc3\xa9", "\xff", "a"}) {
    std::string message;
    while (message.size() < 8191) message += unit;
    message.resize(8191);
    for (int shift = 0; shift < 6; ++shift) {
      std::string m = std::string(shift, 'b') + message.substr(shift);
      std::size_t n = th_reply_error(out, m.c_str());
      ASSERT_LE(n, 8191u);
      ASSERT_EQ(n, std::strlen(out));
      auto doc = nlohmann::json::parse(std::string(out, n));  // throws on a cut escape
      EXPECT_FALSE(doc["error"].get<std::string>().empty());
    }
    // A 2047-byte service name must not push the earlier name field out of the reply.
    std::string long_service(2047, unit[0]);
    std::size_t n = th_reply_created(out, "utun1", 1500, 1, long_service.c_str());
    ASSERT_LE(n, 8191u);
    EXPECT_EQ(nlohmann::json::parse(std::string(out, n))["name"], "utun1");
  }
}

}  // namespace
