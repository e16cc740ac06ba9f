/* The mobile service exports from C, on the public header and libquorb.so
 * alone. Modes:
 *   basic GOOD ARRAY NONODES UNKNOWN TROJAN   (built configurations in files)
 *   bad input, NULL handles, the NULL-handle envelope byte for byte, a fresh
 *   service's answers, feed and poll without a packet runtime.
 *   e2e CONFIG MODE FD CURL SHA [STOP_CURL]
 *   starts the service and runs CURL (a shell command printing the body's
 *   SHA-256) against it; MODE queued: two threads copy packets between the
 *   TUN descriptor FD and feed/poll; windows: the same without a local
 *   proxy; proxy: TUN off, "%PORT%" in CURL becomes the local proxy's port;
 *   descriptor: the macOS descriptor start on FD; linux: the Linux TUN
 *   descriptor start on FD, after a pipe is refused. STOP_CURL, when given, is a
 *   slow download that a stop must break. */
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <unistd.h>
#include <stdlib.h>
#include <string.h>

#include "c_check.h"
#include "quorb/quorb.h"

/* The returned text is released with free, as basic and e2e do, not with quorb_free_string. */
static char* read_file(const char* path) { return read_text_file(path); }

/* Checks an answer text and frees it. */
static void check_answer(const char* file, int line, char* got, const char* want) {
  /* Answers from the library are released with quorb_free_string after the comparison, so
     CHECK_ANSWER must receive a string the library allocated. */
  check_str(file, line, "answer", got, want);
  quorb_free_string(got);
}
#define CHECK_ANSWER(got, want) check_answer(__FILE__, __LINE__, (got), (want))

/* A NULL text counts as not containing, so a NULL answer fails its CHECK instead of reaching
   strstr. */
static int contains(const char* text, const char* part) { return text && strstr(text, part) != NULL; }

/* An unexpected success counts as a failure and the service is destroyed. Otherwise
   quorb_last_error() must begin with prefix. */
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

/* Every status and JSON export answers a NULL handle with exactly this text. The comparison is
   byte for byte, so key order and spacing both matter. */
static const char* kNullEnvelope =
    "{\"data\":null,\"error\":{\"code\":\"ffi.invalid_argument\",\"details\":{},\"message\":\"mobile service "
    "handle is null\",\"retryable\":false,\"severity\":\"error\",\"source\":\"mobile.cabi\",\"user_action\":null},"
    "\"ok\":false}";

