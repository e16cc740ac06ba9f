/* Linux stand-ins for the utun control socket and the macOS network tools:
   a TUN device named utunN, and the tools' fixed argument vectors carried out
   with ip(8) and a resolv.conf file. */
#ifndef QUORB_TUN_HELPER_LINUX_LAYER_H
#define QUORB_TUN_HELPER_LINUX_LAYER_H

#include "daemon.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct th_linux {
  const char *ip_path;     /* /usr/sbin/ip */
  const char *resolv_conf; /* holds the one "network service"'s DNS servers */
  const char *net_dir;     /* /sys/class/net: the hardware ports */
  int vnet_hdr;            /* open the device with IFF_VNET_HDR (a virtio-net header before each packet) */
} th_linux;

int th_linux_open_tun(void *ctx, char *ifname, char *err);
int th_linux_run_tool(void *ctx, const char *path, char *const argv[], char *out);

#ifdef __cplusplus
}
#endif

#endif
