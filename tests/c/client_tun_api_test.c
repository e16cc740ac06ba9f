/* The client's TUN exports and request encoders from C, through libquorb.so
 * and quorb/quorb.h alone. Run by client_tun_driver_test:
 *
 *   client_tun_api_test tables
 *     codes and last errors of the five TUN exports, packets answered by the
 *     engine's own stack (SYN to SYN-ACK), the refusal from the event
 *     callback, and the encoders' golden rows and refusals.
 *   client_tun_api_test e2e CONFIG TUN_FD IN_NS URL SHA SLOW_URL SS_LOG
 *     pumps the TUN descriptor with feed and poll while curl (run in the
 *     client namespace with the IN_NS prefix) downloads URL (SHA-256 SHA)
 *     through the ss-server node, then directly after a mode change, then
 *     breaks a slow download with a stop, then destroys a running engine.
 *   client_tun_api_test encoders ORIGIN SS TROJAN VLESS DANTE TINYPROXY UDP_ORIGIN SS_UDP
 *     writes the built bytes to each real peer over a plain socket.
 *   client_tun_api_test iperf CONFIG TUN_FD TUN_CONFIG IN_NS HOST PORT SECONDS
 *     (benchmarks) iperf3 up and down through the pumped engine.
 *   client_tun_api_test offload CONFIG TUN_FD IN_NS URL SHA
 *     the pump on a TUN with vnet headers and offloads: curl downloads URL
 *     (SHA-256 SHA), the engine's segments written as super-packets.
 *
 * The pump sees from the descriptor (TUNGETIFF) whether each frame starts
 * with a virtio_net_hdr; then it completes partial checksums, feeds the
 * kernel's TCP super-packets whole and writes runs of one flow's segments
 * from the engine as super-packets.
 *
 * Prints each failed check and exits with 1 when any failed. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "c_check.h"
#include "quorb/quorb.h"

static const char kSsClient[] =
    "{\"tag\":\"ss\",\"server_addr\":\"127.0.0.1\",\"server_port\":9,\"protocol\":\"ss\","
    "\"cipher\":\"aes-128-gcm\",\"password\":\"x\"}";
static const char kSocks5Client[] =
    "{\"tag\":\"s5\",\"server_addr\":\"127.0.0.1\",\"server_port\":1080,\"protocol\":\"socks5\"}";
static const char kHttpClient[] =
    "{\"tag\":\"h\",\"server_addr\":\"127.0.0.1\",\"server_port\":3128,\"protocol\":\"http\"}";
static const char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

static QuorbClient* create(const char* config) {
  QuorbClient* c = quorb_client_create(config);
  if (!c) {
    fprintf(stderr, "create failed: %s\n", quorb_last_error());
    exit(2);
  }
  return c;
}

static int count_fds(void) {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (readdir(d)) n++;
  closedir(d);
  return n;
}

/* ---- packets ---- */

