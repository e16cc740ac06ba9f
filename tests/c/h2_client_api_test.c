/* The HTTP/2 health-check exports seen from C, through libquorb.so and
 * quorb/quorb.h alone. Run by h2_client_driver_test, which starts the peers:
 *
 *   h2_client_api_test health <port> <ca_file> <name_of_11_byte_authority> <log_file>
 *   h2_client_api_test setup <health_port> <ca_file> <noalpn_port> <alpn_port> <v6_port> <log_file>
 *   h2_client_api_test nghttpd <tls_port> <ca_file> <plain_port>
 *
 * Prints each failed check and exits with 1 when any failed. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "quorb/quorb.h"
#include "c_check.h"

/* Both sides are widened to unsigned long long, so values of different widths and signedness
   compare as numbers. The left expression's text goes into the message, and a mismatch adds one to
   the shared failures counter. */
#define CHECK_EQ_U(a, b) check_u(__LINE__, #a, (unsigned long long)(a), (unsigned long long)(b))
static void check_u(int line, const char* what, unsigned long long a, unsigned long long b) {
  if (a == b) return;
  fprintf(stderr, "%s:%d: %s is %llu, expected %llu\n", __FILE__, line, what, a, b);
  failures++;
}

/* The record is zeroed after its message is released, so it can be reused for the next call.
   Checks such as e.code == 0 after a success then see only what that call wrote, not a message
   left over from an earlier failure. */
static void free_error(QuorbFfiError* e) {
  quorb_error_free_message(e->message);
  e->code = 0;
  e->message = NULL;
}

/* The four fields are released with quorb_error_free_message and status_message with
   quorb_free_string. The memset leaves no dangling pointers, so a later NULL check reads a fresh
   value and a second free_status on the same record releases nothing twice. */
static void free_status(QuorbH2Status* s) {
  quorb_error_free_message(s->endpoint);
  quorb_error_free_message(s->sni);
  quorb_error_free_message(s->alpn);
  quorb_error_free_message(s->profile);
  quorb_free_string(s->status_message); /* the same release */
  memset(s, 0, sizeof *s);
}

/* Zeroing the whole config leaves every field not set here at NULL or 0: alpn_csv,
   test_profile_name and timeout_ms. The port is cast to uint16_t, so passing 0 keeps 0, which the
   setup mode uses to provoke the server_port error. */
static QuorbH2ClientConfig config_for(const char* addr, int port, const char* name, const char* ca) {
  QuorbH2ClientConfig c;
  memset(&c, 0, sizeof c);
  c.server_addr = addr;
  c.server_port = (uint16_t)port;
  c.server_name = name;
  c.ca_file = ca;
  return c;
}

/* Connects or reports why not; NULL on failure. */
static QuorbH2Client* must_connect(const QuorbH2ClientConfig* c, int line) {
  /* h starts as NULL, so a failing connect that leaves the output alone still makes this function
     return NULL. */
  QuorbH2Client* h = NULL;
  QuorbFfiError e = {0, NULL};
  /* Either a nonzero return or a NULL handle counts as failure. The message may be NULL, hence the
     "(null)" fallback. */
  if (quorb_h2_client_connect(c, &h, &e) != 0 || !h) {
    fprintf(stderr, "%s:%d: connect to %s:%u failed: %u %s\n", __FILE__, line, c->server_addr, c->server_port, e.code,
            e.message ? e.message : "(null)");
    failures++;
  }
  /* The error is released on both paths, because a successful connect may still have been given
     the record. */
  free_error(&e);
  return h;
}

/* The connect error as "code message" (the caller frees it). */
static char* connect_error(const QuorbH2ClientConfig* c) {
  /* A non-NULL sentinel is set before the call, so CHECK(h == NULL) proves that a failing connect
     writes NULL into the output rather than leaving it alone. */
  QuorbH2Client* h = (QuorbH2Client*)1;
  QuorbFfiError e = {0, NULL};
  int rc = quorb_h2_client_connect(c, &h, &e);
  CHECK(rc == -1);
  CHECK(h == NULL);
  /* If the connect unexpectedly succeeds, the handle is freed so the rest of the run holds no
     stray connection. */
  if (rc == 0) quorb_h2_client_free(h);
  /* The 64 spare bytes cover the code (at most 10 digits), the space, "(null)" and the terminator.
     For example, code 1004 with a 40-byte message needs 4 + 1 + 40 + 1 = 46 of the 104 bytes
     allocated. */
  char* out = malloc(64 + (e.message ? strlen(e.message) : 0));
  sprintf(out, "%u %s", e.code, e.message ? e.message : "(null)");
  free_error(&e);
  return out;
}

