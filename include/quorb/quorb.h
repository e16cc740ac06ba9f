/* libquorb: proxy and VPN client engine. The C interface. */
#ifndef QUORB_QUORB_H
#define QUORB_QUORB_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define QUORB_API __declspec(dllexport)
#else
#define QUORB_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library version, "1.0.5". The pointer is the library's: never free it. */
QUORB_API const char* quorb_version(void);

/* The calling thread's last error message, or NULL. The pointer stays valid
 * until the next export call on this thread that clears or sets it. */
QUORB_API const char* quorb_last_error(void);

/* Releases a string returned by an export. NULL is ignored. */
QUORB_API void quorb_free_string(char* s);

/* Releases a byte buffer returned by an export, with the length it returned.
 * A NULL buffer or a length of 0 does nothing. */
QUORB_API void quorb_free_bytes(uint8_t* buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* QUORB_QUORB_H */