static uint16_t checksum(const uint8_t* p, size_t n, uint32_t sum) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t)(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += (uint32_t)(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return (uint16_t)~sum;
}

/* An IPv4 TCP SYN from 10.0.0.2:sport to 198.51.100.1:80 (40 bytes). */
static void make_syn(uint8_t* p, uint16_t sport) {
  memset(p, 0, 40);
  p[0] = 0x45;
  p[3] = 40;
  p[6] = 0x40;
  p[8] = 64;
  p[9] = 6;
  const uint8_t src[4] = {10, 0, 0, 2}, dst[4] = {198, 51, 100, 1};
  memcpy(p + 12, src, 4);
  memcpy(p + 16, dst, 4);
  uint16_t c = checksum(p, 20, 0);
  p[10] = (uint8_t)(c >> 8);
  p[11] = (uint8_t)c;
  uint8_t* t = p + 20;
  t[0] = (uint8_t)(sport >> 8);
  t[1] = (uint8_t)sport;
  t[3] = 80;
  t[4] = 0x12; /* seq */
  t[12] = 5 << 4;
  t[13] = 0x02;
  t[14] = 0xff;
  t[15] = 0xff;
  uint8_t pseudo[12];
  memcpy(pseudo, src, 4);
  memcpy(pseudo + 4, dst, 4);
  pseudo[8] = 0;
  pseudo[9] = 6;
  pseudo[10] = 0;
  pseudo[11] = 20;
  uint32_t sum = 0;
  for (int i = 0; i < 12; i += 2) sum += (uint32_t)(pseudo[i] << 8 | pseudo[i + 1]);
  c = checksum(t, 20, sum);
  t[16] = (uint8_t)(c >> 8);
  t[17] = (uint8_t)c;
}

/* Polls with cap until the answer is not "none waiting" (at most 5 s). */
static int poll_until(QuorbClient* c, uint8_t* buf, size_t cap, size_t* out_len) {
  for (int i = 0; i < 5000; i++) {
    int r = quorb_tun_poll_response(c, buf, cap, out_len);
    if (r != 1) return r;
    sleep_ms(1);
  }
  return 1;
}

/* ---- tables ---- */

static void start_ok(QuorbClient* c, const char* doc) {
  int r = quorb_tun_start(c, doc);
  if (r != 0) {
    fprintf(stderr, "start %s: %d %s\n", doc ? doc : "(NULL)", r, quorb_last_error());
    failures++;
    return;
  }
  CHECK(quorb_last_error() == NULL);
  CHECK(quorb_tun_is_running(c) == 1);
  CHECK(quorb_tun_stop(c) == 0);
  CHECK(quorb_last_error() == NULL);
}

static void start_invalid(QuorbClient* c, const char* doc) {
  int r = quorb_tun_start(c, doc);
  if (r != -2) {
    fprintf(stderr, "start %s gave %d, expected -2\n", doc, r);
    failures++;
    if (r == 0) quorb_tun_stop(c);
    return;
  }
  CHECK_PREFIX(quorb_last_error(), "invalid TUN config: ");
  CHECK(strstr(quorb_last_error(), " at line ") != NULL);
}

static QuorbClient* g_callback_client;
static _Atomic int g_callback_code = 1; /* set on a library thread */
static char g_callback_error[256];

static void start_from_callback(const char* json) {
  (void)json;
  if (g_callback_code != 1) return;
  int r = quorb_tun_start(g_callback_client, NULL);
  const char* e = quorb_last_error();
  snprintf(g_callback_error, sizeof g_callback_error, "%s", e ? e : "(null)");
  g_callback_code = r;
}

static void tun_tables(void) {
  uint8_t buf[2048];
  size_t out_len = 12345;

  /* NULL handles */
  CHECK(quorb_tun_start(NULL, NULL) == -1);
  CHECK_STR(quorb_last_error(), "handle is null");
  CHECK(quorb_tun_stop(NULL) == -1);
  CHECK_STR(quorb_last_error(), "handle is null");
  CHECK(quorb_tun_is_running(NULL) == -1);
  CHECK(quorb_tun_feed_packet(NULL, buf, 20) == -1);
  CHECK(quorb_tun_poll_response(NULL, buf, sizeof buf, &out_len) == -1);
  CHECK_STR(quorb_last_error(), "handle is null"); /* untouched by the three */

  QuorbClient* c = create(kSsClient);
  /* nothing running */
  CHECK(quorb_tun_is_running(c) == 0);
  CHECK(quorb_tun_feed_packet(c, buf, 20) == -4);
  CHECK(quorb_tun_poll_response(c, buf, sizeof buf, &out_len) == -4);
  CHECK(quorb_tun_stop(c) == -3);
  CHECK_STR(quorb_last_error(), "TUN engine is not running");

  /* documents that start, and documents that do not */
  start_ok(c, NULL);
  start_ok(c, "{}");
  start_ok(c, "[]");
  start_ok(c, " [1280, 5] ");
  start_ok(c, "{\"mtu\":1400,\"other\":[1,{\"x\":null}]}");
  start_ok(c, "[0,0,0,0]");
  start_ok(c, "\xff\xfe{"); /* not UTF-8: the defaults */
  start_invalid(c, "{\"mtu\":70000}");
  start_invalid(c, "{\"mtu\":1400,\"mtu\":1400}");
  start_invalid(c, "{\"mtu\":null}");
  start_invalid(c, "null");
  start_invalid(c, "{} x");
  start_invalid(c, "[1,2,3,4,5]");
  start_invalid(c, "{\"connect_timeout_secs\":-1}");
  start_invalid(c, "{\"max_tcp_sessions\":1.5}");
  start_invalid(c, "{\"mtu\":\"1400\"}");
  CHECK(quorb_tun_is_running(c) == 0);

  /* a node without a connector */
  QuorbClient* s5 = create(kSocks5Client);
  CHECK(quorb_tun_start(s5, NULL) == -3);
  CHECK_STR(quorb_last_error(), "failed to build connector: protocol socks5 does not support proxy connector");
  CHECK(quorb_tun_start(s5, "[1,2,3,4,5]") == -2); /* the document is read first */
  CHECK(quorb_tun_is_running(s5) == 0);
  quorb_client_destroy(s5);

  /* running */
  CHECK(quorb_tun_start(c, "{\"mtu\":1500}") == 0);
  CHECK(quorb_tun_start(c, "{}") == -5);
  CHECK_STR(quorb_last_error(), "TUN engine is already running");
  CHECK(quorb_tun_start(c, "{\"mtu\":70000}") == -2);
  CHECK(quorb_tun_is_running(c) == 1);
  CHECK(quorb_tun_feed_packet(c, buf, 0) == -1);
  CHECK(quorb_tun_feed_packet(c, NULL, 20) == -1);
  CHECK(quorb_tun_poll_response(c, NULL, 10, &out_len) == -1);
  CHECK(quorb_tun_poll_response(c, buf, sizeof buf, NULL) == -1);
  out_len = 12345;
  CHECK(quorb_tun_poll_response(c, buf, sizeof buf, &out_len) == 1);
  CHECK(out_len == 12345);

  /* two SYNs: the first answer is dropped for a small buffer, the second
   * poll gives the second answer */
  uint8_t syn[40];
  make_syn(syn, 40001);
  CHECK(quorb_tun_feed_packet(c, syn, sizeof syn) == 0);
  make_syn(syn, 40002);
  CHECK(quorb_tun_feed_packet(c, syn, sizeof syn) == 0);
  CHECK(poll_until(c, buf, 8, &out_len) == -2);
  CHECK(out_len >= 40 && out_len <= 60);
  out_len = 0;
  CHECK(poll_until(c, buf, sizeof buf, &out_len) == 0);
  CHECK(out_len >= 40 && buf[9] == 6);
  size_t ihl = (size_t)(buf[0] & 0x0f) * 4;
  CHECK(buf[ihl + 2] == (40002 >> 8) && buf[ihl + 3] == (40002 & 0xff)); /* to the second SYN */
  CHECK(buf[ihl + 13] == 0x12);                                         /* SYN-ACK */

  CHECK(quorb_tun_stop(c) == 0);
  CHECK(quorb_tun_feed_packet(c, syn, sizeof syn) == -4);
  CHECK(quorb_tun_poll_response(c, buf, sizeof buf, &out_len) == -4);
  CHECK(quorb_tun_stop(c) == -3);
  CHECK_STR(quorb_last_error(), "TUN engine is not running");
  CHECK(quorb_tun_is_running(c) == 0);
  CHECK(quorb_tun_is_running(NULL) == -1);
  CHECK_STR(quorb_last_error(), "TUN engine is not running");

  /* destroy with a running engine: no descriptor left */
  int before = count_fds();
  CHECK(quorb_tun_start(c, NULL) == 0);
  CHECK(quorb_tun_feed_packet(c, syn, sizeof syn) == 0);
  CHECK(poll_until(c, buf, sizeof buf, &out_len) == 0);
  quorb_client_destroy(c);
  CHECK(count_fds() == before);
}

/* A start from the event callback (a library thread) is refused. */
static void tun_from_callback(void) {
  g_callback_client = create(
      "{\"tag\":\"d\",\"server_addr\":\"127.0.0.1\",\"server_port\":9,\"protocol\":\"ss\","
      "\"cipher\":\"aes-128-gcm\",\"password\":\"x\",\"proxy_mode\":\"direct\"}");
  quorb_set_event_callback(g_callback_client, start_from_callback);
  int port = quorb_local_proxy_start(g_callback_client, "127.0.0.1:0");
  CHECK(port > 0);
  char cmd[256];
  snprintf(cmd, sizeof cmd, "curl -s -o /dev/null --max-time 5 -x socks5h://127.0.0.1:%d http://127.0.0.1:9/", port);
  if (system(cmd) == -1) failures++;
  for (int i = 0; i < 500 && g_callback_code == 1; i++) sleep_ms(10);
  CHECK(g_callback_code == -4);
  CHECK_STR(g_callback_error, "blocking call from a library runtime thread is not allowed");
  CHECK(quorb_tun_is_running(g_callback_client) == 0);
  quorb_set_event_callback(g_callback_client, NULL);
  quorb_client_destroy(g_callback_client);
}

/* ---- encoders without a peer ---- */

static int build(int udp, QuorbClient* c, const char* host, uint16_t port, const char* payload, uint8_t** out,
                 size_t* len) {
  const uint8_t* p = (const uint8_t*)payload;
  size_t n = payload ? strlen(payload) : 0;
  return udp ? quorb_client_build_udp(c, host, port, p, n, out, len)
             : quorb_client_build_connect(c, host, port, p, n, out, len);
}

static void check_refused(const char* file, int line, int udp, const char* config, const char* host,
                          const char* reason) {
  QuorbClient* c = create(config);
  uint8_t* out = (uint8_t*)0x1;
  size_t len = 77;
  int r = build(udp, c, host, 443, "x", &out, &len);
  char want[512];
  snprintf(want, sizeof want, "protocol error: protocol error: %s", reason);
  if (r != -1 || out != (uint8_t*)0x1 || len != 77) {
    fprintf(stderr, "%s:%d: build gave %d\n", file, line, r);
    failures++;
  }
  check_str(file, line, "quorb_last_error()", quorb_last_error(), want);
  quorb_client_destroy(c);
}
#define REFUSED(udp, config, host, reason) check_refused(__FILE__, __LINE__, (udp), (config), (host), (reason))

static void check_bytes(const char* file, int line, uint8_t* got, size_t len, const void* want, size_t want_len) {
  if (len != want_len || memcmp(got, want, len) != 0) {
    fprintf(stderr, "%s:%d: built %zu bytes, expected %zu:", file, line, len, want_len);
    for (size_t i = 0; i < len && i < 64; i++) fprintf(stderr, " %02x", got[i]);
    fprintf(stderr, "\n");
    failures++;
  }
  quorb_free_bytes(got, len);
}
#define CHECK_BYTES(got, len, want, want_len) check_bytes(__FILE__, __LINE__, (got), (len), (want), (want_len))

static void encoder_tables(void) {
  uint8_t* out = NULL;
  size_t len = 0;
  QuorbClient* s5 = create(kSocks5Client);
  QuorbClient* http = create(kHttpClient);

  /* argument checks come first */
  CHECK(quorb_client_build_connect(NULL, "h", 1, NULL, 0, &out, &len) == -1);
  CHECK_STR(quorb_last_error(), "null pointer argument");
  CHECK(quorb_client_build_connect(s5, NULL, 1, NULL, 0, &out, NULL) == -1);
  CHECK_STR(quorb_last_error(), "null pointer argument");
  CHECK(quorb_client_build_udp(s5, "h", 1, NULL, 0, NULL, &len) == -1);
  CHECK_STR(quorb_last_error(), "null pointer argument");
  CHECK(quorb_client_build_connect(s5, NULL, 1, NULL, 0, &out, &len) == -1);
  CHECK_STR(quorb_last_error(), "host is null or invalid UTF-8");
  CHECK(quorb_client_build_udp(s5, "\xc3(", 1, NULL, 0, &out, &len) == -1);
  CHECK_STR(quorb_last_error(), "host is null or invalid UTF-8");

  /* SOCKS5 */
  static const uint8_t example[] = {5, 1, 0, 5, 1, 0, 3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'o', 'r', 'g', 1, 0xbb};
  CHECK(build(0, s5, "example.org", 443, "ignored", &out, &len) == 0);
  CHECK(quorb_last_error() == NULL);
  CHECK_BYTES(out, len, example, sizeof example);
  static const uint8_t literal[] = {5, 1, 0, 5, 1, 0, 3, 3, ':', ':', '1', 0, 80};
  CHECK(build(0, s5, "::1", 80, NULL, &out, &len) == 0);
  CHECK_BYTES(out, len, literal, sizeof literal);
  char host[300];
  memset(host, 'a', sizeof host);
  host[255] = 0;
  CHECK(build(0, s5, host, 1, NULL, &out, &len) == 0);
  CHECK(len == 3 + 4 + 1 + 255 + 2 && out[7] == 255);
  quorb_free_bytes(out, len);
  host[255] = 'a';
  host[256] = 0;
  REFUSED(0, kSocks5Client, host, "SOCKS5 目标域名过长: 256 > 255");
  static const uint8_t associate[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  CHECK(build(1, s5, "example.org", 443, "data", &out, &len) == 0);
  CHECK_BYTES(out, len, associate, sizeof associate);

  /* HTTP CONNECT */
  static const char h8080[] = "CONNECT h:8080 HTTP/1.1\r\nHost: h:8080\r\n\r\n";
  CHECK(build(0, http, "h", 8080, NULL, &out, &len) == 0);
  CHECK_BYTES(out, len, h8080, strlen(h8080));
  CHECK(build(0, http, "h", 8080, "GET / HTTP/1.1\r\n\r\n", &out, &len) == 0);
  CHECK_BYTES(out, len, h8080, strlen(h8080));
  static const char v6[] = "CONNECT [::1]:8080 HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n";
  CHECK(build(0, http, "::1", 8080, NULL, &out, &len) == 0);
  CHECK_BYTES(out, len, v6, strlen(v6));
  static const char v4[] = "CONNECT 10.0.0.1:1 HTTP/1.1\r\nHost: 10.0.0.1:1\r\n\r\n";
  CHECK(build(0, http, "10.0.0.1", 1, NULL, &out, &len) == 0);
  CHECK_BYTES(out, len, v4, strlen(v4));
  const char* injected[] = {"h\r\nX-Injected: 1", "h\n", "a b", "h\t", "h\x7f"};
  for (size_t i = 0; i < sizeof injected / sizeof *injected; i++)
    REFUSED(0, kHttpClient, injected[i], "HTTP CONNECT host must not contain control characters or blanks");
  REFUSED(1, kHttpClient, "h", "HTTP CONNECT 协议不支持 UDP 转发");

  /* protocols that refuse */
  static const char anytls[] =
      "{\"tag\":\"a\",\"server_addr\":\"127.0.0.1\",\"server_port\":443,\"protocol\":\"anytls\",\"password\":\"p\"}";
  static const char zephel[] =
      "{\"tag\":\"z\",\"server_addr\":\"127.0.0.1\",\"server_port\":443,\"protocol\":\"zephel\","
      "\"zephel_psk\":\"000102030405060708090a0b0c0d0e0f000102030405060708090a0b0c0d0e0f\"}";
  REFUSED(0, anytls, "h",
          "AnyTLS uses multiplexed streams and cannot emit standalone build_connect bytes; use "
          "ProxyConnector::connect_stream(), local proxy, or TUN instead");
  REFUSED(1, anytls, "h",
          "AnyTLS uses multiplexed UDP-over-stream sessions and cannot emit standalone build_udp bytes; use "
          "ProxyConnector::relay_udp(), local proxy, or TUN instead");
  REFUSED(0, zephel, "h",
          "Zephel uses multiplexed streams and cannot emit standalone build_connect bytes; use "
          "ProxyConnector::connect_stream() instead");
  REFUSED(1, zephel, "h", "Zephel UDP should use send_datagram via the SDK Zephel client");

  /* VMess: a connect payload is refused by the encoder; a UDP request with
   * an empty payload is the header alone, a payload adds one frame
   * (2-byte length, payload, 16-byte tag) */
  char vmess[256];
  snprintf(vmess, sizeof vmess,
           "{\"tag\":\"v\",\"server_addr\":\"127.0.0.1\",\"server_port\":1,\"protocol\":\"vmess\",\"uuid\":\"%s\","
           "\"cipher\":\"aes-128-gcm\"}",
           kUuid);
  QuorbClient* vm = create(vmess);
  CHECK(build(0, vm, "example.org", 443, "payload", &out, &len) == -1);
  CHECK_PREFIX(quorb_last_error(), "protocol error: protocol error: ");
  /* the sealed header for example.org: 115 bytes plus 0 to 15 of padding */
  CHECK(build(0, vm, "example.org", 443, NULL, &out, &len) == 0);
  CHECK(len >= 115 && len <= 130);
  quorb_free_bytes(out, len);
  CHECK(build(1, vm, "example.org", 443, NULL, &out, &len) == 0);
  CHECK(len >= 115 && len <= 130);
  quorb_free_bytes(out, len);
  CHECK(build(1, vm, "example.org", 443, "0123456789", &out, &len) == 0);
  CHECK(len >= 115 + 2 + 10 + 16 && len <= 130 + 2 + 10 + 16);
  quorb_free_bytes(out, len);
  /* with a transport: the same request behind the transport's preamble */
  char vmess_ws[320];
  snprintf(vmess_ws, sizeof vmess_ws,
           "{\"tag\":\"v\",\"server_addr\":\"127.0.0.1\",\"server_port\":1,\"protocol\":\"vmess\",\"uuid\":\"%s\","
           "\"cipher\":\"aes-128-gcm\",\"transport\":\"ws\",\"path\":\"/p\",\"host\":\"w.example\"}",
           kUuid);
  QuorbClient* vw = create(vmess_ws);
  CHECK(build(0, vw, "example.org", 443, NULL, &out, &len) == 0);
  CHECK(len > 130 && memcmp(out, "GET /p HTTP/1.1\r\n", 17) == 0);
  quorb_free_bytes(out, len);
  quorb_client_destroy(vw);
  quorb_client_destroy(vm);
  quorb_client_destroy(s5);
  quorb_client_destroy(http);
}

/* ---- e2e through the rig ---- */

static QuorbClient* g_client;
static int g_tun_fd = -1;
static _Atomic int g_stop_pump; /* the pump threads read these */
static _Atomic unsigned long g_fed, g_polled;

static void nap_ns(long ns) {
  struct timespec t = {0, ns};
  nanosleep(&t, NULL);
}

/* ---- vnet frames (IFF_VNET_HDR) ---- */

enum { VNET_HDR = 10, VNET_NEEDS_CSUM = 1, GSO_TCPV4 = 1, GSO_TCPV6 = 4 };
static int g_vnet;
static _Atomic unsigned long g_super_in, g_super_out;

static uint32_t sum16(const uint8_t* p, size_t n, uint32_t s) {
  for (; n > 1; p += 2, n -= 2) s += (uint32_t)(p[0] << 8 | p[1]);
  if (n) s += (uint32_t)(p[0] << 8);
  return s;
}

static uint16_t fold16(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return (uint16_t)s;
}

static void put16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}

static uint16_t get16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
static uint32_t get32(const uint8_t* p) { return (uint32_t)get16(p) << 16 | get16(p + 2); }

/* The packet of a frame, its checksum completed when the kernel left it
 * partial (the field holds the pseudo-header sum); NULL when unusable. */
static uint8_t* vnet_packet(uint8_t* frame, size_t n, size_t* len) {
  if (n < VNET_HDR) return NULL;
  uint8_t* p = frame + VNET_HDR;
  *len = n - VNET_HDR;
  const int gso = frame[1] & 0x7f;
  if (gso != 0 && gso != GSO_TCPV4 && gso != GSO_TCPV6) return NULL;
  if (gso) g_super_in++;
  if (frame[0] & VNET_NEEDS_CSUM) {
    const size_t start = (size_t)(frame[6] | frame[7] << 8), at = start + (size_t)(frame[8] | frame[9] << 8);
    if (at + 2 > *len) return NULL;
    uint16_t c = (uint16_t)~fold16(sum16(p + start, *len - start, 0));
    put16(p + at, c ? c : 0xffff);
  }
  return p;
}

/* Runs of one flow's TCP segments joined into one super-packet: same
 * addresses, ports, ACK and window, in order, every segment as long as the
 * first but the last, PSH last; IPv4 without options. */
static struct {
  uint8_t frame[VNET_HDR + 65536];
  size_t len; /* bytes of frame used; 0: no run */
  size_t ip, tcp, gso, last;
  int segs, open;
  uint32_t next_seq;
} g_run;

static int tcp_segment(const uint8_t* p, size_t n, size_t* ip, size_t* tcp) {
  if (n < 40) return 0;
  if ((p[0] >> 4) == 4) {
    if (p[0] != 0x45 || p[9] != 6 || get16(p + 2) != n || (get16(p + 6) & 0x3fff)) return 0;
    *ip = 20;
  } else if ((p[0] >> 4) == 6) {
    if (n < 60 || p[6] != 6 || 40u + get16(p + 4) != n) return 0;
    *ip = 40;
  } else {
    return 0;
  }
  *tcp = (size_t)(p[*ip + 12] >> 4) * 4;
  return *tcp >= 20 && *ip + *tcp <= n;
}

static void write_run(void) {
  if (!g_run.len) return;
  uint8_t* f = g_run.frame;
  uint8_t* p = f + VNET_HDR;
  memset(f, 0, VNET_HDR);
  if (g_run.segs > 1) {
    const size_t ip = g_run.ip, tcp_len = g_run.len - VNET_HDR - ip;
    uint32_t pseudo;
    if (ip == 20) {
      put16(p + 2, (uint16_t)(g_run.len - VNET_HDR));
      put16(p + 10, 0);
      put16(p + 10, (uint16_t)~fold16(sum16(p, 20, 0)));
      pseudo = sum16(p + 12, 8, 6 + (uint32_t)tcp_len);
    } else {
      put16(p + 4, (uint16_t)tcp_len);
      pseudo = sum16(p + 8, 32, 6 + (uint32_t)tcp_len);
    }
    put16(p + ip + 16, fold16(pseudo)); /* partial: the kernel adds the rest if it needs it */
    const size_t hdr = ip + g_run.tcp;
    f[0] = VNET_NEEDS_CSUM;
    f[1] = ip == 20 ? GSO_TCPV4 : GSO_TCPV6;
    f[2] = (uint8_t)hdr, f[3] = (uint8_t)(hdr >> 8);
    f[4] = (uint8_t)g_run.gso, f[5] = (uint8_t)(g_run.gso >> 8);
    f[6] = (uint8_t)ip, f[7] = 0;
    f[8] = 16, f[9] = 0;
    g_super_out++;
  }
  if (write(g_tun_fd, f, g_run.len) == (ssize_t)g_run.len) g_polled++;
  g_run.len = 0;
}

/* Joins the packet to the open run or writes what was open and starts over. */
static void write_vnet(const uint8_t* p, size_t n) {
  size_t ip = 0, tcp = 0;
  const int seg = tcp_segment(p, n, &ip, &tcp);
  const uint8_t flags = seg ? p[ip + 13] : 0;
  const size_t payload = seg ? n - ip - tcp : 0;
  const int data = seg && payload > 0 && (flags & ~0x08) == 0x10; /* ACK, maybe PSH */
  if (g_run.len && data && g_run.open && ip == g_run.ip && tcp == g_run.tcp) {
    const uint8_t* r = g_run.frame + VNET_HDR;
    const size_t addrs = ip == 20 ? 12 : 8, alen = ip == 20 ? 8 : 32;
    if (!memcmp(r + addrs, p + addrs, alen) && !memcmp(r + ip, p + ip, 4) && get32(p + ip + 4) == g_run.next_seq &&
        !memcmp(r + ip + 8, p + ip + 8, 4) && !memcmp(r + ip + 14, p + ip + 14, 2) &&
        !memcmp(r + ip + 20, p + ip + 20, tcp - 20) && g_run.last == g_run.gso && payload <= g_run.gso &&
        g_run.len - VNET_HDR + payload <= 65535) {
      memcpy(g_run.frame + g_run.len, p + ip + tcp, payload);
      g_run.len += payload;
      g_run.segs++;
      g_run.last = payload;
      g_run.next_seq += (uint32_t)payload;
      if (flags & 0x08) {
        g_run.frame[VNET_HDR + ip + 13] |= 0x08;
        g_run.open = 0;
      }
      return;
    }
  }
  write_run();
  memcpy(g_run.frame + VNET_HDR, p, n);
  g_run.len = VNET_HDR + n;
  g_run.segs = 1;
  g_run.open = data && !(flags & 0x08);
  g_run.ip = ip, g_run.tcp = tcp, g_run.gso = g_run.last = payload;
  g_run.next_seq = data ? get32(p + ip + 4) + (uint32_t)payload : 0;
  if (!g_run.open) write_run();
}

static void find_vnet(void) {
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  g_vnet = ioctl(g_tun_fd, TUNGETIFF, &ifr) == 0 && (ifr.ifr_flags & IFF_VNET_HDR);
}

/* Reads every packet waiting (poll only once the descriptor is empty); a
 * full feed queue is tried again after a short wait, as an app would. */
static void* pump_in(void* arg) {
  (void)arg;
  static uint8_t frame[VNET_HDR + 65536];
  fcntl(g_tun_fd, F_SETFL, fcntl(g_tun_fd, F_GETFL) | O_NONBLOCK);
  while (!g_stop_pump) {
    ssize_t got = read(g_tun_fd, frame, sizeof frame);
    if (got <= 0) {
      struct pollfd p = {g_tun_fd, POLLIN, 0};
      poll(&p, 1, 50);
      continue;
    }
    size_t n = (size_t)got;
    uint8_t* packet = g_vnet ? vnet_packet(frame, n, &n) : frame;
    if (!packet) continue;
    int r = quorb_tun_feed_packet(g_client, packet, n);
    for (int tries = 0; r == -2 && tries < 100 && !g_stop_pump; tries++) {
      nap_ns(20000);
      r = quorb_tun_feed_packet(g_client, packet, n);
    }
    if (r == 0) g_fed++;
  }
  return NULL;
}

/* Writes what the engine answers. The exports have no wait: an empty poll
 * yields a few times, then sleeps 10 us doubling up to 200 us while the
 * queue stays empty; a packet starts over. */
static void* pump_out(void* arg) {
  (void)arg;
  uint8_t packet[65536];
  int empty = 0;
  prctl(PR_SET_TIMERSLACK, 1000UL);
  while (!g_stop_pump) {
    size_t n = 0;
    if (quorb_tun_poll_response(g_client, packet, sizeof packet, &n) == 0) {
      if (g_vnet) {
        write_vnet(packet, n);
      } else if (write(g_tun_fd, packet, n) == (ssize_t)n) {
        g_polled++;
      }
      empty = 0;
      continue;
    }
    if (g_vnet) write_run(); /* the queue is empty: the run goes now */
    if (empty < 16) {
      sched_yield();
    } else {
      int shift = empty - 16 < 5 ? empty - 16 : 5;
      long ns = 10000L << shift;
      nap_ns(ns < 200000 ? ns : 200000);
    }
    if (empty < 64) empty++;
  }
  return NULL;
}

/* Connections ss-server has opened so far (its verbose log). */
static int ss_connections(const char* log) {
  char cmd[600];
  snprintf(cmd, sizeof cmd, "grep -c 'connect to' %s", log);
  int status = 0;
  return atoi(run_line(cmd, &status));
}

static void curl_sha(const char* in_ns, const char* url, const char* sha) {
  char cmd[1024];
  snprintf(cmd, sizeof cmd, "%s curl -sS -g --max-time 60 %s | sha256sum | cut -d' ' -f1", in_ns, url);
  int status = -1;
  const char* got = run_line(cmd, &status);
  CHECK(status == 0);
  CHECK_STR(got, sha);
}

static void* slow_download(void* arg) {
  int status = 0;
  run_line((const char*)arg, &status);
  return (void*)(intptr_t)status;
}

static void e2e(char** argv) {
  char* config = read_text_file(argv[0]);
  g_tun_fd = atoi(argv[1]);
  fcntl(g_tun_fd, F_SETFD, FD_CLOEXEC); /* not for curl */
  find_vnet();
  const char* in_ns = argv[2];
  const char* url = argv[3];
  const char* sha = argv[4];
  const char* slow_url = argv[5];
  const char* ss_log = argv[6];
  g_client = create(config);
  free(config);

  CHECK(quorb_tun_start(g_client, "{\"mtu\":1500,\"connect_timeout_secs\":5}") == 0);
  pthread_t in, out;
  pthread_create(&in, NULL, pump_in, NULL);
  pthread_create(&out, NULL, pump_out, NULL);

  fprintf(stderr, "phase: through the node\n");
  /* global: through the node */
  curl_sha(in_ns, url, sha);
  int through_node = ss_connections(ss_log);
  CHECK(through_node >= 1);
  CHECK(g_fed > 100 && g_polled > 100);

  fprintf(stderr, "phase: direct\n");
  /* direct: the mode reaches the running engine; the node sees nothing new */
  CHECK(quorb_client_set_proxy_mode(g_client, "direct") == 0);
  curl_sha(in_ns, url, sha);
  CHECK(ss_connections(ss_log) == through_node);
  /* a rule set that rejects the origin reaches it too */
  CHECK(quorb_client_set_proxy_mode(g_client, "rule") == 0);
  CHECK(quorb_client_apply_rule_set_json(
            g_client,
            "{\"id\":\"block\",\"rules\":[{\"id\":\"r\",\"matcher\":{\"IpCidr\":\"198.19.1.0/24\"},"
            "\"action\":\"Reject\",\"enabled\":true}]}") == 0);
  {
    char cmd[1024];
    snprintf(cmd, sizeof cmd, "%s curl -sS -g --max-time 10 -o /dev/null %s", in_ns, url);
    int status = 0;
    run_line(cmd, &status);
    CHECK(status != 0);
  }
  CHECK(quorb_client_apply_rule_set_json(g_client, "{\"id\":\"block\",\"rules\":[]}") == 0);
  CHECK(quorb_client_set_proxy_mode(g_client, "global") == 0);
  CHECK(ss_connections(ss_log) == through_node);

  fprintf(stderr, "phase: stop during a download\n");
  /* stop during a download ends it */
  char slow[1024];
  snprintf(slow, sizeof slow, "%s curl -sS -g --max-time 60 --speed-time 2 --speed-limit 1000 --limit-rate 1M -o /dev/null %s", in_ns, slow_url);
  pthread_t t;
  pthread_create(&t, NULL, slow_download, slow);
  for (int i = 0; i < 2000 && ss_connections(ss_log) == through_node; i++) sleep_ms(5);
  unsigned long polled = g_polled;
  for (int i = 0; i < 2000 && g_polled < polled + 200; i++) sleep_ms(5);
  CHECK(quorb_tun_stop(g_client) == 0);
  void* rc = NULL;
  pthread_join(t, &rc);
  CHECK((intptr_t)rc != 0); /* the download broke */
  CHECK(quorb_tun_is_running(g_client) == 0);

  fprintf(stderr, "phase: destroy while running\n");
  /* destroy with a running engine and an open relay: no descriptor left */
  g_stop_pump = 1;
  pthread_join(in, NULL);
  pthread_join(out, NULL);
  /* An engine and its relays run on the worker it starts on; starts take
   * the runtime's workers in turn, so two make sure every worker's own
   * descriptors (its reactor) exist before the count. */
  for (int i = 0; i < 2; i++) {
    CHECK(quorb_tun_start(g_client, NULL) == 0);
    CHECK(quorb_tun_stop(g_client) == 0);
  }
  int before = count_fds();
  CHECK(quorb_tun_start(g_client, NULL) == 0);
  g_stop_pump = 0;
  pthread_create(&in, NULL, pump_in, NULL);
  pthread_create(&out, NULL, pump_out, NULL);
  curl_sha(in_ns, url, sha);
  pthread_create(&t, NULL, slow_download, slow);
  polled = g_polled;
  for (int i = 0; i < 2000 && g_polled < polled + 200; i++) sleep_ms(5);
  g_stop_pump = 1;
  pthread_join(in, NULL);
  pthread_join(out, NULL);
  quorb_client_destroy(g_client);
  pthread_join(t, &rc); /* the download stalls and ends; its pipe closes */
  CHECK((intptr_t)rc != 0);
  int after = count_fds();
  for (int i = 0; i < 500 && after != before; i++) {
    sleep_ms(10);
    after = count_fds();
  }
  if (after != before) {
    fprintf(stderr, "descriptors: %d before the start, %d after destroy\n", before, after);
    failures++;
  }
}

/* Benchmark helper: iperf3 (IN_NS prefix, to HOST:PORT for SECONDS) up and
 * down through the engine started with TUN_CONFIG; prints per direction
 * "up|down <bits per second> <bytes> <CPU seconds> <context switches>" (of
 * this process, all its threads). */
static double json_after(const char* text, const char* from, const char* key) {
  const char* at = text ? strstr(text, from) : NULL;
  at = at ? strstr(at, key) : NULL;
  return at ? atof(at + strlen(key)) : 0;
}

static double cpu_seconds(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (double)u.ru_utime.tv_sec + (double)u.ru_stime.tv_sec +
         ((double)u.ru_utime.tv_usec + (double)u.ru_stime.tv_usec) / 1e6;
}

static long context_switches(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

static void iperf_through(char** argv) {
  char* config = read_text_file(argv[0]);
  g_tun_fd = atoi(argv[1]);
  fcntl(g_tun_fd, F_SETFD, FD_CLOEXEC);
  find_vnet();
  g_client = create(config);
  free(config);
  if (quorb_tun_start(g_client, argv[2]) != 0) {
    fprintf(stderr, "start: %s\n", quorb_last_error());
    exit(1);
  }
  pthread_t in, out;
  pthread_create(&in, NULL, pump_in, NULL);
  pthread_create(&out, NULL, pump_out, NULL);
  for (int reverse = 0; reverse < 2; reverse++) {
    char cmd[1024];
    snprintf(cmd, sizeof cmd, "%s iperf3 -c %s -p %s -t %s -J %s", argv[3], argv[4], argv[5], argv[6],
             reverse ? "-R" : "");
    const double cpu0 = cpu_seconds();
    const long switches0 = context_switches();
    FILE* f = popen(cmd, "r");
    static char json[1 << 20];
    size_t n = f ? fread(json, 1, sizeof json - 1, f) : 0;
    json[n] = 0;
    if (f) pclose(f);
    printf("%s %.0f %.0f %.3f %ld\n", reverse ? "down" : "up",
           json_after(json, "\"sum_received\"", "\"bits_per_second\":"), json_after(json, "\"sum_received\"", "\"bytes\":"),
           cpu_seconds() - cpu0, context_switches() - switches0);
  }
  g_stop_pump = 1;
  pthread_join(in, NULL);
  pthread_join(out, NULL);
  quorb_client_destroy(g_client);
}

/* The pump on an offloading TUN: a download checked by its hash. */
static void offload_through(char** argv) {
  char* config = read_text_file(argv[0]);
  g_tun_fd = atoi(argv[1]);
  fcntl(g_tun_fd, F_SETFD, FD_CLOEXEC);
  find_vnet();
  CHECK(g_vnet);
  g_client = create(config);
  free(config);
  CHECK(quorb_tun_start(g_client, "{\"mtu\":1500}") == 0);
  pthread_t in, out;
  pthread_create(&in, NULL, pump_in, NULL);
  pthread_create(&out, NULL, pump_out, NULL);
  curl_sha(argv[2], argv[3], argv[4]);
  g_stop_pump = 1;
  pthread_join(in, NULL);
  pthread_join(out, NULL);
  /* A download: the kernel's packets come with partial checksums (the
   * request could not pass otherwise), the engine's go out coalesced. */
  CHECK(g_super_out > 0);
  quorb_client_destroy(g_client);
}

/* ---- encoders against real peers ---- */

static int tcp_connect(const char* host, int port) {
  struct sockaddr_in6 a6;
  struct sockaddr_in a4;
  int v6 = strchr(host, ':') != NULL;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int ok;
  if (v6) {
    memset(&a6, 0, sizeof a6);
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons((uint16_t)port);
    inet_pton(AF_INET6, host, &a6.sin6_addr);
    ok = connect(fd, (struct sockaddr*)&a6, sizeof a6);
  } else {
    memset(&a4, 0, sizeof a4);
    a4.sin_family = AF_INET;
    a4.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, host, &a4.sin_addr);
    ok = connect(fd, (struct sockaddr*)&a4, sizeof a4);
  }
  if (ok != 0) {
    perror("connect");
    close(fd);
    return -1;
  }
  struct timeval tv = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

static void send_all(int fd, const void* data, size_t n) {
  const char* p = data;
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) {
      failures++;
      return;
    }
    p += w;
    n -= (size_t)w;
  }
}

