/* The C boundary under concurrency, through libquorb.so and quorb/quorb.h
 * alone: replacing the event callback or the socket protector waits for
 * calls of the old one, a destroyed client delivers no event, and a fixed
 * port can be stopped and started again at once.
 * Prints each failed check and exits with 1 when any failed. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdatomic.h>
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

int main(void) {
  callback_quiescence();
  protector_quiescence();
  no_event_after_destroy();
  stop_start_on_one_port();
  if (failures) fprintf(stderr, "%d checks failed\n", failures);
  return failures ? 1 : 0;
}
