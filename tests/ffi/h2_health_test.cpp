// The health-check client's argument reading, derived texts and sizes, and
// the exports' refusals that need no server.
#include "ffi/h2_health.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "base/named_runtime.h"
#include "quorb/quorb.h"

namespace quorb::ffi {
namespace {

// Only the two required fields are set. Every other field is zeroed, so pointers are null and the
// timeout is 0.
QuorbH2ClientConfig base_config() {
  QuorbH2ClientConfig c{};
  c.server_addr = "example.test";
  c.server_port = 443;
  return c;
}

// Gives "ok", or the numeric error code and message joined by a space, which is the form used in
// the expected-error tables.
std::string error_of(const QuorbH2ClientConfig& c) {
  auto s = read_h2_settings(c, false);
  return s ? std::string("ok") : fmt::format("{} {}", static_cast<std::uint32_t>(s.error().code), s.error().message);
}

TEST(H2HealthSettings, AlpnListRows) {
  struct Row {
    const char* csv;
    std::vector<std::string> list;  // empty: refused
  };
  // Items are split on commas and trimmed, and empty items are dropped. Order, duplicates and case
  // are kept. "H2" passes the required-h2 check, so that match ignores case. A list left empty
  // after dropping blanks falls back to {"h2"}.
  const Row rows[] = {
      {" h2 , http/1.1 ", {"h2", "http/1.1"}},
      {"http/1.1", {}},
      {"H2", {"H2"}},
      {",,, ,", {"h2"}},
      {"h2,,h2", {"h2", "h2"}},
      {"http/1.1, h2", {"http/1.1", "h2"}},
  };
  for (const auto& row : rows) {
    auto c = base_config();
    c.alpn_csv = row.csv;
    auto s = read_h2_settings(c, false);
    if (row.list.empty()) {
      ASSERT_FALSE(s) << row.csv;
      EXPECT_EQ(s.error().code, H2ErrorCode::InvalidConfig);
      EXPECT_EQ(s.error().message, "QuorbH2ClientConfig.alpn_csv must include 'h2'");
    } else {
      ASSERT_TRUE(s) << row.csv << ": " << s.error().message;
      EXPECT_EQ(s->alpn, row.list) << row.csv;
    }
  }
  // A value that is all blanks also gets the default list.
  auto c = base_config();
  c.alpn_csv = "   ";
  EXPECT_EQ(read_h2_settings(c, false)->alpn, std::vector<std::string>{"h2"});
}

TEST(H2HealthSettings, FieldsAreCheckedInOrderWithTheirTexts) {
  struct Row {
    const char* what;
    QuorbH2ClientConfig config;
    const char* error;
  };
  auto with = [](auto f) {
    auto c = base_config();
    f(c);
    return c;
  };
  const char* bad = "\xff\xfe";
  // Each row also breaks a field that is checked later, to show that the earlier check's error
  // wins. The order is: address missing or blank (1000), address UTF-8 (1001), port 0 (1002), name
  // UTF-8, ALPN UTF-8, ALPN content (1002), CA file UTF-8, profile UTF-8. Unicode blanks such as
  // U+3000 make an address count as missing.
  const Row rows[] = {
      {"null addr", with([](auto& c) { c.server_addr = nullptr; }), "1000 argument 'server_addr' must not be null"},
      {"blank addr", with([](auto& c) { c.server_addr = " \t\u3000 "; }),
       "1000 argument 'server_addr' must not be null"},
      {"bad addr before port", with([&](auto& c) { c.server_addr = bad; c.server_port = 0; }),
       "1001 argument 'server_addr' contains invalid UTF-8"},
      {"port 0", with([&](auto& c) { c.server_port = 0; c.server_name = bad; }),
       "1002 QuorbH2ClientConfig.server_port must be greater than 0"},
      {"bad name", with([&](auto& c) { c.server_name = bad; c.alpn_csv = "x"; }),
       "1001 argument 'server_name' contains invalid UTF-8"},
      {"bad alpn", with([&](auto& c) { c.alpn_csv = bad; }), "1001 argument 'alpn_csv' contains invalid UTF-8"},
      {"alpn before ca", with([&](auto& c) { c.alpn_csv = "spdy"; c.ca_file = bad; }),
       "1002 QuorbH2ClientConfig.alpn_csv must include 'h2'"},
      {"bad ca", with([&](auto& c) { c.ca_file = bad; c.test_profile_name = bad; }),
       "1001 argument 'ca_file' contains invalid UTF-8"},
      {"bad profile", with([&](auto& c) { c.test_profile_name = bad; }),
       "1001 argument 'test_profile_name' contains invalid UTF-8"},
  };
  for (const auto& row : rows) EXPECT_EQ(error_of(row.config), row.error) << row.what;
}

TEST(H2HealthSettings, TrimmedTextsAndDefaults) {
  auto c = base_config();
  // Trimming covers Unicode blanks such as no-break space, em space and newline, not only ASCII
  // spaces.
  c.server_addr = "\u00a0 host.test\n";
  c.server_name = "  ";
  c.ca_file = " ";
  c.test_profile_name = "\u2003probe\u2003";
  c.timeout_ms = 0;
  auto s = read_h2_settings(c, false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->server_addr, "host.test");
  // A blank server_name falls back to the trimmed address, and a blank ca_file counts as absent.
  EXPECT_EQ(s->server_name, "host.test");
  EXPECT_FALSE(s->ca_file);
  EXPECT_EQ(s->test_profile_name, "probe");
  // A timeout of 0 is replaced by 5000 ms.
  EXPECT_EQ(s->timeout_ms, 5000u);
  EXPECT_EQ(s->timeout(), std::chrono::milliseconds(5000));
  EXPECT_FALSE(s->allow_insecure);

  c.server_name = " sni.test ";
  c.timeout_ms = 250;
  c.test_profile_name = nullptr;
  s = read_h2_settings(c, true);
  EXPECT_EQ(s->server_name, "sni.test");
  EXPECT_EQ(s->timeout_ms, 250u);
  EXPECT_FALSE(s->test_profile_name);
  // allow_insecure is true only when the second argument is true and no CA file is given; setting
  // ca_file turns it off again.
  EXPECT_TRUE(s->allow_insecure);  // opted in, no ca_file

  c.ca_file = "/ca.pem";
  EXPECT_FALSE(read_h2_settings(c, true)->allow_insecure);
}

TEST(H2HealthSettings, InsecureOptInIsExactlyOne) {
  // The original value is saved so the variable can be restored afterwards; when it was unset, it
  // is left unset.
  const char* old = std::getenv(kH2InsecureEnv);
  std::string saved = old ? old : "";
  // Only the exact text "1" opts in. Other truthy words and "1" with a leading space do not.
  for (auto [value, expected] : {std::pair{"1", true}, {"0", false}, {"true", false}, {" 1", false}}) {
    ::setenv(kH2InsecureEnv, value, 1);
    EXPECT_EQ(h2_insecure_opt_in(), expected) << value;
  }
  ::unsetenv(kH2InsecureEnv);
  EXPECT_FALSE(h2_insecure_opt_in());
  if (old) ::setenv(kH2InsecureEnv, saved.c_str(), 1);
}

TEST(H2HealthSettings, PathRows) {
  struct Row {
    const char* path;
    const char* result;
  };
  // Null or blank gives "/status", and the path is trimmed. It must start with '/' and must not
  // hold CR or LF (code 1006); malformed UTF-8 gives 1001.
  const Row rows[] = {
      {nullptr, "/status"},
      {"   ", "/status"},
      {" /health ", "/health"},
      {"/a b", "/a b"},  // refused later, when the request is built
      {"health", "1006 health check path must start with '/'"},
      {"/a\rb", "1006 health check path must not contain control characters"},
      {"/a\nb", "1006 health check path must not contain control characters"},
      {"/\xc3", "1001 argument 'path' contains invalid UTF-8"},
  };
  for (const auto& row : rows) {
    auto p = read_h2_path(row.path);
    std::string got =
        p ? *p : fmt::format("{} {}", static_cast<std::uint32_t>(p.error().code), p.error().message);
    EXPECT_EQ(got, row.result) << (row.path ? row.path : "NULL");
  }
}

TEST(H2HealthTexts, EndpointAuthorityAndRenderings) {
  // The endpoint just joins host and port with a colon, even for an IPv6 literal.
  EXPECT_EQ(h2_endpoint("::1", 8443), "::1:8443");
  EXPECT_EQ(h2_endpoint("example.test", 443), "example.test:443");
  // The authority brackets an IPv6 literal once, leaving an already bracketed one alone, and
  // leaves out the port only when it is 443.
  EXPECT_EQ(h2_authority("::1", 8443), "[::1]:8443");
  EXPECT_EQ(h2_authority("[::1]", 8443), "[::1]:8443");
  EXPECT_EQ(h2_authority("example.test", 443), "example.test");
  EXPECT_EQ(h2_authority("127.0.0.1", 8080), "127.0.0.1:8080");
  EXPECT_EQ(h2_authority("::1", 443), "[::1]");

  EXPECT_EQ(render_h2_alpn({"h2"}), "[\"h2\"]");
  EXPECT_EQ(render_h2_alpn({"h2", "http/1.1"}), "[\"h2\", \"http/1.1\"]");
  EXPECT_EQ(render_h2_alpn({}), "[]");
  EXPECT_EQ(render_h2_profile(std::nullopt), "None");
  EXPECT_EQ(render_h2_profile("x"), "Some(\"x\")");
  EXPECT_EQ(render_h2_profile("a\"b\\c\n\x01"), "Some(\"a\\\"b\\\\c\\n\\u{1}\")");
}

TEST(H2HealthTexts, ReturnedStringsTurnNulIntoSpace) {
  // Unlike to_c_string, which drops NULs, this replaces each NUL with a space, so the length stays
  // 4.
  char* s = h2_c_string(std::string_view("a\0b\0", 4));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s), "a b ");
  quorb_error_free_message(s);
  quorb_error_free_message(nullptr);
}

