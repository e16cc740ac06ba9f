/* libquorb demo: creates a client from a JSON configuration file (or, with
 * no file, from a built-in direct-mode configuration that needs no server),
 * starts its local SOCKS5/HTTP proxy on 127.0.0.1, prints the port and every
 * event, and stops cleanly on Ctrl-C.
 *
 *   quorb_demo [config.json] [listen host:port]
 *
 * Uses only the public header, quorb/quorb.h. */
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quorb/quorb.h"

/* Direct mode: every connection goes straight to its target, so the node
 * below is never dialled. */
static const char kDefaultConfig[] =
    "{\"tag\":\"demo\",\"server_addr\":\"127.0.0.1\",\"server_port\":8388,"
    "\"protocol\":\"shadowsocks\",\"cipher\":\"aes-128-gcm\",\"password\":\"demo\","
    "\"proxy_mode\":\"direct\"}";

static pthread_mutex_t print_lock = PTHREAD_MUTEX_INITIALIZER;

/* Runs on the library's worker threads, possibly on several at once. */
static void on_event(const char* event_json) {
  pthread_mutex_lock(&print_lock);
  printf("event: %s\n", event_json);
  fflush(stdout);
  pthread_mutex_unlock(&print_lock);
}

static char* read_file(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  size_t cap = 4096, len = 0;
  char* buf = malloc(cap);
  size_t n;
  while (buf && (n = fread(buf + len, 1, cap - len - 1, f)) > 0) {
    len += n;
    if (cap - len <= 1) {
      char* bigger = realloc(buf, cap *= 2);
      if (!bigger) free(buf);
      buf = bigger;
    }
  }
  fclose(f);
  if (buf) buf[len] = '\0';
  return buf;
}

int main(int argc, char** argv) {
  const char* config_path = argc > 1 ? argv[1] : NULL;
  const char* listen = argc > 2 ? argv[2] : "127.0.0.1:0";

  /* Ctrl-C is taken by sigwait below; the library's threads, started later,
   * inherit the blocked mask. */
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, NULL);

  printf("libquorb %s\n", quorb_version());
  char* config = config_path ? read_file(config_path) : NULL;
  if (config_path && !config) {
    fprintf(stderr, "cannot read %s\n", config_path);
    return 1;
  }
  QuorbClient* client = quorb_client_create(config ? config : kDefaultConfig);
  free(config);
  if (!client) {
    fprintf(stderr, "quorb_client_create failed: %s\n", quorb_last_error());
    return 1;
  }
  char* summary = quorb_client_summary(client);
  printf("%s\n", summary);
  quorb_free_string(summary);
  quorb_set_event_callback(client, on_event);

  int port = quorb_local_proxy_start(client, listen);
  if (port <= 0) {
    fprintf(stderr, "quorb_local_proxy_start failed (%d): %s\n", port, quorb_last_error());
    quorb_client_destroy(client);
    return 1;
  }
  pthread_mutex_lock(&print_lock);
  printf("local proxy (SOCKS5 and HTTP) listening on 127.0.0.1:%d\n", port);
  printf("try: curl -x socks5h://127.0.0.1:%d http://example.com/\n", port);
  printf("press Ctrl-C to stop\n");
  fflush(stdout);
  pthread_mutex_unlock(&print_lock);

  int sig = 0;
  sigwait(&stop_signals, &sig);

  char* stats = quorb_stats_snapshot(client);
  pthread_mutex_lock(&print_lock);
  printf("\nstopping; statistics: %s\n", stats);
  pthread_mutex_unlock(&print_lock);
  quorb_free_string(stats);
  quorb_set_event_callback(client, NULL);
  if (quorb_local_proxy_stop(client) != 0) fprintf(stderr, "stop failed: %s\n", quorb_last_error());
  quorb_client_destroy(client);
  printf("stopped\n");
  return 0;
}
