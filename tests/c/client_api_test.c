/* The client exports seen from C, through libquorb.so and quorb/quorb.h
 * alone. Run by c_api_driver_test, which starts the peers:
 *
 *   client_api_test <origin_port>                                  (no node)
 *   client_api_test <origin_port> <ss_port> <trojan_port> <vmess_port> [<trojan_tls_port> <ca_cert>]
 *
 * origin.test must resolve to the loopback origin (the driver arranges it).
 * Prints each failed check and exits with 1 when any failed. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "quorb/quorb.h"
#include "c_check.h"

/* Compares and frees a returned string. */
#define CHECK_OWNED(expr, b)        \
  do {                              \
    char* s_ = (expr);              \
    CHECK_STR(s_, b);               \
    quorb_free_string(s_);          \
  } while (0)

/* ---- events ---- */

#define MAX_EVENTS 2048
/* Caps how many distinct callback threads are remembered; a seventeenth thread still has its event
   stored but is not recorded. */
#define MAX_THREADS 16
/* Guards the event and thread tables, which are written from library threads inside on_event and
   read from the main thread. */
static pthread_mutex_t ev_lock = PTHREAD_MUTEX_INITIALIZER;
/* Each entry is a heap copy made by on_event and freed by clear_events; events past MAX_EVENTS are
   dropped without notice. */
static char* events[MAX_EVENTS];
static int n_events;
/* Distinct threads that delivered at least one event, so through_node can require that more than
   one worker delivered them. */
static pthread_t threads[MAX_THREADS];
static int n_threads;

/* Copies the text with strdup so it can be searched after the callback returns, then adds the
   calling thread to the table unless it is already there. */
static void on_event(const char* json) {
  pthread_mutex_lock(&ev_lock);
  if (n_events < MAX_EVENTS) events[n_events++] = strdup(json);
  pthread_t self = pthread_self();
  int known = 0;
  /* Linear scan over the recorded ids; known ends nonzero if any entry equals the calling thread. */
  for (int i = 0; i < n_threads; i++) known |= pthread_equal(threads[i], self);
  if (!known && n_threads < MAX_THREADS) threads[n_threads++] = self;
  pthread_mutex_unlock(&ev_lock);
}

/* Also resets the thread table, so each node run counts its delivering threads from zero. */
static void clear_events(void) {
  pthread_mutex_lock(&ev_lock);
  for (int i = 0; i < n_events; i++) free(events[i]);
  n_events = 0;
  n_threads = 0;
  pthread_mutex_unlock(&ev_lock);
}

/* Events holding every given text (NULL-terminated list). */
static int count_events_v(const char* const* needles) {
  /* An event counts only if every needle occurs in it as a substring, in any order; for example,
     COUNT_EVENTS("\"type\"") counts every event that has a type field. */
  int n = 0;
  pthread_mutex_lock(&ev_lock);
  for (int i = 0; i < n_events; i++) {
    int all = 1;
    for (const char* const* p = needles; *p; p++) all &= strstr(events[i], *p) != NULL;
    n += all;
  }
  pthread_mutex_unlock(&ev_lock);
  return n;
}
/* The compound literal appends the NULL terminator, so callers pass only the texts; at least one
   text is needed because of the comma after __VA_ARGS__. */
#define COUNT_EVENTS(...) count_events_v((const char* const[]){__VA_ARGS__, NULL})

/* Waits (at most 10 s) until at least `want` events hold the texts. */
static int wait_events_v(int want, const char* const* needles) {
  /* 500 tries with a 20 ms sleep between them is about 10 s. Returns 1 as soon as the count
     reaches want, and 0 on timeout. */
  for (int i = 0; i < 500; i++) {
    if (count_events_v(needles) >= want) return 1;
    sleep_ms(20);
  }
  return 0;
}
#define WAIT_EVENTS(want, ...) wait_events_v((want), (const char* const[]){__VA_ARGS__, NULL})

/* Printed only after a failure, to show what the library actually sent. */
static void dump_events(void) {
  pthread_mutex_lock(&ev_lock);
  for (int i = 0; i < n_events; i++) fprintf(stderr, "  event: %s\n", events[i]);
  pthread_mutex_unlock(&ev_lock);
}