TEST(H2HealthSizes, RequestAndResponseCounts) {
  // Worked figures: the request size is 101 + 11 for the authority + 7 for the path. On the
  // response side, content-type/text/plain adds 26 = 12 + 10 + 4, each a/1 pair adds 6 = 1 + 1 + 4
  // with repeated names counted twice, and the body adds its length. Status 7 gives 13 where 200
  // gives 15.
  EXPECT_EQ(h2_request_size("example.com", "/status"), 119u);  // 101 + 11 + 7
  EXPECT_EQ(h2_response_size(200, {}, 0), 15u);
  EXPECT_EQ(h2_response_size(200, {{"content-type", "text/plain"}}, 0), 41u);
  EXPECT_EQ(h2_response_size(503, {{"a", "1"}, {"a", "2"}}, 10), 15u + 6 + 6 + 10);
  EXPECT_EQ(h2_response_size(7, {}, 0), 13u);
}

// The exports' checks that come before any connection.
TEST(H2HealthExports, NullArgumentsAndUntouchedRecords) {
  // The code starts at 77 to show the export overwrites it. The message is allocated by the
  // library and is released with quorb_error_free_message.
  QuorbFfiError err{77, nullptr};
  QuorbH2ClientConfig config = base_config();
  EXPECT_EQ(quorb_h2_client_connect(&config, nullptr, &err), -1);
  EXPECT_EQ(err.code, 1000u);
  EXPECT_STREQ(err.message, "argument 'out_handle' must not be null");
  quorb_error_free_message(err.message);

  QuorbH2Client* handle = reinterpret_cast<QuorbH2Client*>(1);
  // The out-handle is nulled even when the call fails on a null config, and a null error record is
  // accepted.
  EXPECT_EQ(quorb_h2_client_connect(nullptr, &handle, nullptr), -1);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(quorb_h2_client_connect(nullptr, &handle, &err), -1);
  EXPECT_STREQ(err.message, "argument 'config' must not be null");
  quorb_error_free_message(err.message);

  QuorbH2Response response{7, 1.5, 9};
  EXPECT_EQ(quorb_h2_client_send_health_request(nullptr, "/", &response, &err), -1);
  EXPECT_STREQ(err.message, "argument 'handle' must not be null");
  // A failed call leaves the caller's output record untouched.
  EXPECT_EQ(response.http_status, 7);  // left untouched
  quorb_error_free_message(err.message);
  // The out-pointer is checked before the handle: with both null, the message names out_response.
  EXPECT_EQ(quorb_h2_client_send_health_request(nullptr, "/", nullptr, &err), -1);
  EXPECT_STREQ(err.message, "argument 'out_response' must not be null");
  quorb_error_free_message(err.message);

  QuorbH2Status status{};
  status.status_code = 5;
  EXPECT_EQ(quorb_h2_client_get_status(nullptr, &status, &err), -1);
  EXPECT_EQ(status.status_code, 5u);
  quorb_error_free_message(err.message);
  EXPECT_EQ(quorb_h2_client_get_status(nullptr, nullptr, &err), -1);
  EXPECT_STREQ(err.message, "argument 'out_status' must not be null");
  quorb_error_free_message(err.message);
  QuorbH2Metrics metrics{};
  metrics.failed_requests = 3;
  // A failing call with a null error record still returns -1 and keeps the output untouched.
  EXPECT_EQ(quorb_h2_client_get_last_metrics(nullptr, &metrics, nullptr), -1);
  EXPECT_EQ(metrics.failed_requests, 3u);
  EXPECT_EQ(quorb_h2_client_get_last_metrics(nullptr, nullptr, &err), -1);
  EXPECT_STREQ(err.message, "argument 'out_metrics' must not be null");
  quorb_error_free_message(err.message);

  // Stopping a null handle fails, while freeing a null handle is a no-op.
  EXPECT_EQ(quorb_h2_client_stop(nullptr), -1);
  quorb_h2_client_free(nullptr);
}

