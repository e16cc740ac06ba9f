/* QuorbTunHelper: serves the helper protocol on its unix socket. */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "daemon.h"
#ifdef __APPLE__
#include "macos_platform.h"
#else
#include "linux_layer.h"
#endif

#define IO_TIMEOUT_MS 5000

static void on_signal(int sig) {
  (void)sig;
  g_running = 0;
}

/* An unset variable and an empty one both give the fallback. */
static const char *setting(const char *name, const char *fallback) {
  const char *v = getenv(name);
  return v && *v ? v : fallback;
}

static void read_allowed_uid(th_config *config) {
  const char *v = getenv("QUORB_TUNHELPER_ALLOWED_UID");
  if (!v || !*v) return;
  char *end = NULL;
  errno = 0;
  unsigned long uid = strtoul(v, &end, 10);
  /* The value must be decimal digits only and fit uid_t. A leading sign or space (which strtoul
     would take), trailing text, or a value that changes when narrowed is refused, and no allowed
     uid is set. */
  if (errno != 0 || *end != '\0' || v[0] < '0' || v[0] > '9' || uid != (uid_t)uid) {
    fprintf(stderr, "QuorbTunHelper: ignoring QUORB_TUNHELPER_ALLOWED_UID=%s; only root may connect\n", v);
    return;
  }
  config->has_allowed_uid = 1;
  config->allowed_uid = (uid_t)uid;
}

int main(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal; /* no SA_RESTART: a blocked accept returns */
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);
  /* A closed terminal or a service manager's reload stops it the same way,
     undoing the routes and DNS servers, instead of killing it. */
  sigaction(SIGHUP, &sa, NULL);

  /* Starts with no allowed uid, which read_allowed_uid may then set. */
  th_config config = {0, 0, IO_TIMEOUT_MS};
  read_allowed_uid(&config);
  const char *path = setting(TH_SOCKET_ENV, TH_SOCKET_PATH);

  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  /* A path too long for sun_path ends the program with status 1; the NUL from memset stays in
     place after the copy. */
  if (strlen(path) >= sizeof addr.sun_path) return 1;
  memcpy(addr.sun_path, path, strlen(path));

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  /* A socket file left at the path would make bind fail, so it is removed first. */
  unlink(path);
  if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
    close(fd);
    return 1;
  }
  /* 0666 lets every local user open the socket file for connect. */
  chmod(path, 0666);
  if (listen(fd, 8) != 0) {
    close(fd);
    unlink(path);
    return 1;
  }

#ifdef __APPLE__
  th_platform platform = {th_macos_open_utun, th_macos_run_tool, NULL};
#else
  /* The resolv.conf path and the vnet header setting come from the environment; only the exact
     text 1 turns the header on. */
  th_linux linux_layer = {"/usr/sbin/ip", setting("QUORB_TUNHELPER_RESOLV_CONF", "/etc/resolv.conf"), "/sys/class/net",
                          strcmp(setting("QUORB_TUNHELPER_VNET_HDR", "0"), "1") == 0};
  th_platform platform = {th_linux_open_tun, th_linux_run_tool, &linux_layer};
#endif
  /* Returns once serving stops; the listening socket is then closed and its file removed. */
  th_serve(fd, &platform, &config);
  close(fd);
  unlink(path);
  return 0;
}
