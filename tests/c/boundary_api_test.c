/* The C boundary under concurrency, through libquorb.so and quorb/quorb.h
 * alone: replacing the event callback or the socket protector waits for
 * calls of the old one, a destroyed client delivers no event, and a fixed
 * port can be stopped and started again at once.
 * Prints each failed check and exits with 1 when any failed. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "quorb/quorb.h"
#include "c_check.h"

static const char kDirectClient[] =
    "{\"tag\":\"demo\",\"server_addr\":\"127.0.0.1\",\"server_port\":9,\"protocol\":\"ss\","
    "\"cipher\":\"aes-128-gcm\",\"password\":\"x\",\"proxy_mode\":\"direct\"}";

static atomic_int in_call, calls;

/* Slow on purpose: the replacing thread must wait for it. */
static void slow_callback(const char* json) {
  (void)json;
  atomic_store(&in_call, 1);
  atomic_fetch_add(&calls, 1);
  sleep_ms(200);
  atomic_store(&in_call, 0);
}

static void counting_callback(const char* json) {
  (void)json;
  atomic_fetch_add(&calls, 1);
}

static int slow_protector(int fd, void* user_data) {
  (void)fd;
  (void)user_data;
  atomic_store(&in_call, 1);
  atomic_fetch_add(&calls, 1);
  sleep_ms(200);
  atomic_store(&in_call, 0);
  return 1;
}

static int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    close(fd);
    return -1;
  }
  struct timeval tv = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

/* A listener on 127.0.0.1; its port in *port. */
static int listen_loopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, (struct sockaddr*)&a, sizeof a);
  listen(fd, 16);
  getsockname(fd, (struct sockaddr*)&a, &len);
  *port = ntohs(a.sin_port);
  return fd;
}

/* A client whose first byte is no protocol: the session's error event. */
static void provoke_error_event(int proxy_port) {
  int fd = connect_to(proxy_port);
  send(fd, "\x04\x01", 2, 0);
  char b[16];
  while (recv(fd, b, sizeof b, 0) > 0) {
  }
  close(fd);
}