/* ---- curl ---- */

/* Runs `count` curls at once through the SOCKS5 port by name; the number
 * that answered 200. */
static int curl_through(int proxy_port, int origin_port, int count, int body) {
  /* Each curl runs in the background with &, and wait ends the loop only after all of them finish,
     so count requests run at once. --socks5-hostname hands the name origin.test to the proxy to
     resolve, and %% turns into the single % that curl's -w needs. */
  char cmd[1024];
  snprintf(cmd, sizeof cmd,
           "for i in $(seq %d); do curl -sS --noproxy '' --max-time 20 -o /dev/null -w '%%{http_code}\\n' "
           "--socks5-hostname 127.0.0.1:%d 'http://origin.test:%d/bytes?n=%d' 2>/dev/null & done; wait",
           count, proxy_port, origin_port, body);
  /* A failing popen counts as zero successes. */
  FILE* p = popen(cmd, "r");
  if (!p) return 0;
  char line[64];
  int ok = 0;
  while (fgets(line, sizeof line, p)) ok += strncmp(line, "200", 3) == 0;
  pclose(p);
  return ok;
}

/* ---- configurations ---- */

static char* node_config(const char* protocol, int port, const char* extra) {
  /* The caller frees the 1024-byte buffer. The comma comes only with a non-empty extra, so
     node_config("trojan", 1234, "\"password\":\"p\"") gives
     {"tag":"trojan-node",...,"protocol":"trojan","password":"p"}. */
  char* s = malloc(1024);
  snprintf(s, 1024, "{\"tag\":\"%s-node\",\"server_addr\":\"127.0.0.1\",\"server_port\":%d,\"protocol\":\"%s\"%s%s}",
           protocol, port, protocol, extra[0] ? "," : "", extra);
  return s;
}

/* A socks5 node, for which the library cannot build a connector; this is why starting its local
   proxy returns -2. */
static const char kSocks5Config[] =
    "{\"tag\":\"local\",\"server_addr\":\"127.0.0.1\",\"server_port\":1081,\"protocol\":\"socks5\"}";
/* Direct mode, so the local proxy reaches targets without contacting port 9; the lifecycle checks
   rely on that. */
static const char kShadowsocksDirect[] =
    "{\"tag\":\"demo\",\"server_addr\":\"127.0.0.1\",\"server_port\":9,\"protocol\":\"ss\","
    "\"cipher\":\"aes-128-gcm\",\"password\":\"x\",\"proxy_mode\":\"direct\"}";

/* ---- checks without a node ---- */

struct BadConfig {
  /* NULL here checks that a null config_json is rejected. */
  const char* config;
  /* The exact last-error text expected after the failed create. */
  const char* error;
};

/* Each row must make create return NULL and leave exactly its error text as this thread's last
   error. */
static void create_failures(void) {
  static const struct BadConfig rows[] = {
      {NULL, "config_json is null or invalid UTF-8"},
      {"{\"tag\":\"\xff\"}", "config_json is null or invalid UTF-8"},
      {"not json", "failed to parse config JSON: expected ident at line 1 column 2"},
      {"{\"tag\":\"t\",\"serverAddr\":\"h\",\"server_port\":1,\"protocol\":\"ss\"}",
       "failed to parse config JSON: missing field `server_addr` at line 1 column 60"},
      {"{\"tag\":\"\",\"server_addr\":\"h\",\"server_port\":1,\"protocol\":\"trojan\"}", "password is required for trojan"},
      {"{\"tag\":\"t\",\"server_addr\":\"h\",\"server_port\":1,\"protocol\":\"Trojan\"}", "unsupported protocol: Trojan"},
      {"{\"tag\":\"  \",\"server_addr\":\"h\",\"server_port\":1,\"protocol\":\"socks5\"}",
       "config error: tag must not be empty"},
      {"{\"tag\":\"t\",\"server_addr\":\" \",\"server_port\":1,\"protocol\":\"socks5\"}",
       "config error: server_addr must not be empty"},
      {"{\"tag\":\"t\",\"server_addr\":\"h\",\"server_port\":0,\"protocol\":\"socks5\"}",
       "config error: server_port must not be zero"},
      {"{\"tag\":\"t\",\"server_addr\":\"h\",\"server_port\":1,\"protocol\":\"ss\",\"password\":\"p\","
       "\"cipher\":\"aes128-gcm\"}",
       "protocol error: protocol error: unsupported shadowsocks cipher: aes128-gcm"},
      {"{\"tag\":\"t\",\"server_addr\":\"h\",\"server_port\":1,\"protocol\":\"trojan\",\"password\":\"p\","
       "\"transport\":true}",
       "invalid transport config: invalid transport config: expected object or string, got true"},
      {"{\"tag\":\"t\",\"server_addr\":\"h\",\"server_port\":1,\"protocol\":\"socks5\",\"rule_sets_json\":\"[1]\"}",
       "invalid rule_sets_json: invalid type: integer `1`, expected a string at line 1 column 2"},
  };
  /* sizeof rows / sizeof rows[0] is the number of rows, so adding a row needs no other change. */
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
    QuorbClient* c = quorb_client_create(rows[i].config);
    CHECK(c == NULL);
    CHECK_STR(quorb_last_error(), rows[i].error);
    /* Destroying the NULL result must be accepted, since every row yields NULL. */
    quorb_client_destroy(c);
  }
}

