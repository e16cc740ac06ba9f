/* The mobile configuration and steering exports from C (capabilities, parse
 * and build; groups, selection, URL tests, mode, rule sets, bridge reset,
 * route decision), on the public header and libquorb.so alone:
 *   mobile_control_api_test INPUT TUN_INPUT
 * INPUT is a mobile configuration input whose one node "ss" is on a closed
 * port, so that every probe fails at the node and nothing leaves the
 * machine; the service is created from what the build export makes of it.
 * TUN_INPUT is the same with TUN on, for a started service. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "c_check.h"
#include "quorb/quorb.h"

static int has(const char* text, const char* part) { return text && strstr(text, part) != NULL; }

/* The answer holds every part; it is freed. */
static void expect_parts(const char* file, int line, char* got, const char* a, const char* b, const char* c) {
  const char* parts[3] = {a, b, c};
  for (int i = 0; i < 3; i++) {
    if (parts[i] && !has(got, parts[i])) {
      fprintf(stderr, "%s:%d: answer %s lacks %s\n", file, line, got ? got : "(null)", parts[i]);
      failures++;
    }
  }
  quorb_free_string(got);
}
#define EXPECT_PARTS(got, a, b, c) expect_parts(__FILE__, __LINE__, (got), (a), (b), (c))

static const char* kBadUtf8 = "\xff\xfe";

static void null_handles(void) {
  const char* null_handle = "\"message\":\"mobile service handle is null\"";
  EXPECT_PARTS(quorb_mobile_service_groups_json(NULL), null_handle, "\"ok\":false", NULL);
  EXPECT_PARTS(quorb_mobile_service_active_groups_json(NULL), null_handle, NULL, NULL);
  EXPECT_PARTS(quorb_mobile_service_select_outbound_json(NULL, NULL), null_handle, NULL, NULL);
  EXPECT_PARTS(quorb_mobile_service_auto_select_outbound_json(NULL, NULL, 0, 0), null_handle, NULL, NULL);
  EXPECT_PARTS(quorb_mobile_service_url_test_all_json(NULL, NULL, 0, 0), null_handle, NULL, NULL);
  EXPECT_PARTS(quorb_mobile_service_url_test_json(NULL, NULL, NULL, 0), null_handle, NULL, NULL);
  EXPECT_PARTS(quorb_mobile_service_set_proxy_mode_json(NULL, NULL), null_handle, NULL, NULL);
  EXPECT_PARTS(quorb_mobile_service_apply_rule_set_json(NULL, NULL), null_handle, NULL, NULL);
  EXPECT_PARTS(quorb_mobile_service_rule_set_count_json(NULL), null_handle, NULL, NULL);
  EXPECT_PARTS(quorb_mobile_service_reset_udp_bridge_cache_json(NULL), null_handle, NULL, NULL);
  EXPECT_PARTS(quorb_mobile_service_test_rule_json(NULL, "a.test"), null_handle, NULL, NULL);
  CHECK_STR(quorb_last_error(), "mobile service handle is null");
}

static void bad_text(QuorbMobileService* s) {
  const char* invalid = "\"code\":\"ffi.invalid_argument\"";
  EXPECT_PARTS(quorb_mobile_service_select_outbound_json(s, NULL), invalid, "tag is null or invalid UTF-8", NULL);
  EXPECT_PARTS(quorb_mobile_service_select_outbound_json(s, kBadUtf8), "tag is null or invalid UTF-8", NULL, NULL);
  EXPECT_PARTS(quorb_mobile_service_set_proxy_mode_json(s, NULL), invalid, "mode is null or invalid UTF-8", NULL);
  EXPECT_PARTS(quorb_mobile_service_apply_rule_set_json(s, kBadUtf8), invalid,
               "rule_set_json is null or invalid UTF-8", NULL);
  EXPECT_PARTS(quorb_mobile_service_test_rule_json(s, NULL), invalid, "domain is null or invalid UTF-8", NULL);
  EXPECT_PARTS(quorb_mobile_service_apply_rule_set_json(s, "{\"id\":"), invalid, "invalid rule set JSON: ",
               "\"source\":\"mobile.cabi\"");
  CHECK_PREFIX(quorb_last_error(), "invalid rule set JSON: ");
}

