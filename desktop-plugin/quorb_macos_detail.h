/* Inside the plug-in only: settings of the C layer. */
#ifndef QUORB_MACOS_DETAIL_H
#define QUORB_MACOS_DETAIL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Default time limit of each send and receive on the daemon socket: long
   enough for the daemon's tool runs, short of freezing the caller for ever. */
#define QUORB_MACOS_IO_TIMEOUT_MS 60000

/* Replaces the time limit (milliseconds, > 0); for tests. */
void quorb_macos_set_io_timeout_ms(int ms);

/* 1 when text is a JSON object (RFC 8259) whose only top-level "ok" member
   is the literal true. */
int quorb_macos_reply_ok(const char *text, size_t len);

/* 1 when text[0..len) is well-formed UTF-8. */
int quorb_macos_valid_utf8(const char *text, size_t len);

#ifdef __cplusplus
}
#endif

#endif
