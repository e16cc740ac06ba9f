/* The mobile service exports from C, on the public header and libquorb.so
 * alone. Modes:
 *   basic GOOD ARRAY NONODES UNKNOWN TROJAN   (built configurations in files)
 *   bad input, NULL handles, the NULL-handle envelope byte for byte, a fresh
 *   service's answers, feed and poll without a packet runtime. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "c_check.h"
#include "quorb/quorb.h"

static char* read_file(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) {
    fprintf(stderr, "cannot open %s\n", path);
    exit(2);
  }
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  char* text = malloc((size_t)n + 1);
  if (fread(text, 1, (size_t)n, f) != (size_t)n) exit(2);
  text[n] = 0;
  fclose(f);
  return text;
}

/* Checks an answer text and frees it. */
static void check_answer(const char* file, int line, char* got, const char* want) {
  check_str(file, line, "answer", got, want);
  quorb_free_string(got);
}
#define CHECK_ANSWER(got, want) check_answer(__FILE__, __LINE__, (got), (want))

static int contains(const char* text, const char* part) { return text && strstr(text, part) != NULL; }

static void create_fails(const char* file, int line, const char* config, const char* prefix) {
  QuorbMobileService* s = quorb_mobile_service_create(config);
  if (s) {
    fprintf(stderr, "%s:%d: create succeeded\n", file, line);
    failures++;
    quorb_mobile_service_destroy(s);
    return;
  }
  check_prefix(file, line, "quorb_last_error()", quorb_last_error(), prefix);
}
#define CREATE_FAILS(config, prefix) create_fails(__FILE__, __LINE__, (config), (prefix))

static const char* kNullEnvelope =
    "{\"data\":null,\"error\":{\"code\":\"ffi.invalid_argument\",\"details\":{},\"message\":\"mobile service "
    "handle is null\",\"retryable\":false,\"severity\":\"error\",\"source\":\"mobile.cabi\",\"user_action\":null},"
    "\"ok\":false}";