static void policy_on_a_created_service(QuorbMobileService* s) {
  const char* not_running = "\"code\":\"runtime.not_running\"";
  EXPECT_PARTS(quorb_mobile_service_set_proxy_mode_json(s, " BypassLAN "), not_running,
               "mobile policy mode hot update requires a running runtime; set proxy_mode in config before start",
               "\"source\":\"mobile.service\"");
  EXPECT_PARTS(quorb_mobile_service_status_json(s), "\"data\":\"created\"", NULL, NULL);
  EXPECT_PARTS(quorb_mobile_service_apply_rule_set_json(
                   s, "{\"id\":\"r1\",\"rules\":[{\"id\":\"a\",\"matcher\":\"Any\",\"action\":\"Direct\",\"enabled\":true}]}"),
               "mobile rule-set hot update requires a running runtime; put rule_sets in config before start", NULL,
               NULL);
  EXPECT_PARTS(quorb_mobile_service_rule_set_count_json(s), "{\"data\":{\"rule_set_count\":0},\"error\":null,\"ok\":true}",
               NULL, NULL);
  EXPECT_PARTS(quorb_mobile_service_reset_udp_bridge_cache_json(s),
               "{\"data\":{\"accepted\":false,\"reason\":\"packet_runtime_not_running\",\"running\":false}", NULL, NULL);
  EXPECT_PARTS(quorb_mobile_service_stats_json(s), "\"protocol.udp_bridge.reset_ignored\":1", NULL, NULL);
  EXPECT_PARTS(quorb_mobile_service_test_rule_json(s, "example.com"),
               "\"action\":\"Proxy\"", "\"mode\":\"Global\"", "\"trace\":null");
  CHECK(quorb_last_error() == NULL);
}

static void groups_and_selection(QuorbMobileService* s) {
  EXPECT_PARTS(quorb_mobile_service_select_outbound_json(s, "nope"), "\"code\":\"control.unknown_outbound\"",
               "outbound 'nope' does not exist", NULL);
  EXPECT_PARTS(quorb_mobile_service_select_outbound_json(s, "ss"), "\"ok\":true", "\"selected_outbound\":\"ss\"",
               "\"available_outbounds\":[\"ss\"]");
  EXPECT_PARTS(quorb_mobile_service_groups_json(s), "\"children\":[\"ss\"]", "\"is_selected\":true", NULL);
  EXPECT_PARTS(quorb_mobile_service_active_groups_json(s), "\"outbounds\":[{", "\"tag\":\"ss\"", NULL);
}

static void url_tests(QuorbMobileService* s) {
  /* NULL tag: the selected node; an invalid url: the default URL. The node's
   * port is closed, so the probe fails at the node. */
  EXPECT_PARTS(quorb_mobile_service_url_test_json(s, NULL, kBadUtf8, 500), "\"ok\":true", "\"success\":false",
               "\"url\":\"https://www.gstatic.com/generate_204\"");
  CHECK(quorb_last_error() == NULL);
  EXPECT_PARTS(quorb_mobile_service_events_json(s), "\"event_type\":\"url_test\"", "\"http_status\":\"\"",
               "\"latency_ms\":\"\"");
  EXPECT_PARTS(quorb_mobile_service_logs_json(s), "\"level\":\"warning\"", "\"message\":\"urlTest completed\"", NULL);
  EXPECT_PARTS(quorb_mobile_service_url_test_json(s, "", NULL, 0), "\"code\":\"control.unknown_outbound\"",
               "outbound '' does not exist", NULL);
  CHECK_STR(quorb_last_error(), "outbound '' does not exist");

  EXPECT_PARTS(quorb_mobile_service_url_test_all_json(s, NULL, 0, 0), "\"ok\":true",
               "\"code\":\"control.url_test_outbound_connect_failed\"", "\"tested_at_ms\":");
  EXPECT_PARTS(quorb_mobile_service_events_json(s), "\"concurrency\":\"16\"", NULL, NULL);
  EXPECT_PARTS(quorb_mobile_service_url_test_all_json(s, "http://origin.test/", 300, 100), "\"ok\":true", NULL, NULL);
  EXPECT_PARTS(quorb_mobile_service_events_json(s), "\"concurrency\":\"64\"", NULL, NULL);
  /* Every node failing: the results with "ok" true, nothing switched. */
  EXPECT_PARTS(quorb_mobile_service_auto_select_outbound_json(s, NULL, 300, 0), "\"ok\":true", "\"results\":[{",
               NULL);
  CHECK(quorb_last_error() == NULL);
  EXPECT_PARTS(quorb_mobile_service_stats_json(s), "\"protocol.url_test.failure\":4", NULL, NULL);
}