/* Reads until the peer closes or the text holds `until` (NUL-terminated). */
static size_t read_until(int fd, char* buf, size_t cap, const char* until) {
  size_t n = 0;
  while (n + 1 < cap) {
    ssize_t r = read(fd, buf + n, cap - 1 - n);
    if (r <= 0) break;
    n += (size_t)r;
    buf[n] = 0;
    if (until && memmem(buf, n, until, strlen(until))) break;
  }
  buf[n] = 0;
  return n;
}

static char* client_config(const char* protocol, int port, const char* extra) {
  char* s = malloc(1024);
  snprintf(s, 1024, "{\"tag\":\"%s\",\"server_addr\":\"127.0.0.1\",\"server_port\":%d,\"protocol\":\"%s\"%s}", protocol,
           port, protocol, extra);
  return s;
}

static const char kGet[] = "GET / HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n";

/* Builds a connect for protocol to host:origin with payload, writes it to the
 * node, and returns the connected socket. */
static int open_through(const char* protocol, int node_port, const char* extra, const char* host, int origin,
                        const char* payload) {
  char* config = client_config(protocol, node_port, extra);
  QuorbClient* c = create(config);
  free(config);
  uint8_t* out = NULL;
  size_t len = 0;
  int r = build(0, c, host, (uint16_t)origin, payload, &out, &len);
  quorb_client_destroy(c);
  if (r != 0) {
    fprintf(stderr, "%s build: %s\n", protocol, quorb_last_error());
    failures++;
    return -1;
  }
  int fd = tcp_connect("127.0.0.1", node_port);
  if (fd >= 0) send_all(fd, out, len);
  quorb_free_bytes(out, len);
  return fd;
}

