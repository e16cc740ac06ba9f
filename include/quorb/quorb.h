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

/* Decides whether an outbound socket may be used: return exactly 1 to accept
 * it; any other value refuses it. Called with the socket descriptor and the
 * user data given to quorb_set_socket_protector, from any library thread,
 * possibly on several threads at once, before the socket connects or sends. */
typedef int (*QuorbSocketProtectFn)(int fd, void* user_data);

/* Installs the process-wide socket protector, replacing any earlier one. It
 * sees every TCP and UDP socket the library opens towards the network after
 * this call, for every client of the process, and needs no client. A refused
 * socket fails its dial ("socket protector rejected TCP fd N") or its bind
 * ("socket protector rejected UDP fd N"). NULL removes the protector, whatever
 * user_data is. user_data is passed through unchanged; the library never
 * reads or frees it, so it must stay valid while the protector is installed.
 * Callable from any thread. Always returns 0 and clears the calling thread's
 * last error. */
QUORB_API int32_t quorb_set_socket_protector(QuorbSocketProtectFn protect, void* user_data);

#ifdef __cplusplus
}
#endif

#endif /* QUORB_QUORB_H */
