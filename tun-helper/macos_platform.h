/* The utun control socket and the system's own tools. */
#ifndef QUORB_TUN_HELPER_MACOS_PLATFORM_H
#define QUORB_TUN_HELPER_MACOS_PLATFORM_H

#include "daemon.h"

#ifdef __cplusplus
extern "C" {
#endif

int th_macos_open_utun(void *ctx, char *ifname, char *err);
int th_macos_run_tool(void *ctx, const char *path, char *const argv[], char *out);

#ifdef __cplusplus
}
#endif

#endif
