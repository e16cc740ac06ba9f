/* The plug-in's C layer: opens a utun, closes descriptors and runs requests
   of the TUN helper daemon's unix-socket protocol. Failures return -1 and
   write a NUL-terminated message into the caller's error buffer (cut to its
   size; a null buffer or a size of 0 gets nothing). */
#ifndef QUORB_MACOS_H
#define QUORB_MACOS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUORB_MACOS_EXPORT __attribute__((visibility("default")))

/* A new utun: its descriptor (close-on-exec), its name in name (when given). */
QUORB_MACOS_EXPORT int quorb_macos_open_utun(char *name, size_t name_size, char *err, size_t err_size);
/* Closes fd; a negative fd is ignored. */
QUORB_MACOS_EXPORT void quorb_macos_close_fd(int fd);
/* 1 when a connection to the daemon's socket succeeds, else 0. */
QUORB_MACOS_EXPORT int quorb_macos_helper_is_available(void);
/* Sends a create request; returns the received utun descriptor, or -1. The
   reply text goes into reply (cut to its size). */
QUORB_MACOS_EXPORT int quorb_macos_helper_create_utun(const char *request, char *reply, size_t reply_size, char *err,
                                                      size_t err_size);
/* Sends a close request; returns 0, or -1. */
QUORB_MACOS_EXPORT int quorb_macos_helper_close_utun(const char *request, char *reply, size_t reply_size, char *err,
                                                     size_t err_size);

#ifdef __cplusplus
}
#endif

#endif