/* The do/while makes each macro act as one statement after an if. The text from connect_error is
   freed once it has been compared. */
#define CHECK_CONNECT_ERROR(config, expected)  \
  do {                                         \
    char* got_ = connect_error(config);        \
    CHECK_STR(got_, expected);                 \
    free(got_);                                \
  } while (0)
/* This is the prefix form, for errors whose tail comes from the TLS stack or the OS and so cannot
   be compared whole. */
#define CHECK_CONNECT_ERROR_PREFIX(config, expected) \
  do {                                               \
    char* got_ = connect_error(config);              \
    CHECK_PREFIX(got_, expected);                    \
    free(got_);                                      \
  } while (0)

/* One request; 0 or -1, with r and e filled. */
static int get(QuorbH2Client* h, const char* path, QuorbH2Response* r, QuorbFfiError* e) {
  return quorb_h2_client_send_health_request(h, path, r, e);
}

/* A failing call is counted through CHECK, and m is returned as the call left it. Every caller
   reads the counters straight from the returned copy. */
static QuorbH2Metrics metrics_of(QuorbH2Client* h) {
  QuorbH2Metrics m;
  QuorbFfiError e = {0, NULL};
  CHECK(quorb_h2_client_get_last_metrics(h, &m, &e) == 0);
  free_error(&e);
  return m;
}

/* Polls the status (at most 5 s) until connected is 0. */
static int wait_disconnected(QuorbH2Client* h, QuorbH2Status* s) {
  /* 250 polls of 20 ms give the 5 s limit. Each status that still reports connected is freed
     before the next poll. The disconnected one is left filled for the caller, who must free_status
     it. */
  for (int i = 0; i < 250; i++) {
    QuorbFfiError e = {0, NULL};
    CHECK(quorb_h2_client_get_status(h, s, &e) == 0);
    free_error(&e);
    if (!s->connected) return 1;
    free_status(s);
    sleep_ms(20);
  }
  /* On time-out, s has already been freed and zeroed, so the caller's checks on its fields fail
     rather than reading stale strings. */
  return 0;
}

/* The body length of /authority-like answers: response_bytes - 15. */
static unsigned long long body_len(const QuorbH2Response* r) { return r->response_bytes - 15; }

/* A fixed 101 bytes plus the authority and path lengths. For example, an 11-byte authority with
   "/status" (7) gives 101 + 11 + 7 = 119, the value checked for h11. */
static unsigned long long request_bytes(const char* authority, const char* path) {
  return 101 + strlen(authority) + strlen(path);
}

/* ---- health: one server, every request outcome ---- */

struct pair_args {
  /* Each thread gets its own handle; the two threads are never given the same one. */
  QuorbH2Client* h;
  /* Counts only the answers with status 200, so a failed or non-200 request lowers it below 5. */
  int ok;
};

/* r is read only when get returned 0, and the error record is released on every pass so nothing
   leaks across the five requests. */
static void* hammer(void* p) {
  struct pair_args* a = p;
  for (int i = 0; i < 5; i++) {
    QuorbH2Response r;
    QuorbFfiError e = {0, NULL};
    if (get(a->h, "/status", &r, &e) == 0 && r.http_status == 200) a->ok++;
    free_error(&e);
  }
  return NULL;
}

/* Established TCP connections of this network namespace towards port on
 * 127.0.0.1 (the client ends only: the server ends have port as local port). */
static int established_to(int port) {
  /* A file that cannot be opened gives -1. In the equality check later, that only matches if the
     second read also returns -1. */
  FILE* f = fopen("/proc/net/tcp", "r");
  if (!f) return -1;
  char line[512];
  char want[32];
  snprintf(want, sizeof want, "0100007F:%04X", port);
  int n = 0;
  while (fgets(line, sizeof line, f)) {
    char local[64], remote[64], state[8];
    /* The first column (the slot number) is skipped. A row counts only when its remote end is the
       server's address and port and its state is "01", which marks established. */
    if (sscanf(line, " %*s %63s %63s %7s", local, remote, state) == 3 && strcmp(remote, want) == 0 &&
        strcmp(state, "01") == 0)
      n++;
  }
  fclose(f);
  return n;
}

/* At most cap - 1 bytes are read and the text is terminated, so a longer log is silently cut. It
   returns 0 only when the file cannot be opened. */
