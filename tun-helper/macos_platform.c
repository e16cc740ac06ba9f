/*
 * Opens a utun device through the kernel control socket and runs tools directly with run_capture;
 * the file is built only on Apple targets. Opening looks up the utun control's id by name,
 * connects, and reads back the interface name the kernel assigned. Each failure closes the socket
 * and leaves the failing call and the errno text in err.
 */
#ifdef __APPLE__
#include "macos_platform.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if_utun.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/kern_control.h>
#include <sys/socket.h>
#include <sys/sys_domain.h>
#include <unistd.h>

int th_macos_open_utun(void *ctx, char *ifname, char *err) {
  (void)ctx;
  int fd = socket(PF_SYSTEM, SOCK_DGRAM, SYSPROTO_CONTROL);
  if (fd < 0) {
    snprintf(err, TH_ERROR_SIZE, "socket(PF_SYSTEM): %s", strerror(errno));
    return -1;
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  struct ctl_info info;
  memset(&info, 0, sizeof info);
  strncpy(info.ctl_name, UTUN_CONTROL_NAME, sizeof info.ctl_name - 1);
  if (ioctl(fd, CTLIOCGINFO, &info) != 0) {
    snprintf(err, TH_ERROR_SIZE, "ioctl(CTLIOCGINFO): %s", strerror(errno));
    close(fd);
    return -1;
  }
  struct sockaddr_ctl sc;
  memset(&sc, 0, sizeof sc);
  sc.sc_len = sizeof sc;
  sc.sc_family = AF_SYSTEM;
  sc.ss_sysaddr = AF_SYS_CONTROL;
  sc.sc_id = info.ctl_id;
  /* Unit 0 lets the kernel choose the next free utun number. */
  sc.sc_unit = 0;
  if (connect(fd, (struct sockaddr *)&sc, sizeof sc) != 0) {
    snprintf(err, TH_ERROR_SIZE, "connect(utun): %s", strerror(errno));
    close(fd);
    return -1;
  }
  char name[TH_IFNAME_SIZE] = {0};
  socklen_t len = sizeof name;
  if (getsockopt(fd, SYSPROTO_CONTROL, UTUN_OPT_IFNAME, name, &len) != 0) {
    snprintf(err, TH_ERROR_SIZE, "getsockopt(UTUN_OPT_IFNAME): %s", strerror(errno));
    close(fd);
    return -1;
  }
  memcpy(ifname, name, TH_IFNAME_SIZE - 1);
  ifname[TH_IFNAME_SIZE - 1] = '\0';
  return fd;
}

int th_macos_run_tool(void *ctx, const char *path, char *const argv[], char *out) {
  (void)ctx;
  /* path and argv pass through unchanged; ctx is not used. */
  return run_capture(path, argv, out);
}
#endif