static void basic(char** argv) {
  /* create: bad arguments and documents */
  CREATE_FAILS(NULL, "built_config_json is null or invalid UTF-8");
  CREATE_FAILS("\xff\xfe", "built_config_json is null or invalid UTF-8");
  CREATE_FAILS("{", "invalid mobile built config JSON: ");
  CREATE_FAILS("[]", "invalid mobile built config JSON: ");
  char* array = read_file(argv[1]);
  char* nonodes = read_file(argv[2]);
  char* unknown = read_file(argv[3]);
  char* trojan = read_file(argv[4]);
  CREATE_FAILS(array, "invalid runtime nodes: ");
  CREATE_FAILS(nonodes, "invalid runtime nodes: ");
  CREATE_FAILS(unknown, "built selected outbound does not match any runtime node");
  CREATE_FAILS(trojan, "protocol 'Trojan' is not supported by mobile service MVP");

  /* every export with a NULL handle */
  size_t out_len = 5;
  uint8_t buf[64];
  CHECK(quorb_mobile_service_start(NULL) == -1);
  CHECK_STR(quorb_last_error(), "mobile service handle is null");
  CHECK(quorb_mobile_service_stop(NULL) == -1);
  CHECK_STR(quorb_last_error(), "mobile service handle is null");
  CHECK(quorb_mobile_service_start_macos_utun_fd(NULL, 0) == -1);
  CHECK_STR(quorb_last_error(), "mobile service handle is null or fd is invalid");
  CHECK(quorb_mobile_service_start_android_tun_fd(NULL, 0) == -1);
  CHECK(quorb_mobile_service_start_linux_tun_fd(NULL, 0) == -1);
  CHECK(quorb_mobile_service_feed_packet(NULL, buf, 1) == -1);
  CHECK_STR(quorb_last_error(), "mobile service handle or packet data is null");
  CHECK(quorb_mobile_service_poll_packet(NULL, buf, sizeof buf, &out_len) == -1);
  CHECK_STR(quorb_last_error(), "mobile service handle, buffer, or out_len is null");
  CHECK_ANSWER(quorb_mobile_service_status_json(NULL), kNullEnvelope);
  CHECK_STR(quorb_last_error(), "mobile service handle is null");
  CHECK_ANSWER(quorb_mobile_service_local_proxy_status_json(NULL), kNullEnvelope);
  CHECK_ANSWER(quorb_mobile_service_packet_runtime_status_json(NULL), kNullEnvelope);
  CHECK_ANSWER(quorb_mobile_service_stats_json(NULL), kNullEnvelope);
  CHECK_ANSWER(quorb_mobile_service_events_json(NULL), kNullEnvelope);
  CHECK_ANSWER(quorb_mobile_service_logs_json(NULL), kNullEnvelope);
  quorb_mobile_service_destroy(NULL); /* leaves the last error alone */
  CHECK_STR(quorb_last_error(), "mobile service handle is null");

  /* a fresh service */
  char* good = read_file(argv[0]);
  QuorbMobileService* s = quorb_mobile_service_create(good);
  CHECK(s != NULL);
  if (!s) {
    fprintf(stderr, "create: %s\n", quorb_last_error());
    return;
  }
  CHECK(quorb_last_error() == NULL);
  CHECK_ANSWER(quorb_mobile_service_status_json(s), "{\"data\":\"created\",\"error\":null,\"ok\":true}");
  CHECK_ANSWER(quorb_mobile_service_events_json(s), "{\"data\":[],\"error\":null,\"ok\":true}");
  CHECK_ANSWER(quorb_mobile_service_local_proxy_status_json(s),
               "{\"data\":{\"listen_addr\":null,\"port\":null,\"running\":false},\"error\":null,\"ok\":true}");
  char* logs = quorb_mobile_service_logs_json(s);
  CHECK(contains(logs, "\"fields\":{},\"level\":\"info\",\"message\":\"mobile service created\",\"sequence\":1,"));
  quorb_free_string(logs);
  char* packet = quorb_mobile_service_packet_runtime_status_json(s);
  CHECK(contains(packet, "\"io_mode\":\"stopped\""));
  CHECK(contains(packet, "\"running\":false"));
  CHECK(contains(packet, "\"packet_queue_capacity\":0"));
  CHECK(contains(packet, "\"last_outbound_switch_reason\":null"));
  quorb_free_string(packet);
  char* stats = quorb_mobile_service_stats_json(s);
  CHECK(contains(stats, "\"mobile_adaptive_action\":\"normal\""));
  CHECK(contains(stats, "\"selected_outbound\":\"ss\""));
  CHECK(contains(stats, "\"protocol\":\"shadowsocks\""));
  CHECK(contains(stats, "\"tags\":{"));
  CHECK(!contains(stats, "mobile.local_proxy."));
  quorb_free_string(stats);

  /* packets without a packet runtime, bad lengths and buffers */
  CHECK(quorb_mobile_service_feed_packet(s, buf, 0) == -1);
  CHECK(quorb_mobile_service_feed_packet(s, NULL, 20) == -1);
  memset(buf, 0x45, 20);
  CHECK(quorb_mobile_service_feed_packet(s, buf, 20) == -2);
  CHECK_STR(quorb_last_error(), "mobile packet runtime is not running");
  CHECK(quorb_mobile_service_poll_packet(s, NULL, 10, &out_len) == -1);
  CHECK(quorb_mobile_service_poll_packet(s, buf, sizeof buf, NULL) == -1);
  CHECK(quorb_mobile_service_poll_packet(s, buf, sizeof buf, &out_len) == -3);
  CHECK_STR(quorb_last_error(), "mobile packet runtime is not running");

  /* descriptor starts */
  CHECK(quorb_mobile_service_start_macos_utun_fd(s, -1) == -1);
  CHECK(quorb_mobile_service_start_android_tun_fd(s, -1) == -1);
  CHECK(quorb_mobile_service_start_linux_tun_fd(s, -1) == -1);
  CHECK(quorb_mobile_service_start_android_tun_fd(s, 0) == -4);
  CHECK_STR(quorb_last_error(), "Android TUN fd startup is only supported on Android");
  CHECK(quorb_mobile_service_start_linux_tun_fd(s, 0) == -4);
  CHECK_STR(quorb_last_error(), "Linux TUN fd startup is only supported on Linux");

  /* stop when fresh */
  CHECK(quorb_mobile_service_stop(s) == 0);
  CHECK(quorb_last_error() == NULL);
  CHECK_ANSWER(quorb_mobile_service_status_json(s), "{\"data\":\"stopped\",\"error\":null,\"ok\":true}");
  char* events = quorb_mobile_service_events_json(s);
  CHECK(contains(events, "\"payload\":{\"state\":\"stopping\"}"));
  CHECK(contains(events, "\"payload\":{\"state\":\"stopped\"}"));
  quorb_free_string(events);
  quorb_mobile_service_destroy(s);
  free(good);
  free(array);
  free(nonodes);
  free(unknown);
  free(trojan);
}

int main(int argc, char** argv) {
  if (argc >= 7 && strcmp(argv[1], "basic") == 0) {
    basic(argv + 2);
  } else {
    fprintf(stderr, "usage: mobile_api_test basic GOOD ARRAY NONODES UNKNOWN TROJAN\n");
    return 2;
  }
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}
