/*
 * Checks how transport settings are read from text. parse_transport_kind turns a name or alias
 * into a TransportKind, ignoring case and surrounding spaces, or returns an error text.
 * validate_reality returns every problem it finds in a REALITY configuration as a list of
 * messages, and the list is empty when the configuration passes. Each validation row starts from
 * the same good configuration and applies one edit, so the expected list names only what that edit
 * broke.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transport/transport_config.h"

namespace quorb::transport {
namespace {

// Baseline that validate_reality accepts with no messages. Every row below edits a fresh copy of
// it, so rows cannot affect one another.
TrojanRealityConfig valid_reality() {
  TrojanRealityConfig r;
  r.server_name = "www.example.com";
  r.public_key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";  // 32 bytes, URL-safe, unpadded
  r.short_id = "0123abcd";
  return r;
}

TEST(TransportKindNames, ParseAndLabels) {
  // The empty string maps to Tcp, and several aliases share one kind: "h2", "http" and "HTTP2" all
  // give Http2.
  struct Row {
    const char* text;
    TransportKind want;
  } rows[] = {{"", TransportKind::Tcp},           {"tcp", TransportKind::Tcp},
              {"RAW", TransportKind::Tcp},        {"  WS  ", TransportKind::WebSocket},
              {"websocket", TransportKind::WebSocket}, {"h2", TransportKind::Http2},
              {"http", TransportKind::Http2},     {"HTTP2", TransportKind::Http2},
              {"grpc", TransportKind::Grpc},      {"httpupgrade", TransportKind::HttpUpgrade},
              {"http_upgrade", TransportKind::HttpUpgrade}, {"splithttp", TransportKind::SplitHttp},
              {"split_http", TransportKind::SplitHttp}, {"XHTTP", TransportKind::SplitHttp}};
  for (const Row& r : rows) {
    auto k = parse_transport_kind(r.text);
    ASSERT_TRUE(k) << r.text;
    EXPECT_EQ(*k, r.want) << r.text;
  }
  // The error shows the input trimmed and lowercased, so " QUIC " is reported as 'quic'.
  auto bad = parse_transport_kind(" QUIC ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unsupported trojan transport kind 'quic'");
}

TEST(TrojanReality, DefaultsAndValidation) {
  TrojanRealityConfig d;
  // valid_reality sets only server_name, public_key and short_id, yet validates clean, because
  // these defaults already pass the fingerprint and keyshare checks.
  EXPECT_EQ(d.fingerprint, "chrome");
  EXPECT_EQ(d.keyshare, "auto");
  EXPECT_FALSE(d.spider_x);
  EXPECT_TRUE(validate_reality(valid_reality()).empty());

  // Each row lists the exact messages, in order, that validate_reality must return after its edit.
  // An empty short_id is accepted, and fingerprint matching ignores case and outer spaces. The
  // error texts for a rejected fingerprint or keyshare quote the value untrimmed.
  struct Row {
    const char* name;
    std::function<void(TrojanRealityConfig&)> edit;
    std::vector<std::string> want;
  } rows[] = {
      {"standard padded key", [](auto& r) { r.public_key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="; }, {}},
      {"url-safe padded key", [](auto& r) { r.public_key = "__________________________________________8="; }, {}},
      {"31-byte key", [](auto& r) { r.public_key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw"; },
       {"reality public_key decoded to 31 bytes (expected 32)"}},
      {"not base64", [](auto& r) { r.public_key = " not*base64 "; }, {"invalid reality public_key base64: 'not*base64'"}},
      {"empty short id", [](auto& r) { r.short_id = ""; }, {}},
      {"odd short id", [](auto& r) { r.short_id = "abc"; }, {"invalid short_id hex: Odd number of digits"}},
      {"bad short id char", [](auto& r) { r.short_id = "ab0g"; },
       {"invalid short_id hex: Invalid character 'g' at position 3"}},
      {"long short id", [](auto& r) { r.short_id = std::string(18, 'a'); },
       {"short_id too long: 18 hex chars (max 16)"}},
      {"Chrome", [](auto& r) { r.fingerprint = " Chrome "; }, {}},
      {"own profile", [](auto& r) { r.fingerprint = std::string(kOwnTlsProfileName); }, {}},
      {"chrome120", [](auto& r) { r.fingerprint = " chrome120"; }, {"unsupported reality fingerprint ' chrome120'"}},
      {"keyshare PQ", [](auto& r) { r.keyshare = "PQ"; }, {}},
      {"keyshare x448", [](auto& r) { r.keyshare = "x448 "; }, {"unsupported reality keyshare 'x448 '"}},
      {"blank spider", [](auto& r) { r.spider_x = "   "; }, {}},
      {"spider path", [](auto& r) { r.spider_x = " /p"; }, {}},
      {"spider x", [](auto& r) { r.spider_x = "x"; }, {"reality spider_x must start with '/'"}},
      {"three at once",
       [](auto& r) {
         // Three faults in one config give three messages in this order, so validation goes on
         // past the first fault. A server_name of one space counts as missing.
         r.server_name = " ";
         r.public_key = "";
         r.keyshare = "bogus";
       },
       {"reality server_name is required", "reality public_key is required", "unsupported reality keyshare 'bogus'"}},
  };
  for (const Row& r : rows) {
    // The config is rebuilt for every row, and edit changes it in place before validation.
    auto cfg = valid_reality();
    r.edit(cfg);
    EXPECT_EQ(validate_reality(cfg), r.want) << r.name;
  }
}

}  // namespace
}  // namespace quorb::transport