/* Counts the entries of /proc/self/task that do not begin with a dot, one per thread of the
   process; returns -1 when the directory cannot be opened. */
static int thread_count(void) {
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  for (struct dirent* e; (e = readdir(d));) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

/* Runs on a fresh thread where no export has failed yet, and stores that thread's last error
   through out. */
static void* read_last_error(void* out) {
  *(const char**)out = quorb_last_error();
  return NULL;
}

/* Every export given NULL or text that is not UTF-8: its code and text. */
static void null_and_invalid_arguments(void) {
  /* A valid handle, so each call below fails only on the argument under test. */
  QuorbClient* c = quorb_client_create(kSocks5Config);
  CHECK(c != NULL);

  /* Sets the last error that the calls below must leave unchanged. */
  CHECK(quorb_client_set_proxy_mode(NULL, "rule") == -1);
  CHECK_STR(quorb_last_error(), "null handle");
  /* The getters and the other non-fallible exports leave it in place. */
  quorb_client_destroy(NULL);
  /* These NULL-handle calls return NULL, 0 or -1 without replacing the last error, as the check
     after them confirms. */
  CHECK(quorb_client_protocol_name(NULL) == NULL);
  CHECK(quorb_client_proxy_mode(NULL) == NULL);
  CHECK(quorb_client_server_addr(NULL) == NULL);
  CHECK(quorb_client_server_port(NULL) == 0);
  CHECK(quorb_client_rule_set_count(NULL) == 0);
  CHECK(quorb_client_summary(NULL) == NULL);
  CHECK(quorb_client_test_rule(NULL, "example.com") == NULL);
  /* A NULL domain, and below it a lone 0xff byte, which is not UTF-8; both give NULL. */
  CHECK(quorb_client_test_rule(c, NULL) == NULL);
  CHECK(quorb_client_test_rule(c, "\xff") == NULL);
  CHECK(quorb_set_event_callback(NULL, on_event) == -1);
  CHECK(quorb_local_proxy_is_running(NULL) == -1);
  CHECK(quorb_stats_snapshot(NULL) == NULL);
  /* A successful getter on a valid handle also leaves the earlier error in place. */
  CHECK(quorb_client_server_port(c) == 1081);
  quorb_free_string(NULL);
  /* Called with NULL and with zero length; the checks only require that neither call disturbs the
     last error. */
  quorb_free_bytes(NULL, 16);
  uint8_t dummy = 0;
  quorb_free_bytes(&dummy, 0);
  CHECK_STR(quorb_last_error(), "null handle");

  /* Another thread has its own last error. */
  const char* other = "unset";
  /* other starts as "unset", so a NULL afterwards shows the thread wrote its own, empty, last
     error. */
  pthread_t t;
  pthread_create(&t, NULL, read_last_error, &other);
  pthread_join(t, NULL);
  CHECK(other == NULL);

  CHECK(quorb_client_set_proxy_mode(c, NULL) == -1);
  CHECK_STR(quorb_last_error(), "mode is null or invalid UTF-8");
  /* The string ends in a UTF-8 lead byte that has no continuation byte, so it is invalid. */
  CHECK(quorb_client_set_proxy_mode(c, "glob\xc3") == -1);
  CHECK_STR(quorb_last_error(), "mode is null or invalid UTF-8");
  CHECK(quorb_client_apply_rule_set_json(NULL, "{}") == -1);
  CHECK_STR(quorb_last_error(), "null handle");
  CHECK(quorb_client_apply_rule_set_json(c, NULL) == -1);
  CHECK_STR(quorb_last_error(), "rule_set_json is null or invalid UTF-8");
  /* A three-byte UTF-8 sequence cut after two bytes, inside the JSON quotes. */
  CHECK(quorb_client_apply_rule_set_json(c, "\"\xe2\x82\"") == -1);
  CHECK_STR(quorb_last_error(), "rule_set_json is null or invalid UTF-8");
  /* The start and stop exports report "handle is null", a different text from the other exports. */
  CHECK(quorb_local_proxy_start(NULL, "127.0.0.1:0") == -1);
  CHECK_STR(quorb_last_error(), "handle is null");
  CHECK(quorb_local_proxy_stop(NULL) == -1);
  CHECK_STR(quorb_last_error(), "handle is null");
  /* A client whose node cannot back a connector. */
  CHECK(quorb_local_proxy_start(c, "127.0.0.1:0") == -2);
  CHECK_STR(quorb_last_error(), "failed to build connector: protocol socks5 does not support proxy connector");
  /* Clearing the process-wide protector with a NULL callback succeeds, even with user data given,
     and clears the last error. */
  CHECK(quorb_set_socket_protector(NULL, &dummy) == 0);
  CHECK(quorb_last_error() == NULL);

  /* Compares pointers, so the version text must come from the same storage on every call. */
  CHECK(quorb_version() == quorb_version());
  CHECK_STR(quorb_version(), "1.0.5");
  quorb_client_destroy(c);

  /* Invalid UTF-8 as the listen address selects 127.0.0.1:1080, which may be
   * taken on a shared machine. */
  QuorbClient* d = quorb_client_create(kShadowsocksDirect);
  /* The comment above explains the two outcomes: 1080 means the fallback address was bound and
     must be stopped again, otherwise the bind failed with -3. */
  int port = quorb_local_proxy_start(d, "\xff:0");
  if (port == 1080) {
    CHECK(quorb_local_proxy_stop(d) == 0);
  } else {
    CHECK(port == -3);
    CHECK_PREFIX(quorb_last_error(), "proxy start failed: ");
  }
  quorb_client_destroy(d);
}

static void queries_and_controls(void) {
  /* rule_sets_json is a JSON string that holds JSON, which is why it is escaped twice: one set
     "ads" whose rule r1 sends *.ads.test Direct, with REJECT for everything else. */
  QuorbClient* c = quorb_client_create(
      "{\"tag\":\"v\",\"server_addr\":\"example.com\",\"server_port\":443,\"protocol\":\"vless\",\"uuid\":\"b831381d-6324-4d53-ad4f-8cda48b30811\","
      "\"proxy_mode\":\"rule\",\"default_action\":\"REJECT\",\"rule_sets_json\":"
      "\"{\\\"id\\\":\\\"ads\\\",\\\"rules\\\":[{\\\"id\\\":\\\"r1\\\",\\\"matcher\\\":{\\\"DomainSuffix\\\":"
      "\\\"ads.test\\\"},\\\"action\\\":\\\"Direct\\\",\\\"enabled\\\":true}]}\"}");
  CHECK(c != NULL);
  /* Without a client the remaining checks cannot mean anything, so the error is printed and they
     are skipped. */
  if (!c) {
    fprintf(stderr, "  %s\n", quorb_last_error());
    return;
  }
  CHECK_OWNED(quorb_client_protocol_name(c), "vless");
  CHECK_OWNED(quorb_client_proxy_mode(c), "rule");
  CHECK_OWNED(quorb_client_server_addr(c), "example.com");
  CHECK(quorb_client_server_port(c) == 443);
  CHECK(quorb_client_rule_set_count(c) == 1);
  /* x.ads.test ends in ads.test, so r1 of set ads matches; other.test matches no rule and falls
     back to default_action, with null ids. */
  CHECK_OWNED(quorb_client_test_rule(c, "x.ads.test"),
              "{\"action\":\"Direct\",\"matched_rule_id\":\"r1\",\"matched_rule_set_id\":\"ads\"}");
  CHECK_OWNED(quorb_client_test_rule(c, "other.test"),
              "{\"action\":\"Reject\",\"matched_rule_id\":null,\"matched_rule_set_id\":null}");

  /* The mode is accepted in upper case and read back in lower case; in global mode the same
     unmatched domain goes to Proxy instead of Reject. */
  CHECK(quorb_client_set_proxy_mode(c, "GLOBAL") == 0);
  CHECK(quorb_last_error() == NULL);
  CHECK_OWNED(quorb_client_proxy_mode(c), "global");
  CHECK_OWNED(quorb_client_test_rule(c, "other.test"),
              "{\"action\":\"Proxy\",\"matched_rule_id\":null,\"matched_rule_set_id\":null}");
  CHECK(quorb_client_set_proxy_mode(c, "bypass_cn") == 0);
  /* Proxy mode is shown as BypassCn here, although it is set as bypass_cn. */
  CHECK_OWNED(quorb_client_summary(c), "QuorbClient(tag=v, protocol=vless, server=example.com:443, mode=BypassCn)");

  /* Applying a set whose id already exists keeps the count at 1, a new id raises it to 2, and a
     failed apply leaves it at 2. */
  CHECK(quorb_client_apply_rule_set_json(c, "{\"id\":\"ads\",\"rules\":[]}") == 0);
  CHECK(quorb_client_rule_set_count(c) == 1);
  CHECK(quorb_client_apply_rule_set_json(c, "{\"id\":\"more\",\"rules\":[]}") == 0);
  CHECK(quorb_client_rule_set_count(c) == 2);
  CHECK(quorb_client_apply_rule_set_json(c, "{\"id\":1}") == -1);
  CHECK_PREFIX(quorb_last_error(), "invalid rule set JSON: ");
  CHECK(quorb_client_rule_set_count(c) == 2);

  /* An exact comparison of a fresh client's stats, with every counter and gauge at zero and no
     tags; any new key breaks it. */
  CHECK_OWNED(quorb_stats_snapshot(c),
              "{\"counters\":{\"bytes_down\":0,\"bytes_total\":0,\"bytes_up\":0,\"tcp_connections_total\":0,"
              "\"udp_sessions_total\":0},\"gauges\":{\"active_connections\":0,\"tcp_connections_active\":0,"
              "\"udp_sessions_active\":0},\"tags\":{}}");
  quorb_client_destroy(c);
}

/* A blocking export called from inside the callback is refused, not a hang. */
static QuorbClient* nested_client;
/* nested_claimed lets only the first callback try the start; nested_result starts at 1 as the "not
   yet run" mark that the wait loop below polls for. */
static int nested_claimed, nested_result = 1;
static char nested_error[256];
/* Runs on the library thread that delivers an event, then calls a blocking export from there. */
static void start_from_callback(const char* json) {
  (void)json;
  /* The exchange returns the old value, so only the first caller sees 0 and goes on; later events
     return at once. */
  if (__atomic_exchange_n(&nested_claimed, 1, __ATOMIC_SEQ_CST)) return;  /* once */
  const int r = quorb_local_proxy_start(nested_client, "127.0.0.1:0");
  const char* e = quorb_last_error();
  /* The last error belongs to this callback thread, so its text is copied out for the main thread
     to check. */
  snprintf(nested_error, sizeof nested_error, "%s", e ? e : "(null)");
  /* Stored last with sequential consistency, so once the main thread sees the new result,
     nested_error is already written. */
  __atomic_store_n(&nested_result, r, __ATOMIC_SEQ_CST);
}

/* Start, second start, port in use, stop, stop again; events of a direct
 * connection to the loopback origin. */
static void local_proxy_lifecycle(int origin_port) {
  QuorbClient* c = quorb_client_create(kShadowsocksDirect);
  CHECK(c != NULL);
  /* A new client is not running before its first start. */
  CHECK(quorb_local_proxy_is_running(c) == 0);
  CHECK(quorb_set_event_callback(c, on_event) == 0);
  /* Port 0 lets the system choose; a positive return is the port actually bound. */
  int port = quorb_local_proxy_start(c, "127.0.0.1:0");
  CHECK(port > 0);
  CHECK(quorb_last_error() == NULL);
  CHECK(quorb_local_proxy_is_running(c) == 1);
  /* A second start on a running client returns -4 and keeps the first listener. */
  CHECK(quorb_local_proxy_start(c, "127.0.0.1:0") == -4);
  CHECK_STR(quorb_last_error(), "local proxy is already running");

  /* Another client binding the same address must fail with -3 and not count as running. */
  char taken[64];
  snprintf(taken, sizeof taken, "127.0.0.1:%d", port);
  QuorbClient* other = quorb_client_create(kShadowsocksDirect);
  CHECK(quorb_local_proxy_start(other, taken) == -3);
  CHECK_PREFIX(quorb_last_error(), "proxy start failed: ");
  CHECK(quorb_local_proxy_is_running(other) == 0);
  quorb_client_destroy(other);

  /* Cleared first, so the counts below cover only this one request. */
  clear_events();
  char cmd[512];
  /* curl uses the local proxy as an HTTP proxy here and names the origin by IP, so the events show
     target_host 127.0.0.1. */
  snprintf(cmd, sizeof cmd,
           "curl -sS --noproxy '' --max-time 20 -o /dev/null -x http://127.0.0.1:%d http://127.0.0.1:%d/bytes?n=1000",
           port, origin_port);
  CHECK(system(cmd) == 0);
  /* Events may arrive after curl exits, so this waits for the close before counting exactly one
     route decision and one established connection. */
  CHECK(WAIT_EVENTS(1, "\"type\":\"connection_closed\"", "\"protocol\":\"direct\"", "\"source\":\"local_proxy\""));
  CHECK(COUNT_EVENTS("\"type\":\"route_decision\"", "\"action\":\"direct\"", "\"source\":\"local_proxy\"") == 1);
  CHECK(COUNT_EVENTS("\"type\":\"connection_established\"", "\"target_host\":\"127.0.0.1\"") == 1);
  /* The local_proxy.* entries are present while running; after the stop below none may remain. */
  char* stats = quorb_stats_snapshot(c);
  CHECK(stats && strstr(stats, "\"local_proxy.direct_connections\":1"));
  CHECK(stats && strstr(stats, "\"local_proxy.active_connections\":"));
  quorb_free_string(stats);

  /* No callback: nothing more arrives. */
  CHECK(quorb_set_event_callback(c, NULL) == 0);
  clear_events();
  CHECK(system(cmd) == 0);
  sleep_ms(200);
  CHECK(COUNT_EVENTS("\"type\"") == 0);

  /* A separate client that is never started, so only the refused start inside the callback is
     checked, and it must leave that client stopped. */
  nested_client = quorb_client_create(kShadowsocksDirect);
  CHECK(quorb_set_event_callback(c, start_from_callback) == 0);
  CHECK(system(cmd) == 0);
  /* Polls up to 500 times at 20 ms, about 10 s, for the callback to replace the mark of 1. */
  for (int i = 0; i < 500 && __atomic_load_n(&nested_result, __ATOMIC_SEQ_CST) == 1; i++) sleep_ms(20);
  CHECK(__atomic_load_n(&nested_result, __ATOMIC_SEQ_CST) == -3);
  CHECK_STR(nested_error, "blocking call from a library runtime thread is not allowed");
  CHECK(quorb_local_proxy_is_running(nested_client) == 0);
  CHECK(quorb_set_event_callback(c, NULL) == 0);
  quorb_client_destroy(nested_client);

  /* Stop returns 0 once; a second stop returns -3 with "local proxy is not running". */
  CHECK(quorb_local_proxy_stop(c) == 0);
  CHECK(quorb_last_error() == NULL);
  CHECK(quorb_local_proxy_is_running(c) == 0);
  CHECK(quorb_local_proxy_stop(c) == -3);
  CHECK_STR(quorb_last_error(), "local proxy is not running");
  stats = quorb_stats_snapshot(c);
  CHECK(stats && !strstr(stats, "local_proxy."));
  quorb_free_string(stats);
  /* Started again after a stop; destroy stops it. */
  CHECK(quorb_local_proxy_start(c, "127.0.0.1:0") > 0);
  quorb_client_destroy(c);
}

/* ---- through the nodes ---- */

static int protector_calls;
static int protector_answer = 1;
/* Counts every call and returns -1 when fd is not a socket or user_data is not the registered
   pointer; otherwise returns the current answer. */
static int protect(int fd, void* user_data) {
  __atomic_add_fetch(&protector_calls, 1, __ATOMIC_SEQ_CST);
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || user_data != &protector_answer) return -1;
  return __atomic_load_n(&protector_answer, __ATOMIC_SEQ_CST);
}