static int read_whole(const char* path, char* buf, size_t cap) {
  FILE* f = fopen(path, "rb");
  if (!f) return 0;
  size_t n = fread(buf, 1, cap - 1, f);
  buf[n] = '\0';
  fclose(f);
  return 1;
}

static int health(int port, const char* ca, const char* short_name, const char* log_file) {
  char endpoint[64], authority[64], expect[512];
  snprintf(endpoint, sizeof endpoint, "127.0.0.1:%d", port);
  snprintf(authority, sizeof authority, "localhost:%d", port);

  QuorbH2ClientConfig c = config_for(" 127.0.0.1 ", port, "localhost", ca);
  c.alpn_csv = " h2 , http/1.1 ";
  c.test_profile_name = " probe ";
  QuorbH2Client* h = must_connect(&c, __LINE__);
  /* Every later check in this mode goes through h, so nothing more can run without it. */
  if (!h) return 1;

  QuorbH2Status s;
  QuorbFfiError e = {0, NULL};
  QuorbH2Response r;
  CHECK(quorb_h2_client_get_status(h, &s, &e) == 0);
  CHECK_EQ_U(e.code, 0);
  CHECK(e.message == NULL);
  CHECK_EQ_U(s.connected, 1);
  CHECK_STR(s.endpoint, endpoint);
  CHECK_STR(s.sni, "localhost");
  CHECK_STR(s.alpn, "h2");
  CHECK_STR(s.profile, "probe");
  /* A fresh connection has status code 0 and no message; later failures set 2001 or 2002 here. */
  CHECK_EQ_U(s.status_code, 0);
  CHECK_STR(s.status_message, NULL);
  free_status(&s);
  QuorbH2Metrics m = metrics_of(h);
  CHECK(m.connect_latency_ms > 0);
  /* The counters are unsigned, so a sum of 0 means each of them is 0 unless the sum overflows. */
  CHECK_EQ_U(m.successful_requests + m.failed_requests + m.total_request_bytes + m.last_http_status, 0);

  /* NULL path: "/status", a bare 200 counts 15 bytes. */
  CHECK(get(h, NULL, &r, &e) == 0);
  /* With a NULL path the request goes to /status. The request-byte check below uses that path, for
     example 101 + 14 + 7 = 122 for "localhost:8443". */
  CHECK_EQ_U(r.http_status, 200);
  CHECK_EQ_U(r.response_bytes, 15);
  CHECK(r.latency_ms > 0);
  m = metrics_of(h);
  CHECK_EQ_U(m.last_request_bytes, request_bytes(authority, "/status"));
  CHECK_EQ_U(m.last_response_bytes, 15);
  /* The latency returned with the response and the one kept in the metrics must be the same value,
     not merely close. */
  CHECK(m.last_latency_ms == r.latency_ms);

  /* content-type: text/plain adds 26; reply and metrics agree. */
  CHECK(get(h, "/typed", &r, &e) == 0);
  CHECK_EQ_U(r.response_bytes, 41);
  m = metrics_of(h);
  CHECK(m.last_latency_ms == r.latency_ms);
  CHECK_EQ_U(m.last_response_bytes, r.response_bytes);
  CHECK_EQ_U(m.last_http_status, 200);
  /* Totals add up over the handle's life: 15 + 41 = 56 response bytes, and the request bytes of
     both paths. */
  CHECK_EQ_U(m.total_response_bytes, 15 + 41);
  CHECK_EQ_U(m.total_request_bytes, request_bytes(authority, "/status") + request_bytes(authority, "/typed"));
  CHECK_EQ_U(m.successful_requests, 2);

  /* 503 is a success; a trimmed path is sent trimmed. */
  CHECK(get(h, "  /code/503 ", &r, &e) == 0);
  /* The call still returns 0 for a 503 and the count of successful requests grows, so only
     transport failures count as failed. */
  CHECK_EQ_U(r.http_status, 503);
  m = metrics_of(h);
  CHECK_EQ_U(m.last_http_status, 503);
  /* Request bytes are counted for the trimmed "/code/503" (9 bytes), not for the padded text
     passed in. */
  CHECK_EQ_U(m.last_request_bytes, request_bytes(authority, "/code/503"));
  CHECK_EQ_U(m.successful_requests, 3);

  /* The authority as the server saw it. */
  CHECK(get(h, "/authority", &r, &e) == 0);
  /* The server saw "localhost:port", built from server_name, not the padded address given in
     server_addr. */
  CHECK_EQ_U(body_len(&r), strlen(authority));

  /* Path rows: refused before any request, state untouched. */
  r.http_status = 9;
  /* http_status was preset to 9, so the 0 checked next shows that a refused path still clears the
     response. */
  CHECK(get(h, "status", &r, &e) == -1);
  CHECK_EQ_U(r.http_status, 0);
  CHECK_EQ_U(e.code, 1006);
  CHECK_STR(e.message, "health check path must start with '/'");
  free_error(&e);
  /* A NULL error pointer is accepted; only the return value reports the refusal. */
  CHECK(get(h, "/a\r\nb", &r, NULL) == -1);
  CHECK(get(h, "/a\nb", &r, &e) == -1);
  CHECK_STR(e.message, "health check path must not contain control characters");
  free_error(&e);

  /* A space cannot stand in the request: 1006, still connected. */
  CHECK(get(h, "/a b", &r, &e) == -1);
  /* Unlike the path rows above, this failure comes from building the request; it is recorded in
     the status as 2002, as the next checks show. */
  CHECK_EQ_U(e.code, 1006);
  CHECK_STR(e.message, "failed to build health request: invalid path '/a b'");
  free_error(&e);
  /* A build failure leaves the connection up. Both counters are unchanged: 4 successes (status,
     typed, 503, authority) and 0 failures. */
  CHECK(quorb_h2_client_get_status(h, &s, NULL) == 0);
  CHECK_EQ_U(s.connected, 1);
  CHECK_EQ_U(s.status_code, 2002);
  CHECK_STR(s.status_message, "failed to build health request: invalid path '/a b'");
  free_status(&s);
  m = metrics_of(h);
  CHECK_EQ_U(m.successful_requests, 4);
  CHECK_EQ_U(m.failed_requests, 0);

  /* Reset before the head: a send failure. */
  CHECK(get(h, "/rst-head", &r, &e) == -1);
  /* A reset before the response head is reported as a send failure, marks the handle disconnected,
     and copies the same text into the status. */
  CHECK_EQ_U(e.code, 1004);
  CHECK_PREFIX(e.message, "health request send failed: ");
  CHECK(quorb_h2_client_get_status(h, &s, NULL) == 0);
  CHECK_EQ_U(s.connected, 0);
  CHECK_EQ_U(s.status_code, 2002);
  CHECK_STR(s.status_message, e.message);
  free_status(&s);
  free_error(&e);
  CHECK_EQ_U(metrics_of(h).failed_requests, 1);

  /* A success sets the state back. */
  CHECK(get(h, "/status", &r, &e) == 0);
  /* One successful request puts connected back to 1 and clears both the code and the message. */
  CHECK(quorb_h2_client_get_status(h, &s, NULL) == 0);
  CHECK_EQ_U(s.connected, 1);
  CHECK_EQ_U(s.status_code, 0);
  CHECK_STR(s.status_message, NULL);
  free_status(&s);

  /* Reset after the head: a read failure. */
  CHECK(get(h, "/rst-body", &r, &e) == -1);
  /* The handle now has two failures (rst-head, rst-body) and five successes: the four earlier ones
     plus the /status just above. */
  CHECK_EQ_U(e.code, 1004);
  CHECK_PREFIX(e.message, "health response read failed: ");
  free_error(&e);
  m = metrics_of(h);
  CHECK_EQ_U(m.failed_requests, 2);
  CHECK_EQ_U(m.successful_requests, 5);

  /* An 11-byte authority: /status counts 119 request bytes. */
  QuorbH2ClientConfig c11 = config_for("127.0.0.1", port, short_name, ca);
  QuorbH2Client* h11 = must_connect(&c11, __LINE__);
  if (h11) {
    CHECK(get(h11, "/status", &r, &e) == 0);
    CHECK_EQ_U(metrics_of(h11).last_request_bytes, 119);
    CHECK(get(h11, "/authority", &r, &e) == 0);
    CHECK_EQ_U(body_len(&r), 11);
    CHECK(quorb_h2_client_get_status(h11, &s, NULL) == 0);
    /* No test_profile_name was set, so the profile is NULL rather than an empty string. */
    CHECK_STR(s.profile, NULL);
    free_status(&s);
  }

  /* Two handles at once. */
  QuorbH2Client* h2 = must_connect(&c, __LINE__);
  if (h2 && h11) {
    struct pair_args a = {h11, 0}, b = {h2, 0};
    pthread_t ta, tb;
    pthread_create(&ta, NULL, hammer, &a);
    pthread_create(&tb, NULL, hammer, &b);
    pthread_join(ta, NULL);
    pthread_join(tb, NULL);
    CHECK_EQ_U(a.ok, 5);
    CHECK_EQ_U(b.ok, 5);
    /* Metrics are kept per handle: h2 shows only its own 5 requests, not h11's. */
    CHECK_EQ_U(metrics_of(h2).successful_requests, 5);
  }

  /* A request never answered: the time-out row, and the stream was reset. */
  QuorbH2ClientConfig ct = c;
  ct.timeout_ms = 300;
  QuorbH2Client* ht = must_connect(&ct, __LINE__);
  if (ht) {
    /* The message names the configured limit. After the time-out the handle is marked disconnected
       and the failure counted. */
    CHECK(get(ht, "/hang", &r, &e) == -1);
    CHECK_EQ_U(e.code, 1004);
    CHECK_STR(e.message, "health request timed out after 300 ms");
    CHECK(quorb_h2_client_get_status(ht, &s, NULL) == 0);
    CHECK_EQ_U(s.connected, 0);
    CHECK_EQ_U(s.status_code, 2002);
    CHECK_STR(s.status_message, e.message);
    free_status(&s);
    free_error(&e);
    CHECK_EQ_U(metrics_of(ht).failed_requests, 1);
    /* The same handle serves the next request and shows connected again. /last-reset reports, as a
       one-byte body, the code of the reset the server last received. */
    CHECK(get(ht, "/last-reset", &r, &e) == 0);
    CHECK_EQ_U(body_len(&r), 1); /* "8": CANCEL */
    CHECK(quorb_h2_client_get_status(ht, &s, NULL) == 0);
    CHECK_EQ_U(s.connected, 1);
    free_status(&s);
  }

  /* GOAWAY with PROTOCOL_ERROR: 2001, then every request fails with 2002. */
  QuorbH2Client* hg = must_connect(&c, __LINE__);
  if (hg) {
    /* The request that triggers the GOAWAY is itself answered. The disconnect shows up only later
       in the status, hence the poll. */
    CHECK(get(hg, "/goaway-error", &r, &e) == 0);
    CHECK(wait_disconnected(hg, &s));
    CHECK_EQ_U(s.status_code, 2001);
    CHECK_PREFIX(s.status_message, "HTTP/2 connection ended: ");
    CHECK(s.status_message && strstr(s.status_message, "PROTOCOL_ERROR"));
    free_status(&s);
    /* Once the connection has ended, every request fails at send, and status code 2002 replaces
       the 2001 left by the GOAWAY. */
    CHECK(get(hg, "/status", &r, &e) == -1);
    CHECK_EQ_U(e.code, 1004);
    CHECK_PREFIX(e.message, "health request send failed: ");
    free_error(&e);
    CHECK(quorb_h2_client_get_status(hg, &s, NULL) == 0);
    CHECK_EQ_U(s.connected, 0);
    CHECK_EQ_U(s.status_code, 2002);
    free_status(&s);
    m = metrics_of(hg);
    /* The /goaway-error request counts as the one success, and the refused /status as the one
       failure. */
    CHECK_EQ_U(m.failed_requests, 1);
    CHECK_EQ_U(m.successful_requests, 1);
    quorb_h2_client_free(hg);
  }

  /* A graceful GOAWAY: not connected, the code unchanged. */
  QuorbH2Client* hq = must_connect(&c, __LINE__);
  if (hq) {
    /* A graceful GOAWAY leaves the status code at 0 and the message NULL, although connected drops
       to 0. */
    CHECK(get(hq, "/goaway-graceful", &r, &e) == 0);
    CHECK(wait_disconnected(hq, &s));
    CHECK_EQ_U(s.status_code, 0);
    CHECK_STR(s.status_message, NULL);
    free_status(&s);
    quorb_h2_client_free(hq);
  }

  /* Stop closes the connection (this process holds one established
   * connection to the server fewer), then the handle answers 1005 until it
   * is freed. */
  int before = established_to(port), after = before;
  CHECK_EQ_U(quorb_h2_client_stop(h), 0);
  /* The count is polled for up to 250 × 20 ms until it drops, because the socket may close after
     stop has returned. */
  for (int i = 0; i < 250 && after >= before; i++) {
    sleep_ms(20);
    after = established_to(port);
  }
  /* The count must drop by exactly one: stop closes this handle's connection only, and the others
     stay established. */
  CHECK_EQ_U(after, before - 1);
  /* After stop, status, metrics and requests all answer 1005 until the handle is freed. */
  CHECK(quorb_h2_client_get_status(h, &s, &e) == -1);
  CHECK_EQ_U(e.code, 1005);
  CHECK_STR(e.message, "HTTP/2 client is not connected");
  CHECK(s.endpoint == NULL);
  free_error(&e);
  CHECK(quorb_h2_client_get_last_metrics(h, &m, &e) == -1);
  CHECK_EQ_U(e.code, 1005);
  free_error(&e);
  CHECK(get(h, "/status", &r, &e) == -1);
  CHECK_EQ_U(e.code, 1005);
  free_error(&e);
  /* A second stop on a stopped handle still returns 0. */
  CHECK_EQ_U(quorb_h2_client_stop(h), 0);
  quorb_h2_client_free(h);

  /* Free of connected handles. */
  quorb_h2_client_free(h11);
  quorb_h2_client_free(h2);
  quorb_h2_client_free(ht);

  /* The log lines. */
  static char log[1 << 20];
  /* The 1 MiB buffer is static, which keeps it off the stack. */
  CHECK(read_whole(log_file, log, sizeof log));
  /* This is the connect line of h, with the trimmed profile in Some("...") form. */
  snprintf(expect, sizeof expect,
           "quorb_sdk::ffi - quorb ffi h2 client connected endpoint=%s sni=localhost alpn=[\"h2\"] "
           "profile=Some(\"probe\")",
           endpoint);
  CHECK(strstr(log, expect));
  /* h11's connect logs its short name as sni and profile=None, because no profile was set. */
  snprintf(expect, sizeof expect, "quorb ffi h2 client connected endpoint=%s sni=%s alpn=[\"h2\"] profile=None",
           endpoint, short_name);
  CHECK(strstr(log, expect));
  /* At least one driver of a probe-profile connection logged its end at WARN. The text after ": "
     varies, so the pattern stops there. */
  snprintf(expect, sizeof expect,
           "WARN  quorb_sdk::ffi - quorb ffi h2 connection driver ended endpoint=%s sni=localhost alpn=[\"h2\"] "
           "profile=Some(\"probe\"): ",
           endpoint);
  CHECK(strstr(log, expect));
  /* This DEBUG line appears only because the driver runs this mode with QUORB_SDK_LOG=debug. */
  snprintf(expect, sizeof expect, "DEBUG quorb_sdk::ffi - quorb ffi h2 client stopped endpoint=%s sni=localhost", endpoint);
  CHECK(strstr(log, expect));
  /* On failure the whole log is printed, so a missing line can be compared with what was written. */
  if (failures) fprintf(stderr, "log:\n%s\n", log);
  return failures ? 1 : 0;
}