TEST(H2HealthExports, StoppedHandleAnswersNotConnected) {
  // A default-constructed client is in the same state a stop leaves behind: it holds no
  // connection.
  auto* handle = new QuorbH2Client;  // as a stop leaves it
  QuorbFfiError err{};
  QuorbH2Status status{};
  EXPECT_EQ(quorb_h2_client_get_status(handle, &status, &err), -1);
  EXPECT_EQ(err.code, 1005u);
  EXPECT_STREQ(err.message, "HTTP/2 client is not connected");
  quorb_error_free_message(err.message);
  QuorbH2Response response{};
  EXPECT_EQ(quorb_h2_client_send_health_request(handle, "nope", &response, &err), -1);
  EXPECT_EQ(err.code, 1006u);  // the path is checked first
  quorb_error_free_message(err.message);
  // Stop on a handle that is already stopped still succeeds, so it can be repeated.
  EXPECT_EQ(quorb_h2_client_stop(handle), 0);
  EXPECT_EQ(quorb_h2_client_stop(handle), 0);
  quorb_h2_client_free(handle);
}

// From a thread of a library runtime (an event callback, say) a blocking call
// is refused instead of risking a deadlock.
TEST(H2HealthExports, BlockingCallsFromRuntimeThreadsAreRefused) {
  // A runtime with a single thread; the posted task below runs on it, just as an event callback
  // would.
  NamedRuntime rt("h2-test-rt", 1);
  auto* handle = new QuorbH2Client;
  // The promise carries the two texts back so the assertions run on the test thread, which may
  // block on the future.
  std::promise<std::pair<std::string, std::string>> done;
  boost::asio::post(rt.executor(), [&] {
    QuorbFfiError e1{}, e2{};
    QuorbH2ClientConfig config = base_config();
    QuorbH2Client* out = nullptr;
    QuorbH2Response response{};
    quorb_h2_client_connect(&config, &out, &e1);
    // A null path is valid, since it defaults to "/status", so the refusal seen here comes from
    // the thread check and not from the arguments.
    quorb_h2_client_send_health_request(handle, nullptr, &response, &e2);
    done.set_value(std::make_pair(fmt::format("{} {}", e1.code, e1.message), fmt::format("{} {}", e2.code, e2.message)));
    quorb_error_free_message(e1.message);
    quorb_error_free_message(e2.message);
  });
  auto [connect, request] = done.get_future().get();
  EXPECT_EQ(connect, "1003 blocking call from a library runtime thread is not allowed");
  EXPECT_EQ(request, "1003 blocking call from a library runtime thread is not allowed");
  quorb_h2_client_free(handle);
}

}  // namespace
}  // namespace quorb::ffi