/* argv holds GOOD ARRAY NONODES UNKNOWN TROJAN in that order, since main passes argv + 2. */
static void basic(char** argv) {
  /* create: bad arguments and documents */
  CREATE_FAILS(NULL, "built_config_json is null or invalid UTF-8");
  /* These bytes are refused with the same message as NULL: both arrive as an unreadable argument. */
  CREATE_FAILS("\xff\xfe", "built_config_json is null or invalid UTF-8");
  CREATE_FAILS("{", "invalid mobile built config JSON: ");
  /* "[]" parses as JSON but is still refused with the same "invalid mobile built config JSON"
     prefix as the malformed "{". */
  CREATE_FAILS("[]", "invalid mobile built config JSON: ");
  char* array = read_file(argv[1]);
  char* nonodes = read_file(argv[2]);
  char* unknown = read_file(argv[3]);
  char* trojan = read_file(argv[4]);
  /* The driver builds ARRAY with runtime "[]", NONODES with {"other":1}, UNKNOWN with a selected
     outbound "missing", and TROJAN with one Trojan node. */
  CREATE_FAILS(array, "invalid runtime nodes: ");
  CREATE_FAILS(nonodes, "invalid runtime nodes: ");
  CREATE_FAILS(unknown, "built selected outbound does not match any runtime node");
  CREATE_FAILS(trojan, "protocol 'Trojan' is not supported by mobile service MVP");

  /* every export with a NULL handle */
  size_t out_len = 5;
  uint8_t buf[64];
  /* Each export with a NULL handle returns -1 and sets a message naming the arguments it checks. */
  CHECK(quorb_mobile_service_start(NULL) == -1);
  CHECK_STR(quorb_last_error(), "mobile service handle is null");
  CHECK(quorb_mobile_service_stop(NULL) == -1);
  CHECK_STR(quorb_last_error(), "mobile service handle is null");
  CHECK(quorb_mobile_service_start_macos_utun_fd(NULL, 0) == -1);
  /* The descriptor starts share one message that also covers an invalid fd. */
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
  /* Destroying NULL leaves the last error from the previous call unchanged, as the next check
     shows. */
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
  /* A successful create clears the last error to NULL. */
  CHECK(quorb_last_error() == NULL);
  CHECK_ANSWER(quorb_mobile_service_status_json(s), "{\"data\":\"created\",\"error\":null,\"ok\":true}");
  CHECK_ANSWER(quorb_mobile_service_events_json(s), "{\"data\":[],\"error\":null,\"ok\":true}");
  CHECK_ANSWER(quorb_mobile_service_local_proxy_status_json(s),
               "{\"data\":{\"listen_addr\":null,\"port\":null,\"running\":false},\"error\":null,\"ok\":true}");
  char* logs = quorb_mobile_service_logs_json(s);
  /* The creation log entry is the first one, with sequence 1 and empty fields. */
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
  /* A fresh service has no local proxy counters in its stats. */
  CHECK(!contains(stats, "mobile.local_proxy."));
  quorb_free_string(stats);

  /* packets without a packet runtime, bad lengths and buffers */
  CHECK(quorb_mobile_service_feed_packet(s, buf, 0) == -1);
  CHECK(quorb_mobile_service_feed_packet(s, NULL, 20) == -1);
  memset(buf, 0x45, 20);
  CHECK(quorb_mobile_service_feed_packet(s, buf, 20) == -2);
  CHECK_STR(quorb_last_error(), "mobile packet runtime is not running");
  /* A NULL buffer or out_len gives -1. Valid arguments get -3, because no runtime is running. */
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

  /* stop when fresh */
  CHECK(quorb_mobile_service_stop(s) == 0);
  CHECK(quorb_last_error() == NULL);
  CHECK_ANSWER(quorb_mobile_service_status_json(s), "{\"data\":\"stopped\",\"error\":null,\"ok\":true}");
  char* events = quorb_mobile_service_events_json(s);
  CHECK(contains(events, "\"payload\":{\"state\":\"stopping\"}"));
  CHECK(contains(events, "\"payload\":{\"state\":\"stopped\"}"));
  quorb_free_string(events);
  /* The service is destroyed before the file texts are freed; the texts are not used after create. */
  quorb_mobile_service_destroy(s);
  free(good);
  free(array);
  free(nonodes);
  free(unknown);
  free(trojan);
}


/* ---- e2e ---- */

static QuorbMobileService* g_service;
/* Set in e2e before the pump threads start. The test closes it in descriptor mode, where no pump
   runs. */
static int g_tun_fd = -1;
/* The stop flag is set only after the service has stopped, and the counters are read by e2e while
   the pumps run. */
static _Atomic int g_stop_pump; /* the pump threads read these */
static _Atomic unsigned long g_fed, g_polled;

/* The 50 ms poll lets the loop see the stop flag at least every 50 ms. Each read takes one packet
   from the TUN descriptor, and only feeds that return 0 are counted. */