/* Runs eight parallel requests through the node in global mode, then one in direct mode, then
   checks protector answers, all against the same running proxy. */
static void through_node(const char* protocol, const char* config, int origin_port) {
  fprintf(stderr, "node %s: %s\n", protocol, config);
  QuorbClient* c = quorb_client_create(config);
  CHECK(c != NULL);
  if (!c) {
    fprintf(stderr, "  %s\n", quorb_last_error());
    return;
  }
  /* Cleared before registering, so events left from an earlier node do not count here. */
  clear_events();
  CHECK(quorb_set_event_callback(c, on_event) == 0);
  int port = quorb_local_proxy_start(c, "127.0.0.1:0");
  CHECK(port > 0);

  /* Global mode: through the node, eight connections at once. */
  const int rounds = 8, body = 200000;
  /* Eight requests of 200000 bytes each; every one must answer 200. */
  CHECK(curl_through(port, origin_port, rounds, body) == rounds);
  char closed[64];
  /* Events of the node's connections carry the node's protocol name, for example
     "protocol":"vmess". */
  snprintf(closed, sizeof closed, "\"protocol\":\"%s\"", protocol);
  CHECK(WAIT_EVENTS(rounds, "\"type\":\"connection_closed\"", closed, "\"target_host\":\"origin.test\""));
  CHECK(COUNT_EVENTS("\"type\":\"route_decision\"", "\"action\":\"proxy\"") == rounds);
  CHECK(COUNT_EVENTS("\"type\":\"error\"") == 0);
  /* Several worker threads delivered them (two workers, eight connections). */
  for (int i = 0; i < 5 && n_threads < 2; i++) curl_through(port, origin_port, rounds, 1000);
  CHECK(n_threads >= 2);

  char* stats = quorb_stats_snapshot(c);
  char want[96];
  /* Only checks that the key is present, not its value. */
  snprintf(want, sizeof want, "\"local_proxy.proxied_connections\":");
  CHECK(stats && strstr(stats, want));
  CHECK(stats && strstr(stats, "\"local_proxy.direct_connections\":0"));
  CHECK(stats && strstr(stats, "\"tcp_connections_active\":0"));
  /* bytes_down counts at least the bodies. */
  const char* down = stats ? strstr(stats, "\"bytes_down\":") : NULL;
  /* 13 is the length of "bytes_down": with both quotes, so the number right after it is parsed; it
     must be at least 8 × 200000 = 1600000. */
  CHECK(down && strtoull(down + 13, NULL, 10) >= (unsigned long long)rounds * body);
  quorb_free_string(stats);

  /* Direct mode takes effect on the running proxy. */
  clear_events();
  /* Switching to direct takes effect on the proxy that is already running, without a restart. */
  CHECK(quorb_client_set_proxy_mode(c, "direct") == 0);
  CHECK(curl_through(port, origin_port, 1, 1000) == 1);
  CHECK(WAIT_EVENTS(1, "\"type\":\"connection_closed\"", "\"protocol\":\"direct\""));
  CHECK(COUNT_EVENTS("\"type\":\"route_decision\"", "\"action\":\"direct\"") == 1);
  /* Events were cleared before this request, so no event may name the node's protocol. */
  CHECK(COUNT_EVENTS(closed) == 0);
  stats = quorb_stats_snapshot(c);
  CHECK(stats && strstr(stats, "\"local_proxy.direct_connections\":1"));
  quorb_free_string(stats);

  /* The socket protector sees the node's sockets: only 1 accepts. */
  CHECK(quorb_client_set_proxy_mode(c, "global") == 0);
  /* 0 and 2 must make the request fail and only 1 lets it succeed; ok is 0 or 1, compared with the
     result of answers[i] == 1. */
  const int answers[] = {0, 2, 1};
  for (int i = 0; i < 3; i++) {
    __atomic_store_n(&protector_answer, answers[i], __ATOMIC_SEQ_CST);
    __atomic_store_n(&protector_calls, 0, __ATOMIC_SEQ_CST);
    /* Registered again each round, with the call count reset, so every round needs at least one
       call of its own. */
    CHECK(quorb_set_socket_protector(protect, &protector_answer) == 0);
    const int ok = curl_through(port, origin_port, 1, 1000);
    CHECK(ok == (answers[i] == 1));
    CHECK(__atomic_load_n(&protector_calls, __ATOMIC_SEQ_CST) >= 1);
  }
  /* After clearing the protector, a request succeeds and the callback is not called. */
  CHECK(quorb_set_socket_protector(NULL, NULL) == 0);
  __atomic_store_n(&protector_calls, 0, __ATOMIC_SEQ_CST);
  CHECK(curl_through(port, origin_port, 1, 1000) == 1);
  CHECK(__atomic_load_n(&protector_calls, __ATOMIC_SEQ_CST) == 0);

  /* The callback is removed before stop and destroy, so on_event is not entered during teardown. */
  CHECK(quorb_set_event_callback(c, NULL) == 0);
  CHECK(quorb_local_proxy_stop(c) == 0);
  quorb_client_destroy(c);
  /* failures counts every check since the start, so the events are also printed after a failure in
     an earlier node. */
  if (failures) dump_events();
  clear_events();
}