/* SOCKS5 CONNECT to 127.0.0.1:port; the client socket, -1 unless it succeeded. */
static int socks5_connect(int proxy_port, int port) {
  int fd = connect_to(proxy_port);
  unsigned char req[13] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, (unsigned char)(port >> 8), (unsigned char)port};
  send(fd, req, sizeof req, 0);
  unsigned char reply[12];
  size_t got = 0;
  while (got < sizeof reply) {
    ssize_t n = recv(fd, reply + got, sizeof reply - got, 0);
    if (n <= 0) break;
    got += (size_t)n;
  }
  if (got != sizeof reply || reply[3] != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

static void wait_in_call(void) {
  for (int i = 0; i < 500 && !atomic_load(&in_call); i++) sleep_ms(10);
  CHECK(atomic_load(&in_call));
}

struct Provoke {
  int proxy_port;
  int target_port;
};

static void* provoke_thread(void* arg) {
  provoke_error_event(((struct Provoke*)arg)->proxy_port);
  return NULL;
}

static void* dial_thread(void* arg) {
  struct Provoke* p = arg;
  int fd = socks5_connect(p->proxy_port, p->target_port);
  if (fd >= 0) close(fd);
  return NULL;
}

static void callback_quiescence(void) {
  QuorbClient* c = quorb_client_create(kDirectClient);
  int port = quorb_local_proxy_start(c, "127.0.0.1:0");
  CHECK(port > 0);
  quorb_set_event_callback(c, slow_callback);
  struct Provoke p = {port, 0};
  pthread_t t;
  pthread_create(&t, NULL, provoke_thread, &p);
  wait_in_call();
  CHECK(quorb_set_event_callback(c, NULL) == 0);
  CHECK(atomic_load(&in_call) == 0); /* returned only after the call ended */
  pthread_join(t, NULL);
  int seen = atomic_load(&calls);
  provoke_error_event(port);
  sleep_ms(100);
  CHECK(atomic_load(&calls) == seen);
  quorb_client_destroy(c);
}

static void protector_quiescence(void) {
  QuorbClient* c = quorb_client_create(kDirectClient);
  int port = quorb_local_proxy_start(c, "127.0.0.1:0");
  int target_port;
  int target = listen_loopback(&target_port);
  atomic_store(&calls, 0);
  quorb_set_socket_protector(slow_protector, NULL);
  struct Provoke p = {port, target_port};
  pthread_t t;
  pthread_create(&t, NULL, dial_thread, &p);
  wait_in_call();
  CHECK(quorb_set_socket_protector(NULL, NULL) == 0);
  CHECK(atomic_load(&in_call) == 0);
  pthread_join(t, NULL);
  int seen = atomic_load(&calls);
  int fd = socks5_connect(port, target_port);
  CHECK(fd >= 0);
  if (fd >= 0) close(fd);
  CHECK(atomic_load(&calls) == seen);
  close(target);
  quorb_client_destroy(c);
}

/* A relay still open when its client is destroyed ends later without an event. */
static void no_event_after_destroy(void) {
  QuorbClient* c = quorb_client_create(kDirectClient);
  int port = quorb_local_proxy_start(c, "127.0.0.1:0");
  int target_port;
  int target = listen_loopback(&target_port);
  atomic_store(&calls, 0);
  quorb_set_event_callback(c, counting_callback);
  int fd = socks5_connect(port, target_port);
  CHECK(fd >= 0);
  int accepted = accept(target, NULL, NULL);
  for (int i = 0; i < 500 && atomic_load(&calls) < 2; i++) sleep_ms(10); /* decision, established */
  quorb_client_destroy(c);
  int seen = atomic_load(&calls);
  close(fd);
  close(accepted);
  sleep_ms(300); /* the relay ends and would report its close here */
  CHECK(atomic_load(&calls) == seen);
  close(target);
}

static void stop_start_on_one_port(void) {
  int port;
  close(listen_loopback(&port));
  char addr[32];
  snprintf(addr, sizeof addr, "127.0.0.1:%d", port);
  QuorbClient* c = quorb_client_create(kDirectClient);
  int failed = 0;
  for (int i = 0; i < 50; i++) {
    int got = quorb_local_proxy_start(c, addr);
    if (got != port) {
      fprintf(stderr, "cycle %d: start gave %d: %s\n", i, got, quorb_last_error() ? quorb_last_error() : "");
      failed++;
    }
    if (quorb_local_proxy_stop(c) != 0) failed++;
  }
  CHECK(failed == 0);
  quorb_client_destroy(c);
}

/* ---- exports called from inside the callback while the app starts or stops ---- */

static QuorbClient* reentry_client;
static atomic_int reentry_go, reentry_calls;

/* On each closed connection: once the app is inside start or stop, read the
 * client through the exports the callback may call. */
static void reentrant_callback(const char* json) {
  if (!strstr(json, "connection_closed")) return;
  for (int i = 0; i < 500 && !atomic_load(&reentry_go); i++) sleep_ms(10);
  sleep_ms(100); /* the app's call is under way */
  QuorbClient* c = reentry_client;
  quorb_free_string(quorb_stats_snapshot(c));
  (void)quorb_local_proxy_is_running(c);
  (void)quorb_tun_is_running(c);
  (void)quorb_client_apply_rule_set_json(c, "{\"id\":\"reentry\",\"rules\":[]}");
  atomic_fetch_add(&reentry_calls, 1);
}

/* What the app is doing, for the watchdog's message. */
static const char* _Atomic app_step = "";

/* Fails the whole program when it is still waiting after 60 s. */
static void* watchdog(void* arg) {
  for (int i = 0; i < 6000; i++) {
    if (atomic_load((atomic_int*)arg)) return NULL;
    sleep_ms(10);
  }
  fprintf(stderr, "still waiting after 60 s (deadlock) in: %s\n", atomic_load(&app_step));
  _exit(1);
}

enum { kReentryConnections = 6 };

/* Opens connections through the proxy and returns with the target ends in
 * accepted[]; the client ends in clients[]. */
static void open_relays(int proxy_port, int target, int target_port, int* clients, int* accepted) {
  for (int i = 0; i < kReentryConnections; i++) {
    clients[i] = socks5_connect(proxy_port, target_port);
    CHECK(clients[i] >= 0);
    accepted[i] = accept(target, NULL, NULL);
  }
}

static void close_relays(int* clients, int* accepted) {
  for (int i = 0; i < kReentryConnections; i++) {
    close(accepted[i]);
    if (clients[i] >= 0) close(clients[i]);
  }
}

/* Relays of a stopped proxy end while the app starts it again, and their
 * callbacks read the client meanwhile; then the same while it stops, and
 * while it starts the TUN engine. */
/* Relays through the proxy end (after the proxy stops, with stop_proxy) and
 * their callbacks wait until the app is inside its next call, `step`. */
static void end_relays_before(QuorbClient* c, int stop_proxy, const char* step, int port, int target,
                              int target_port) {
  int clients[kReentryConnections], accepted[kReentryConnections];
  open_relays(port, target, target_port, clients, accepted);
  if (stop_proxy) CHECK(quorb_local_proxy_stop(c) == 0);
  atomic_store(&reentry_go, 0);
  atomic_store(&reentry_calls, 0);
  close_relays(clients, accepted);
  sleep_ms(50); /* the relays' callbacks wait for the app's call */
  atomic_store(&reentry_go, 1);
  atomic_store(&app_step, step);
}

static void await_reentry_calls(void) {
  for (int i = 0; i < 500 && atomic_load(&reentry_calls) < kReentryConnections; i++) sleep_ms(10);
  CHECK(atomic_load(&reentry_calls) == kReentryConnections);
}

static void reentry_during_start_and_stop(void) {
  atomic_int done = 0;
  pthread_t dog;
  pthread_create(&dog, NULL, watchdog, &done);
  int target_port;
  int target = listen_loopback(&target_port);
  QuorbClient* c = quorb_client_create(kDirectClient);
  reentry_client = c;
  int port = quorb_local_proxy_start(c, "127.0.0.1:0");
  CHECK(port > 0);
  char addr[32];
  snprintf(addr, sizeof addr, "127.0.0.1:%d", port);
  CHECK(quorb_set_event_callback(c, reentrant_callback) == 0);

  end_relays_before(c, 1, "start while callbacks read the client", port, target, target_port);
  CHECK(quorb_local_proxy_start(c, addr) == port);
  await_reentry_calls();

  /* Stop while the callbacks read: the port is free when stop returns. */
  end_relays_before(c, 0, "stop while callbacks read the client", port, target, target_port);
  CHECK(quorb_local_proxy_stop(c) == 0);
  atomic_store(&app_step, "start after that stop");
  const int again = quorb_local_proxy_start(c, addr);
  if (again != port) fprintf(stderr, "start after stop gave %d: %s\n", again, quorb_last_error() ? quorb_last_error() : "");
  CHECK(again == port);
  await_reentry_calls();

  end_relays_before(c, 0, "TUN start while callbacks read the client", port, target, target_port);
  CHECK(quorb_tun_start(c, NULL) == 0);
  await_reentry_calls();
  CHECK(quorb_tun_stop(c) == 0);
  atomic_store(&app_step, "destroy");
  quorb_client_destroy(c);
  close(target);
  atomic_store(&done, 1);
  pthread_join(dog, NULL);
}

/* ---- destroy from inside the callback ---- */

static QuorbClient* doomed_client;
static atomic_int doomed_destroyed;

static void destroying_callback(const char* json) {
  (void)json;
  if (atomic_exchange(&doomed_destroyed, 1)) return;
  quorb_client_destroy(doomed_client);
}

/* The client is destroyed by its own callback on the first event of a relay
 * that then carries data and ends (run under ASan for the lifetimes). */
static void destroy_from_callback(void) {
  int target_port;
  int target = listen_loopback(&target_port);
  doomed_client = quorb_client_create(kDirectClient);
  atomic_store(&doomed_destroyed, 0);
  int port = quorb_local_proxy_start(doomed_client, "127.0.0.1:0");
  CHECK(port > 0);
  CHECK(quorb_set_event_callback(doomed_client, destroying_callback) == 0);
  int fd = socks5_connect(port, target_port);
  CHECK(fd >= 0);
  int accepted = accept(target, NULL, NULL);
  for (int i = 0; i < 500 && !atomic_load(&doomed_destroyed); i++) sleep_ms(10);
  CHECK(atomic_load(&doomed_destroyed));
  CHECK(send(fd, "ping", 4, 0) == 4);
  char b[8];
  CHECK(recv(accepted, b, sizeof b, 0) == 4);
  CHECK(send(accepted, "pong", 4, 0) == 4);
  CHECK(recv(fd, b, sizeof b, 0) == 4);
  close(fd);
  close(accepted);
  sleep_ms(300); /* the relay ends after its client */
  /* The port is closed with the client. */
  CHECK(connect_to(port) < 0);
  close(target);
}

/* ---- several threads on one client ---- */

static QuorbClient* shared_client;
static atomic_int shared_stop, shared_bad;

static void reading_callback(const char* json) {
  (void)json;
  quorb_free_string(quorb_stats_snapshot(shared_client));
  (void)quorb_local_proxy_is_running(shared_client);
}

static void expect_one_of(int rc, int a, int b) {
  if (rc != a && rc != b) {
    fprintf(stderr, "unexpected result %d\n", rc);
    atomic_fetch_add(&shared_bad, 1);
  }
}

static void* client_driver(void* arg) {
  const int t = (int)(intptr_t)arg;
  QuorbClient* c = shared_client;
  uint8_t buf[2048];
  size_t n = 0;
  static const uint8_t junk[20] = {0x45};
  for (int i = 0; !atomic_load(&shared_stop); i++) {
    switch ((t + i) % 8) {
      case 0: {
        int port = quorb_local_proxy_start(c, "127.0.0.1:0");
        expect_one_of(port > 0 ? 1 : port, 1, -4);
        break;
      }
      case 1: expect_one_of(quorb_local_proxy_stop(c), 0, -3); break;
      case 2: expect_one_of(quorb_tun_start(c, NULL), 0, -5); break;
      case 3: expect_one_of(quorb_tun_stop(c), 0, -3); break;
      case 4:
        expect_one_of(quorb_client_set_proxy_mode(c, i % 2 ? "rule" : "direct"), 0, 0);
        expect_one_of(quorb_client_apply_rule_set_json(c, "{\"id\":\"t\",\"rules\":[]}"), 0, 0);
        break;
      case 5:
        expect_one_of(quorb_tun_feed_packet(c, junk, sizeof junk), 0, -4);
        expect_one_of(quorb_tun_poll_response(c, buf, sizeof buf, &n), 1, -4);
        break;
      case 6:
        quorb_free_string(quorb_stats_snapshot(c));
        quorb_free_string(quorb_client_test_rule(c, "example.com"));
        break;
      default:
        (void)quorb_tun_is_running(c);
        (void)quorb_local_proxy_is_running(c);
        quorb_free_string(quorb_client_summary(c));
        break;
    }
  }
  return NULL;
}

/* Start, stop, controls and queries from four threads at once, then destroy
 * with whatever runs (for the sanitizer build). */
static void four_threads_on_one_client(void) {
  atomic_int done = 0;
  pthread_t dog;
  pthread_create(&dog, NULL, watchdog, &done);
  shared_client = quorb_client_create(kDirectClient);
  CHECK(quorb_set_event_callback(shared_client, reading_callback) == 0);
  atomic_store(&shared_stop, 0);
  atomic_store(&app_step, "four threads on one client");
  pthread_t threads[4];
  for (int t = 0; t < 4; t++) pthread_create(&threads[t], NULL, client_driver, (void*)(intptr_t)t);
  sleep_ms(1500);
  atomic_store(&shared_stop, 1);
  for (int t = 0; t < 4; t++) pthread_join(threads[t], NULL);
  CHECK(atomic_load(&shared_bad) == 0);
  quorb_client_destroy(shared_client);
  atomic_store(&done, 1);
  pthread_join(dog, NULL);
}

int main(void) {
  callback_quiescence();
  protector_quiescence();
  no_event_after_destroy();
  stop_start_on_one_port();
  reentry_during_start_and_stop();
  destroy_from_callback();
  four_threads_on_one_client();
  if (failures) fprintf(stderr, "%d checks failed\n", failures);
  return failures ? 1 : 0;
}