static void* pump_in(void* arg) {
  (void)arg;
  uint8_t packet[65536];
  while (!g_stop_pump) {
    struct pollfd p = {g_tun_fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = read(g_tun_fd, packet, sizeof packet);
    if (n <= 0) continue;
    if (quorb_mobile_service_feed_packet(g_service, packet, (size_t)n) == 0) g_fed++;
  }
  return NULL;
}

/* A packet is counted only when write takes all n bytes. When there is nothing to send, it sleeps
   200 µs before polling again instead of spinning. */
static void* pump_out(void* arg) {
  (void)arg;
  uint8_t packet[65536];
  while (!g_stop_pump) {
    size_t n = 0;
    int r = quorb_mobile_service_poll_packet(g_service, packet, sizeof packet, &n);
    if (r == 0) {
      if (write(g_tun_fd, packet, n) == (ssize_t)n) g_polled++;
    } else {
      sleep_ms(0);
      struct timespec t = {0, 200000};
      nanosleep(&t, NULL);
    }
  }
  return NULL;
}


/* Only the first "%PORT%" is replaced. The 16 extra bytes cover any int's digits, since the
   six-byte marker is removed. The result is malloc'ed for the caller to free, and so is the plain
   copy. */
static char* replace_port(const char* cmd, int port) {
  const char* at = strstr(cmd, "%PORT%");
  char* out = malloc(strlen(cmd) + 16);
  if (!at) {
    strcpy(out, cmd);
    return out;
  }
  sprintf(out, "%.*s%d%s", (int)(at - cmd), cmd, port, at + 6);
  return out;
}

/* The numeric value after "key": in text, or -1. */
static long long json_number(const char* text, const char* key) {
  char pattern[128];
  snprintf(pattern, sizeof pattern, "\"%s\":", key);
  const char* at = text ? strstr(text, pattern) : NULL;
  return at ? atoll(at + strlen(pattern)) : -1;
}

/* Every "sequence" of the events and logs answers: unique. */
static void check_sequences(void) {
  static long long seen[8192];
  int n = 0;
  char* answers[2] = {quorb_mobile_service_events_json(g_service), quorb_mobile_service_logs_json(g_service)};
  for (int a = 0; a < 2; ++a) {
    long long last = 0;
    /* The step of 11 is the length of "\"sequence\":", so the next search starts right after the
       key just read. */
    for (const char* at = answers[a]; at && (at = strstr(at, "\"sequence\":")) != NULL; at += 11) {
      long long v = atoll(at + 11);
      CHECK(v > 0);
      if (v <= last) fprintf(stderr, "note: ring order %lld after %lld\n", v, last);
      last = v;
      for (int i = 0; i < n; ++i)
        if (seen[i] == v) {
          fprintf(stderr, "sequence %lld seen twice\n", v);
          failures++;
        }
      /* Beyond 8192 values, later ones are still checked against those stored but are not stored
         themselves. */
      if (n < 8192) seen[n++] = v;
    }
    quorb_free_string(answers[a]);
  }
  CHECK(n > 4);
}

/* The exit status from run_line becomes the thread's result, so the joiner can tell a broken
   download (nonzero) from a finished one. */
static void* slow_download(void* arg) {
  int status = 0;
  run_line((const char*)arg, &status);
  return (void*)(intptr_t)status;
}

/* argv holds CONFIG MODE FD CURL SHA [STOP_CURL] after main skips two entries, so argc > 5 means
   STOP_CURL was given. */
static void e2e(char** argv, int argc) {
  const char* mode = argv[1];
  g_tun_fd = atoi(argv[2]);
  const char* curl = argv[3];
  const char* sha = argv[4];
  const char* stop_curl = argc > 5 ? argv[5] : NULL;
  /* windows is a queued mode without the local proxy, and linux is also a descriptor mode. */
  int queued = strcmp(mode, "queued") == 0 || strcmp(mode, "windows") == 0;
  int linux_tun = strcmp(mode, "linux") == 0;
  int descriptor = strcmp(mode, "descriptor") == 0 || linux_tun;
  char* config = read_file(argv[0]);
  g_service = quorb_mobile_service_create(config);
  free(config);
  if (!g_service) {
    fprintf(stderr, "create: %s\n", quorb_last_error());
    failures++;
    return;
  }
  /* A pipe is refused with -3 and the ioctl message, and the packet runtime stays stopped. The
     real TUN descriptor then starts in the same service. */
  if (linux_tun) {
    /* Not a TUN device: refused by the engine, nothing left running in its slot. */
    int p[2];
    CHECK(pipe(p) == 0);
    CHECK(quorb_mobile_service_start_linux_tun_fd(g_service, p[0]) == -3);
    CHECK_STR(quorb_last_error(),
              "invalid tun config: descriptor is not a TUN device: Inappropriate ioctl for device (os error 25)");
    close(p[0]);
    close(p[1]);
    char* refused = quorb_mobile_service_packet_runtime_status_json(g_service);
    CHECK(contains(refused, "\"running\":false"));
    quorb_free_string(refused);
    CHECK(quorb_mobile_service_start_linux_tun_fd(g_service, g_tun_fd) == 0);
    CHECK(quorb_last_error() == NULL);
  }
  /* After a descriptor start the status still reads "created". Feed and poll return -2 and -3,
     because the service does its own I/O on the descriptor. */
  if (descriptor) {
    if (!linux_tun) CHECK(quorb_mobile_service_start_macos_utun_fd(g_service, g_tun_fd) == 0);
    close(g_tun_fd); /* the service holds its own duplicates */
    CHECK_ANSWER(quorb_mobile_service_status_json(g_service), "{\"data\":\"created\",\"error\":null,\"ok\":true}");
    uint8_t b[64] = {0x45};
    size_t n = 0;
    CHECK(quorb_mobile_service_feed_packet(g_service, b, 20) == -2);
    CHECK_STR(quorb_last_error(), "mobile packet runtime is using direct fd I/O");
    CHECK(quorb_mobile_service_poll_packet(g_service, b, sizeof b, &n) == -3);
    CHECK_STR(quorb_last_error(), "mobile packet runtime is using direct fd I/O");
  } else {
    /* Without a descriptor, start moves the status to running; the pumps below need it to be
       running before they feed. */
    int r = quorb_mobile_service_start(g_service);
    CHECK(r == 0);
    if (r != 0) fprintf(stderr, "start: %s\n", quorb_last_error());
    CHECK_ANSWER(quorb_mobile_service_status_json(g_service), "{\"data\":\"running\",\"error\":null,\"ok\":true}");
  }
  pthread_t in, out;
  /* The pumps start only in queued and windows modes. in and out are joined only under the same
     condition. */
  if (queued) {
    pthread_create(&in, NULL, pump_in, NULL);
    pthread_create(&out, NULL, pump_out, NULL);
  }
  char* lp = quorb_mobile_service_local_proxy_status_json(g_service);
  /* In windows mode the proxy is not running and port comes back as 0 or -1; it is not used for a
     connection there. */
  int port = (int)json_number(lp, "port");
  if (strcmp(mode, "windows") == 0) {
    CHECK(contains(lp, "\"running\":false"));
  } else {
    CHECK(contains(lp, "\"running\":true"));
    CHECK(port > 0);
  }
  quorb_free_string(lp);
  /* In proxy mode TUN is off, so feeding a packet finds no packet runtime. */
  if (strcmp(mode, "proxy") == 0) {
    uint8_t b[20] = {0x45};
    CHECK(quorb_mobile_service_feed_packet(g_service, b, sizeof b) == -2);
    CHECK_STR(quorb_last_error(), "mobile packet runtime is not running");
  }

  char* cmd = replace_port(curl, port);
  int status = -1;
  /* The command's output must equal the expected SHA-256, which shows the whole body passed
     through the service. */
  const char* got = run_line(cmd, &status);
  CHECK(status == 0);
  CHECK_STR(got, sha);
  free(cmd);

  /* Queued I/O has a queue capacity of 4096, direct descriptor I/O has 0, and proxy mode has no
     packet runtime at all. */
  char* pr = quorb_mobile_service_packet_runtime_status_json(g_service);
  if (strcmp(mode, "proxy") == 0) {
    CHECK(contains(pr, "\"io_mode\":\"stopped\""));
  } else {
    CHECK(contains(pr, descriptor ? "\"io_mode\":\"direct\"" : "\"io_mode\":\"queued\""));
    CHECK(contains(pr, "\"running\":true"));
    CHECK(contains(pr, descriptor ? "\"packet_queue_capacity\":0" : "\"packet_queue_capacity\":4096"));
  }
  quorb_free_string(pr);
  char* stats = quorb_mobile_service_stats_json(g_service);
  /* Proxy mode is exempt from the byte total; every other mode must show traffic. */
  CHECK(json_number(stats, "bytes_total") > 0 || strcmp(mode, "proxy") == 0);
  if (queued) {
    /* Over 100 packets must have gone each way through feed and through TUN writes for one
       download. */
    CHECK(json_number(stats, "protocol.packet.feed") > 100);
    CHECK(json_number(stats, "protocol.mobile.tun.write_packets") > 100);
  }
  if (descriptor) CHECK(json_number(stats, "protocol.mobile.tun.direct_io_runtime_started") == 1);
  if (descriptor) CHECK(json_number(stats, "protocol.mobile.tun.direct_io_read_packets") > 100);
  if (strcmp(mode, "windows") != 0) CHECK(json_number(stats, "mobile.local_proxy.total_connections") >= 1);
  CHECK(contains(stats, "\"selected_outbound\":\"ss\""));
  CHECK(contains(stats, "\"protocol\":\"shadowsocks\""));
  quorb_free_string(stats);
  char* events = quorb_mobile_service_events_json(g_service);
  if (strcmp(mode, "proxy") == 0) {
    CHECK(contains(events, "\"event_type\":\"mobile.local_proxy_connection_established\""));
  } else {
    CHECK(contains(events, "\"event_type\":\"tun_connection_established\""));
    if (descriptor)
      CHECK(contains(events, "\"event_type\":\"packet_runtime\",\"payload\":{\"io_mode\":\"direct\","));
    CHECK(contains(events, "\"target_host\":\"198.19.1.1\""));
  }
  quorb_free_string(events);
  char* logs = quorb_mobile_service_logs_json(g_service);
  CHECK(contains(logs, "\"message\":\"mobile local proxy started\"") || strcmp(mode, "windows") == 0);
  if (strcmp(mode, "proxy") != 0) {
    CHECK(contains(logs, "\"message\":\"TUN TCP relay established\""));
    CHECK(contains(logs, descriptor ? "mobile packet runtime started with direct fd I/O"
                                    : "\"message\":\"mobile packet runtime started\""));
  }
  quorb_free_string(logs);
  check_sequences();

  /* It waits up to 2000 × 5 ms for an active TCP connection, then for 200 more polled packets. In
     modes without pumps g_polled never grows, so the second wait always runs its full 10 s. */
  if (stop_curl) {
    char* slow = replace_port(stop_curl, port);
    pthread_t t;
    pthread_create(&t, NULL, slow_download, slow);
    /* Wait until the download's relay is open and packets flow, then stop. */
    for (int i = 0; i < 2000; ++i) {
      char* now = quorb_mobile_service_stats_json(g_service);
      long long active = json_number(now, "tcp_connections_active");
      quorb_free_string(now);
      if (active > 0) break;
      sleep_ms(5);
    }
    unsigned long polled = g_polled;
    for (int i = 0; i < 2000 && g_polled < polled + 200; ++i) sleep_ms(5);
    /* Stopping during the slow download must break it, which the thread reports as a nonzero
       status. */
    CHECK(quorb_mobile_service_stop(g_service) == 0);
    void* rc = NULL;
    pthread_join(t, &rc);
    CHECK((intptr_t)rc != 0); /* the download broke */
    free(slow);
  } else {
    CHECK(quorb_mobile_service_stop(g_service) == 0);
  }
  CHECK_ANSWER(quorb_mobile_service_status_json(g_service), "{\"data\":\"stopped\",\"error\":null,\"ok\":true}");
  /* The pumps keep calling feed and poll through the stop. They are joined before destroy because
     they use g_service. */
  if (queued) {
    g_stop_pump = 1;
    pthread_join(in, NULL);
    pthread_join(out, NULL);
  }
  quorb_mobile_service_destroy(g_service);
}

int main(int argc, char** argv) {
  /* Both modes need at least seven arguments: basic takes exactly five files, and e2e takes five
     values plus an optional STOP_CURL. */
  if (argc >= 7 && strcmp(argv[1], "basic") == 0) {
    basic(argv + 2);
  } else if (argc >= 7 && strcmp(argv[1], "e2e") == 0) {
    e2e(argv + 2, argc - 2);
  } else {
    fprintf(stderr, "usage: mobile_api_test basic GOOD ARRAY NONODES UNKNOWN TROJAN\n");
    return 2;
  }
  /* The failure total is printed once at the end, after the individual check messages. */
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}