/* ---- setup: what a connect meets ---- */

/* A listener that accepts TCP (through the backlog) and never speaks. */
static int silent_listener(int* port) {
  /* A zeroed sin_port lets the kernel pick a free port, and getsockname reads it back. The kernel
     completes connections into the backlog without accept, so a TLS client waits for a handshake
     that never comes. Any failure exits with 2. */
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, (struct sockaddr*)&a, sizeof a) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, (struct sockaddr*)&a, &len) != 0) {
    perror("silent listener");
    exit(2);
  }
  *port = ntohs(a.sin_port);
  return fd;
}

static int setup(int health_port, const char* ca, int noalpn_port, int alpn_port, int v6_port, const char* log_file) {
  char expect[256];
  QuorbH2Response r;
  QuorbFfiError e = {0, NULL};
  QuorbH2Status s;

  /* Argument tables that need no server. */
  QuorbH2ClientConfig c = config_for("   ", 443, NULL, NULL);
  /* An address of spaces gets the same message as a NULL one: a blank address is treated as
     absent. */
  CHECK_CONNECT_ERROR(&c, "1000 argument 'server_addr' must not be null");
  c.server_addr = NULL;
  CHECK_CONNECT_ERROR(&c, "1000 argument 'server_addr' must not be null");
  c = config_for("127.0.0.1", 0, NULL, NULL);
  /* Port 0 is refused as a config error (1002), before any dial. */
  CHECK_CONNECT_ERROR(&c, "1002 QuorbH2ClientConfig.server_port must be greater than 0");
  c = config_for("127.0.0.1", 443, "\xc3\x28", NULL);
  /* The byte pair is one the expected error reports as invalid UTF-8; this row comes back as 1001. */
  CHECK_CONNECT_ERROR(&c, "1001 argument 'server_name' contains invalid UTF-8");
  c = config_for("127.0.0.1", 443, NULL, NULL);
  c.alpn_csv = "http/1.1";
  /* An ALPN list without h2 is refused at the config stage (1002), unlike the negotiated-ALPN
     errors below, which are 1004. */
  CHECK_CONNECT_ERROR(&c, "1002 QuorbH2ClientConfig.alpn_csv must include 'h2'");
  QuorbH2Client* untouched = NULL;
  /* A NULL error pointer still yields -1; it just gives no record to read. */
  CHECK(quorb_h2_client_connect(&c, &untouched, NULL) == -1); /* no error record */
  c.alpn_csv = NULL;
  c.ca_file = "/nonexistent/ca.pem";
  /* A missing CA file fails while the connector is built. The OS reason follows the prefix, so
     only the prefix is compared. */
  CHECK_CONNECT_ERROR_PREFIX(&c, "1002 failed to build verified TLS connector: ");

  /* Nobody speaks TLS: the stage-1 time limit. */
  int silent_port = 0;
  int silent = silent_listener(&silent_port);
  c = config_for("127.0.0.1", silent_port, "localhost", ca);
  c.timeout_ms = 300;
  snprintf(expect, sizeof expect, "1004 timed out connecting to 127.0.0.1:%d", silent_port);
  /* The 300 ms limit covers the TLS stage, so the silent listener yields 1004 "timed out" rather
     than a handshake error. */
  CHECK_CONNECT_ERROR(&c, expect);
  close(silent);

  /* A server that picks http/1.1; one that echoes H2 in upper case. */
  c = config_for("127.0.0.1", alpn_port, "localhost", ca);
  c.alpn_csv = "h2,http/1.1";
  /* The server is started with "http/1.1,H2". Offered both, it settles on http/1.1, which the
     client then refuses. */
  CHECK_CONNECT_ERROR(&c, "1004 negotiated ALPN [\"http/1.1\"] does not include 'h2'");
  c.alpn_csv = "H2";
  /* "H2" passes the config check, since the failure is 1004 and not 1002. The negotiated "H2" is
     still refused: the check after the handshake does not accept "H2" in place of 'h2'. */
  CHECK_CONNECT_ERROR(&c, "1004 negotiated ALPN [\"H2\"] does not include 'h2'");

  /* No ALPN negotiated, HTTP/2 spoken anyway. */
  c = config_for("127.0.0.1", noalpn_port, "localhost", ca);
  QuorbH2Client* h = must_connect(&c, __LINE__);
  if (h) {
    CHECK(quorb_h2_client_get_status(h, &s, &e) == 0);
    /* With no ALPN negotiated, the status reports an empty string rather than NULL, and the
       request below still gets 200. */
    CHECK_STR(s.alpn, "");
    free_status(&s);
    CHECK(get(h, "/status", &r, &e) == 0);
    CHECK_EQ_U(r.http_status, 200);
    quorb_h2_client_free(h);
  }

  /* Certificates: a wrong name in CA mode, a self-signed server without
   * ca_file, with it, and with the opt-in. */
  c = config_for("127.0.0.1", health_port, "wrong.test", ca);
  snprintf(expect, sizeof expect, "1004 TLS handshake failed for 127.0.0.1:%d: ", health_port);
  /* A name the certificate does not cover fails in the handshake. The verifier's reason follows
     the prefix. */
  CHECK_CONNECT_ERROR_PREFIX(&c, expect);
  c = config_for("127.0.0.1", health_port, "localhost", NULL);
  /* Without ca_file the self-signed test certificate is not trusted, and a ca_file of one space
     behaves the same. */
  CHECK_CONNECT_ERROR_PREFIX(&c, expect);
  c.ca_file = " ";
  CHECK_CONNECT_ERROR_PREFIX(&c, expect);
  c.ca_file = ca;
  h = must_connect(&c, __LINE__);
  quorb_h2_client_free(h);
  /* With the opt-in set, neither a CA nor a matching name is needed for the connect and a request
     to succeed. */
  setenv("QUORB_H2_ALLOW_INSECURE", "1", 1);
  c.ca_file = NULL;
  c.server_name = "any.name.test";
  h = must_connect(&c, __LINE__);
  if (h) {
    CHECK(get(h, "/status", &r, &e) == 0);
    quorb_h2_client_free(h);
  }
  unsetenv("QUORB_H2_ALLOW_INSECURE");
  /* The variable is read at each connect, so once it is unset the same config fails again. */
  CHECK_CONNECT_ERROR_PREFIX(&c, expect);
  static char log[1 << 20];
  CHECK(read_whole(log_file, log, sizeof log));
  char warning[256];
  snprintf(warning, sizeof warning,
           "WARN  quorb_sdk::ffi - quorb ffi h2 client connecting to 127.0.0.1:%d without certificate verification "
           "(QUORB_H2_ALLOW_INSECURE=1)",
           health_port);
  const char* first = strstr(log, warning);
  CHECK(first);
  /* The warning must appear exactly once: the failing connects before and after the opt-in write
     none. */
  CHECK(first && strstr(first + 1, warning) == NULL); /* only the opted-in connect */

  /* Nothing listens: the dial's error. */
  int closed_port = 0;
  /* The port was just bound and released, so the dial is expected to find no listener. */
  close(silent_listener(&closed_port));
  c = config_for("127.0.0.1", closed_port, NULL, NULL);
  /* ",," passes validation: the expected error is a 1004 dial error, not the 1002 ALPN one. The
     dial failure is reported under the TLS handshake prefix. */
  c.alpn_csv = ",,";
  snprintf(expect, sizeof expect, "1004 TLS handshake failed for 127.0.0.1:%d: ", closed_port);
  CHECK_CONNECT_ERROR_PREFIX(&c, expect);

  /* An IPv6 literal: bracketed authority, bare endpoint. */
  c = config_for("::1", v6_port, NULL, ca);
  h = must_connect(&c, __LINE__);
  if (h) {
    char authority[64], endpoint[64];
    snprintf(authority, sizeof authority, "[::1]:%d", v6_port);
    snprintf(endpoint, sizeof endpoint, "::1:%d", v6_port);
    CHECK(quorb_h2_client_get_status(h, &s, &e) == 0);
    CHECK_STR(s.endpoint, endpoint);
    CHECK_STR(s.sni, "::1");
    free_status(&s);
    CHECK(get(h, "/authority", &r, &e) == 0);
    CHECK_EQ_U(body_len(&r), strlen(authority));
    CHECK_EQ_U(metrics_of(h).last_request_bytes, request_bytes(authority, "/authority"));
    quorb_h2_client_free(h);
  }
  /* Reached with or without a connection. If no call wrote a message, the record is still {0,
     NULL}. */
  free_error(&e);
  return failures ? 1 : 0;
}

