/* The helper's server loop, state record and actions, with the platform
   (utun opener and tool runner) passed in. */
#ifndef QUORB_TUN_HELPER_DAEMON_H
#define QUORB_TUN_HELPER_DAEMON_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "protocol.h"
#include "runner.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TH_IFNAME_SIZE 16
#define TH_ERROR_SIZE 8192

typedef struct HelperState {
  int32_t utun_fd;
  char ifname[TH_IFNAME_SIZE];
  EntryTable net_routes;
  EntryTable host_routes;
  char dns_service[TH_TEXT_SIZE];
  EntryTable saved_dns;
  uint8_t dns_applied;
} HelperState;

typedef struct th_platform {
  /* Opens a utun: returns its descriptor (close-on-exec) and writes its name,
     or returns -1 with a message in err[TH_ERROR_SIZE]. */
  int (*open_tun)(void *ctx, char *ifname, char *err);
  /* Runs a tool as run_capture does. */
  int (*run_tool)(void *ctx, const char *path, char *const argv[], char *out);
  void *ctx;
} th_platform;

typedef struct th_config {
  int has_allowed_uid; /* without it only root may connect */
  uid_t allowed_uid;
  int io_timeout_ms;   /* send and receive time-out on accepted sockets */
} th_config;

extern HelperState g_state;
extern volatile sig_atomic_t g_running;

/* Serves listen_fd one connection at a time while g_running is non-zero,
   then undoes the recorded set-up. An accept error other than an EINTR with
   g_running still set ends the loop. */
void th_serve(int listen_fd, const th_platform *platform, const th_config *config);

/* Undoes what the last create installed and resets g_state. */
void cleanup_state(void);

#ifdef __cplusplus
}
#endif

#endif