int main(int argc, char** argv) {
  /* 2 arguments run the checks without a node, 5 add three nodes, and 7 add the TLS Trojan node. */
  if (argc != 2 && argc != 5 && argc != 7) {
    fprintf(stderr, "usage: %s <origin_port> [<ss_port> <trojan_port> <vmess_port> [<trojan_tls_port> <ca_cert>]]\n",
            argv[0]);
    return 2;
  }
  /* atoi gives 0 for text that is not a number. */
  const int origin = atoi(argv[1]);
  /* No export has run yet, so the main thread has no last error. */
  CHECK(quorb_last_error() == NULL);
  if (argc == 2) {
    create_failures();
    /* Creating and destroying clients starts no thread of the library. */
    QuorbClient* idle = quorb_client_create(kShadowsocksDirect);
    CHECK(idle != NULL);
    quorb_client_destroy(idle);
    CHECK(thread_count() == 1);
    null_and_invalid_arguments();
    queries_and_controls();
    local_proxy_lifecycle(origin);
  } else {
    /* Each config is heap memory from node_config and is freed after its run. */
    char* ss = node_config("shadowsocks", atoi(argv[2]), "\"cipher\":\"aes-128-gcm\",\"password\":\"quorb-test-password\"");
    char* trojan = node_config("trojan", atoi(argv[3]), "\"password\":\"quorb-test-password\"");
    char* vmess = node_config("vmess", atoi(argv[4]),
                              "\"uuid\":\"b831381d-6324-4d53-ad4f-8cda48b30811\",\"cipher\":\"aes-128-gcm\"");
    through_node("shadowsocks", ss, origin);
    through_node("trojan", trojan, origin);
    through_node("vmess", vmess, origin);
    free(ss);
    free(trojan);
    free(vmess);
    /* The TLS node names localhost as SNI and trusts the CA certificate given as the last
       argument. */
    if (argc == 7) {
      char extra[512];
      snprintf(extra, sizeof extra,
               "\"password\":\"quorb-test-password\",\"security\":\"tls\",\"sni\":\"localhost\","
               "\"ca_cert_path\":\"%s\"",
               argv[6]);
      char* tls = node_config("trojan", atoi(argv[5]), extra);
      through_node("trojan", tls, origin);
      free(tls);
    }
  }
  /* Frees any events still stored before the process exits. */
  clear_events();
  if (failures) fprintf(stderr, "%d checks failed\n", failures);
  /* Exit code 1 means at least one check failed; usage errors exit with 2 instead. */
  return failures ? 1 : 0;
}