/* A loopback origin that answers each of `count` connections with an HTTP
 * 204 (or, with `hang_up`, closes it at once). */
struct Origin {
  int fd;
  int port;
  int count;
  int hang_up;
};

static void* serve(void* arg) {
  struct Origin* o = arg;
  for (int i = 0; i < o->count; i++) {
    int c = accept(o->fd, NULL, NULL);
    if (c < 0) break;
    if (!o->hang_up) {
      char req[2048];
      (void)recv(c, req, sizeof req, 0);
      static const char kReply[] = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)send(c, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
    }
    close(c);
  }
  return NULL;
}

static void start_origin(struct Origin* o, int count, int hang_up, pthread_t* t) {
  o->fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(o->fd, (struct sockaddr*)&a, sizeof a);
  listen(o->fd, 8);
  getsockname(o->fd, (struct sockaddr*)&a, &len);
  o->port = ntohs(a.sin_port);
  o->count = count;
  o->hang_up = hang_up;
  pthread_create(t, NULL, serve, o);
}

/* Time limits far beyond any use: a prompt loopback answer gets through, and
 * an HTTPS origin that hangs up fails its handshake, not its time limit (the
 * limit wrapped to a negative duration and timed the probe out at once).
 * Then limits so short that they expire while the dial completes. */
enum { kShortLimitRounds = 200 };

static void url_test_limits_beyond_use(QuorbMobileService* s) {
  static const uint64_t kLimits[] = {UINT64_MAX, 20000000000000ull, (uint64_t)1 << 63};
  const int n = (int)(sizeof kLimits / sizeof kLimits[0]);
  struct Origin plain, tls;
  pthread_t tp, tt;
  start_origin(&plain, 2 * n, 0, &tp);
  start_origin(&tls, 2 * n + kShortLimitRounds, 1, &tt);
  char plain_url[64], tls_url[64];
  snprintf(plain_url, sizeof plain_url, "http://127.0.0.1:%d/generate_204", plain.port);
  snprintf(tls_url, sizeof tls_url, "https://127.0.0.1:%d/generate_204", tls.port);
  for (int i = 0; i < n; i++) {
    EXPECT_PARTS(quorb_mobile_service_url_test_json(s, "ss", plain_url, kLimits[i]), "\"success\":true",
                 "\"http_status\":204", NULL);
    EXPECT_PARTS(quorb_mobile_service_url_test_all_json(s, plain_url, kLimits[i], 0), "\"success\":true", NULL, NULL);
    const char* handshake = "\"code\":\"control.url_test_tls_handshake_failed\"";
    EXPECT_PARTS(quorb_mobile_service_url_test_json(s, "ss", tls_url, kLimits[i]), handshake, NULL, NULL);
    EXPECT_PARTS(quorb_mobile_service_url_test_all_json(s, tls_url, kLimits[i], 0), handshake, NULL, NULL);
  }
  /* Limits of 1 and 2 ms expire as the dial to the origin completes: the
   * cancellation then reached a freed signal (under ASan; Asio issue 1332). */
  for (int i = 0; i < kShortLimitRounds; i++) {
    char* got = quorb_mobile_service_url_test_json(s, "ss", tls_url, 1 + (uint64_t)(i % 2));
    CHECK(has(got, "\"success\":false"));
    quorb_free_string(got);
  }
  pthread_join(tp, NULL);
  pthread_join(tt, NULL);
  close(plain.fd);
  close(tls.fd);
}

/* The answer equals want; it is freed. */
static void expect_answer(const char* file, int line, char* got, const char* want) {
  if (!got || strcmp(got, want) != 0) {
    fprintf(stderr, "%s:%d: answer %s\n  wanted %s\n", file, line, got ? got : "(null)", want);
    failures++;
  }
  quorb_free_string(got);
}
#define EXPECT_ANSWER(got, want) expect_answer(__FILE__, __LINE__, (got), (want))