static void expect_hello(const char* what, int fd, size_t skip) {
  char buf[4096];
  size_t n = read_until(fd, buf, sizeof buf, "hello");
  if (n < skip || !strstr(buf + skip, "HTTP/1.1 200") || !strstr(buf + skip, "hello")) {
    fprintf(stderr, "%s: answer \"%s\"\n", what, n >= skip ? buf + skip : "");
    failures++;
  }
  close(fd);
}

static void encoders(char** argv) {
  int origin = atoi(argv[0]), ss = atoi(argv[1]), trojan = atoi(argv[2]), vless = atoi(argv[3]);
  int dante = atoi(argv[4]), tinyproxy = atoi(argv[5]), udp_origin = atoi(argv[6]), ss_udp = atoi(argv[7]);
  char extra[256];

  /* Shadowsocks: the request with the first data; the origin records it */
  int fd = open_through("ss", ss, ",\"cipher\":\"aes-128-gcm\",\"password\":\"quorb-test-password\"", "127.0.0.1",
                        origin, "GET /?via=shadowsocks HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n");
  if (fd >= 0) {
    char buf[256];
    CHECK(read_until(fd, buf, sizeof buf, NULL) > 32); /* an encrypted answer */
    close(fd);
  }

  /* Trojan (v2ray, plain TCP): the answer comes back as it is */
  fd = open_through("trojan", trojan, ",\"password\":\"quorb-test-password\"", "127.0.0.1", origin, kGet);
  if (fd >= 0) expect_hello("trojan", fd, 0);

  /* VLESS (v2ray, plain TCP): a 2-byte response header, then the answer */
  snprintf(extra, sizeof extra, ",\"uuid\":\"%s\"", kUuid);
  fd = open_through("vless", vless, extra, "127.0.0.1", origin, kGet);
  if (fd >= 0) expect_hello("vless", fd, 2);

  /* SOCKS5 (dante): method reply, connect reply, then the tunnel */
  fd = open_through("socks5", dante, "", "127.0.0.1", origin, NULL);
  if (fd >= 0) {
    uint8_t reply[12];
    size_t got = 0;
    while (got < sizeof reply) {
      ssize_t r = read(fd, reply + got, sizeof reply - got);
      if (r <= 0) break;
      got += (size_t)r;
    }
    CHECK(got == 12 && reply[0] == 5 && reply[1] == 0 && reply[2] == 5 && reply[3] == 0);
    send_all(fd, kGet, strlen(kGet));
    expect_hello("socks5", fd, 0);
  }

  /* HTTP CONNECT (tinyproxy), to a name and to an IPv6 literal */
  const char* targets[] = {"127.0.0.1", "::1"};
  for (int i = 0; i < 2; i++) {
    fd = open_through("http", tinyproxy, "", targets[i], origin, NULL);
    if (fd < 0) continue;
    char head[1024];
    read_until(fd, head, sizeof head, "\r\n\r\n");
    if (strncmp(head, "HTTP/1.", 7) != 0 || strncmp(head + 9, "200", 3) != 0) {
      fprintf(stderr, "CONNECT %s: \"%s\"\n", targets[i], head);
      failures++;
      close(fd);
      continue;
    }
    send_all(fd, kGet, strlen(kGet));
    expect_hello(targets[i], fd, 0);
  }

  /* A Shadowsocks datagram through ss-server -u; the UDP origin answers */
  char* config = client_config("ss", ss_udp, ",\"cipher\":\"aes-128-gcm\",\"password\":\"quorb-test-password\"");
  QuorbClient* c = create(config);
  free(config);
  uint8_t* out = NULL;
  size_t len = 0;
  CHECK(build(1, c, "127.0.0.1", (uint16_t)udp_origin, "quorb-datagram", &out, &len) == 0);
  quorb_client_destroy(c);
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons((uint16_t)ss_udp);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  struct timeval tv = {10, 0};
  setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  CHECK(sendto(u, out, len, 0, (struct sockaddr*)&to, sizeof to) == (ssize_t)len);
  quorb_free_bytes(out, len);
  char answer[2048];
  /* salt 16 + address 7 + payload 14 + tag 16 */
  CHECK(recv(u, answer, sizeof answer, 0) == 16 + 7 + 14 + 16);
  close(u);
}

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "tables") == 0) {
    tun_tables();
    tun_from_callback();
    encoder_tables();
  } else if (argc >= 9 && strcmp(argv[1], "e2e") == 0) {
    e2e(argv + 2);
  } else if (argc >= 9 && strcmp(argv[1], "iperf") == 0) {
    iperf_through(argv + 2);
  } else if (argc >= 7 && strcmp(argv[1], "offload") == 0) {
    offload_through(argv + 2);
  } else if (argc >= 10 && strcmp(argv[1], "encoders") == 0) {
    encoders(argv + 2);
  } else {
    fprintf(stderr, "usage: see the head of client_tun_api_test.c\n");
    return 2;
  }
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}