/* ---- nghttpd ---- */

static int nghttpd(int tls_port, const char* ca, int plain_port) {
  QuorbH2Response r;
  QuorbFfiError e = {0, NULL};
  QuorbH2ClientConfig c = config_for("127.0.0.1", tls_port, "localhost", ca);
  QuorbH2Client* h = must_connect(&c, __LINE__);
  if (h) {
    /* The driver writes hello.txt into the docroot and no missing.txt, so the answers are 200 and
       then 404. */
    CHECK(get(h, "/hello.txt", &r, &e) == 0);
    CHECK_EQ_U(r.http_status, 200);
    CHECK(get(h, "/missing.txt", &r, &e) == 0);
    CHECK_EQ_U(r.http_status, 404);
    QuorbH2Metrics m = metrics_of(h);
    /* A 404 still counts as a success, and last_http_status keeps the later one. */
    CHECK_EQ_U(m.successful_requests, 2);
    CHECK_EQ_U(m.last_http_status, 404);
    quorb_h2_client_free(h);
  }
  char expect[128];
  /* The plain port speaks HTTP/2 without TLS, so the connect fails in the handshake. */
  snprintf(expect, sizeof expect, "1004 TLS handshake failed for 127.0.0.1:%d: ", plain_port);
  c = config_for("127.0.0.1", plain_port, "localhost", ca);
  CHECK_CONNECT_ERROR_PREFIX(&c, expect);
  free_error(&e);
  return failures ? 1 : 0;
}

/* Each mode is picked only with its exact argument count. Ports go through atoi, so a non-numeric
   port becomes 0. Anything else prints usage and returns 2. */
int main(int argc, char** argv) {
  if (argc == 6 && strcmp(argv[1], "health") == 0) return health(atoi(argv[2]), argv[3], argv[4], argv[5]);
  if (argc == 8 && strcmp(argv[1], "setup") == 0)
    return setup(atoi(argv[2]), argv[3], atoi(argv[4]), atoi(argv[5]), atoi(argv[6]), argv[7]);
  if (argc == 5 && strcmp(argv[1], "nghttpd") == 0) return nghttpd(atoi(argv[2]), argv[3], atoi(argv[4]));
  fprintf(stderr, "usage: see the head of %s\n", __FILE__);
  return 2;
}