/* A running service (TUN on, queued): a rule set applied at run time decides
 * with a trace, and is gone once a switch has rebuilt the packet runtime's
 * policy from the configuration (no rule sets, mode global). */
static void policy_on_a_running_service(const char* built) {
  QuorbMobileService* s = quorb_mobile_service_create(built);
  CHECK(s != NULL);
  if (!s) return;
  CHECK(quorb_mobile_service_start(s) == 0);
  EXPECT_ANSWER(quorb_mobile_service_set_proxy_mode_json(s, "rule"),
                "{\"data\":{\"mode\":\"Rule\"},\"error\":null,\"ok\":true}");
  EXPECT_ANSWER(quorb_mobile_service_apply_rule_set_json(
                    s, "{\"id\":\"rs\",\"rules\":[{\"id\":\"a\",\"matcher\":{\"And\":[{\"DomainSuffix\":\"test\"},"
                       "{\"Not\":{\"DomainKeyword\":\"zzz\"}}]},\"action\":\"Reject\",\"enabled\":true}]}"),
                "{\"data\":{\"rule_set_id\":\"rs\"},\"error\":null,\"ok\":true}");
  EXPECT_ANSWER(quorb_mobile_service_rule_set_count_json(s),
                "{\"data\":{\"rule_set_count\":1},\"error\":null,\"ok\":true}");
  /* The route decision document with its trace: leaves carry "children":[]. */
  EXPECT_ANSWER(quorb_mobile_service_test_rule_json(s, "blocked.test"),
                "{\"data\":{\"action\":\"Reject\",\"compile_errors\":[],"
                "\"explanation\":[\"mode=rule rule_set=rs\",\"rule=a\"],\"matched_rule_id\":\"a\","
                "\"matched_rule_set_id\":\"rs\",\"mode\":\"Rule\",\"trace\":{\"children\":[{\"children\":["
                "{\"children\":[],\"label\":\"domain_suffix:test\",\"matched\":true},"
                "{\"children\":[{\"children\":[],\"label\":\"domain_keyword:zzz\",\"matched\":false}],"
                "\"label\":\"NOT\",\"matched\":true}],\"label\":\"AND\",\"matched\":true}],"
                "\"label\":\"rule:a\",\"matched\":true}},\"error\":null,\"ok\":true}");
  EXPECT_PARTS(quorb_mobile_service_select_outbound_json(s, "ss"), "\"ok\":true", NULL, NULL);
  EXPECT_ANSWER(quorb_mobile_service_rule_set_count_json(s),
                "{\"data\":{\"rule_set_count\":0},\"error\":null,\"ok\":true}");
  EXPECT_ANSWER(quorb_mobile_service_test_rule_json(s, "blocked.test"),
                "{\"data\":{\"action\":\"Proxy\",\"compile_errors\":[],\"explanation\":[\"mode=global\"],"
                "\"matched_rule_id\":null,\"matched_rule_set_id\":null,\"mode\":\"Global\",\"trace\":null},"
                "\"error\":null,\"ok\":true}");
  CHECK(quorb_mobile_service_stop(s) == 0);
  quorb_mobile_service_destroy(s);
}

/* The "data" member of an "ok" envelope, as a new text. */
static char* envelope_data(char* answer) {
  static const char prefix[] = "{\"data\":";
  static const char suffix[] = ",\"error\":null,\"ok\":true}";
  const size_t n = answer ? strlen(answer) : 0;
  if (n < sizeof prefix + sizeof suffix || strncmp(answer, prefix, sizeof prefix - 1) != 0 ||
      strcmp(answer + n - (sizeof suffix - 1), suffix) != 0) {
    fprintf(stderr, "not an ok envelope: %s\n", answer ? answer : "(null)");
    exit(1);
  }
  const size_t len = n - (sizeof prefix - 1) - (sizeof suffix - 1);
  char* data = malloc(len + 1);
  memcpy(data, answer + sizeof prefix - 1, len);
  data[len] = 0;
  quorb_free_string(answer);
  return data;
}

static void config_exports(void) {
  char* a = quorb_mobile_capabilities_json();
  char* b = quorb_mobile_capabilities_json();
  CHECK_STR(a, b);
  CHECK(has(a, "{\"data\":{\"config_schema_version\":1,\"event_schema_version\":1,\"features\":[\"mobile.parse\","));
  CHECK(has(a, "{\"build_config\":false,\"config_parse\":false,\"experimental\":true,\"mobile_safe\":false,"
               "\"protocol\":\"vontarelay\",\"sdk_exposed\":false,\"tun_supported\":false,"
               "\"url_test_supported\":false}"));
  CHECK(has(a, "\"unsupported_features\":[\"mobile.command_server\",\"mobile.hot_reload\",\"mobile.push_event_stream\"]"));
  quorb_free_string(a);
  quorb_free_string(b);
  for (int build = 0; build < 2; build++) {
    char* (*f)(const char*) = build ? quorb_mobile_build_config_json : quorb_mobile_parse_config_json;
    EXPECT_PARTS(f("not json"), "\"code\":\"config.invalid_json\"", "\"ok\":false", NULL);
    EXPECT_PARTS(f(NULL), "config_json is null or invalid UTF-8", NULL, NULL);
    EXPECT_PARTS(f(kBadUtf8), "config_json is null or invalid UTF-8", NULL, NULL);
  }
  /* No selected outbound: the first node everywhere; ios with TUN on and a
   * hostname: the warning, the IPv4 node's /32 once, the TUN's own DNS
   * servers kept. */
  const char* ios =
      "{\"schema_version\":1,\"platform\":\"ios\",\"proxy_mode\":\"global\",\"nodes\":["
      "{\"tag\":\"a\",\"server_addr\":\"10.1.2.3\",\"server_port\":1,\"protocol\":\"shadowsocks\","
      "\"cipher\":\"aes-128-gcm\",\"password\":\"p\"},"
      "{\"tag\":\"b\",\"server_addr\":\"node.test\",\"server_port\":2,\"protocol\":\"shadowsocks\","
      "\"cipher\":\"aes-128-gcm\",\"password\":\"p\"},"
      "{\"tag\":\"c\",\"server_addr\":\"::1\",\"server_port\":3,\"protocol\":\"shadowsocks\","
      "\"cipher\":\"aes-128-gcm\",\"password\":\"p\"}],"
      "\"tun\":{\"enabled\":true,\"mtu\":1500,\"dns_servers\":[\"10.0.0.53\"]}}";
  char* built = envelope_data(quorb_mobile_build_config_json(ios));
  CHECK(has(built, "\"groups\":[{\"children\":[\"a\",\"b\",\"c\"],\"group_type\":\"selector\","
                   "\"selected_outbound\":\"a\",\"tag\":\"default\"}]"));
  CHECK(has(built, "\"final_outbound\":\"a\""));
  CHECK(has(built, "\"excluded_routes\":[\"10.1.2.3/32\"]"));
  CHECK(has(built, "\"dns_servers\":[\"10.0.0.53\"]"));
  CHECK(has(built, "\"code\":\"mobile.ios_tun_endpoint_route_requires_resolution\""));
  CHECK(has(built, "\"hosts\":\"node.test\""));
  free(built);
  EXPECT_PARTS(quorb_mobile_parse_config_json(ios), "\"config_digest\":\"", "\"warnings\":[", "\"config\":{");
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  null_handles();
  config_exports();
  char* input = read_text_file(argv[1]);
  char* good = envelope_data(quorb_mobile_build_config_json(input));
  free(input);
  QuorbMobileService* s = quorb_mobile_service_create(good);
  CHECK(s != NULL);
  if (s) {
    bad_text(s);
    policy_on_a_created_service(s);
    groups_and_selection(s);
    url_tests(s);
    url_test_limits_beyond_use(s);
    quorb_mobile_service_destroy(s);
  }
  free(good);
  input = read_text_file(argv[2]);
  char* with_tun = envelope_data(quorb_mobile_build_config_json(input));
  free(input);
  policy_on_a_running_service(with_tun);
  free(with_tun);
  return failures ? 1 : 0;
}
