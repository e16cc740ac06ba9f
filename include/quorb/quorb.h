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

/* ---- Client handle ------------------------------------------------------
 *
 * A client stands for one outbound node (Shadowsocks, Trojan, VLESS, VMess,
 * AnyTLS, SOCKS5, HTTP, Zephel) with its own routing policy. It is created
 * from a JSON configuration document, can run one local SOCKS5/HTTP proxy,
 * and reports that proxy's events to a callback.
 *
 * Result codes and the last error: every export documented as "fallible"
 * clears the calling thread's last error on entry and sets it on each
 * failure; read it with quorb_last_error() on the same thread before the next
 * export call there. The other exports leave it untouched.
 *
 * Strings returned as char* are new heap strings owned by the caller: free
 * each with quorb_free_string(). String arguments must be NUL-terminated
 * UTF-8; NULL or invalid UTF-8 is reported as said per export. */

typedef struct QuorbClient QuorbClient;

/* Receives one client event as compact JSON (members in sorted order, always
 * "type"): "connection_established", "connection_closed", "route_decision"
 * or "error"; the local proxy's events carry "source":"local_proxy" (an error
 * carries its own "source"). The text belongs to the library and is valid
 * only during the call. Called on the library's worker threads, possibly on
 * several at once: the function must be thread-safe, return promptly, and
 * must not call quorb_local_proxy_start. */
typedef void (*QuorbEventCallback)(const char* event_json);

/* Creates a client from a configuration document (JSON object with at least
 * "tag", "server_addr", "server_port" and "protocol"; see README). Fallible:
 * NULL on failure with the last error, for example
 *   "config_json is null or invalid UTF-8",
 *   "failed to parse config JSON: <reader error>",
 *   "password is required for trojan", "unsupported protocol: <word>",
 *   "invalid rule_sets_json: <reason>",
 *   "config error: tag must not be empty",
 *   "config error: server_addr must not be empty",
 *   "config error: server_port must not be zero",
 *   "protocol error: protocol error: unsupported shadowsocks cipher: <name>".
 * Starts nothing. Any thread. Release the client with quorb_client_destroy. */
QUORB_API QuorbClient* quorb_client_create(const char* config_json);

/* Stops the client's local proxy, if running, and releases the client. NULL
 * is ignored. Must not run while another export uses the same client. Leaves
 * the last error alone. */
QUORB_API void quorb_client_destroy(QuorbClient* client);

/* Queries (any thread; leave the last error alone; NULL client gives NULL or
 * 0). Returned strings are freed with quorb_free_string. */
/* "shadowsocks", "trojan", "vless", "vmess", "anytls", "socks5", "http" or "zephel". */
QUORB_API char* quorb_client_protocol_name(const QuorbClient* client);
/* "global", "rule", "direct", "bypass_lan" or "bypass_cn". */
QUORB_API char* quorb_client_proxy_mode(const QuorbClient* client);
QUORB_API char* quorb_client_server_addr(const QuorbClient* client);
QUORB_API uint16_t quorb_client_server_port(const QuorbClient* client);
QUORB_API size_t quorb_client_rule_set_count(const QuorbClient* client);
/* "QuorbClient(tag=T, protocol=P, server=H:N, mode=Global|Rule|Direct|BypassLan|BypassCn)". */
QUORB_API char* quorb_client_summary(const QuorbClient* client);
/* The route decision for a host name, as JSON {"action":"Proxy"|"Direct"|
 * "Reject"|...,"matched_rule_id":..,"matched_rule_set_id":..}; NULL when the
 * client or the host is NULL or the host is not UTF-8. */
QUORB_API char* quorb_client_test_rule(const QuorbClient* client, const char* host);

/* Sets the proxy mode ("global", "rule", "direct", "bypass_lan",
 * "bypass_cn"; any other text selects global) of the client and of its
 * running local proxy, which uses it for its next connections. Fallible:
 * 0; -1 with "null handle" or "mode is null or invalid UTF-8". Any thread
 * except inside the event callback. */
QUORB_API int quorb_client_set_proxy_mode(QuorbClient* client, const char* mode);

/* Adds a rule set (JSON {"id":..,"rules":[..]}), replacing one with the same
 * id, in the client and its running local proxy. Fallible: 0; -1 with "null
 * handle", "rule_set_json is null or invalid UTF-8" or "invalid rule set
 * JSON: <reason>". */
QUORB_API int quorb_client_apply_rule_set_json(QuorbClient* client, const char* rule_set_json);

/* Stores the client's event callback (NULL removes it); it applies at once,
 * also to a local proxy already running. Returns 0, or -1 for a NULL client.
 * Leaves the last error alone. May be called from inside the callback. */
QUORB_API int32_t quorb_set_event_callback(QuorbClient* client, QuorbEventCallback callback);

/* Starts the client's local SOCKS5/HTTP proxy on listen_addr ("host:port";
 * port 0 picks a free port; NULL or invalid UTF-8 selects "127.0.0.1:1080")
 * and blocks until it listens. Fallible: the bound port (> 0); -1 "handle is
 * null"; -2 "failed to build connector: <reason>" (for example "protocol
 * socks5 does not support proxy connector"); -3 "proxy start failed:
 * <reason>"; -4 "local proxy is already running". The proxy runs on the
 * library's worker threads. Must not be called from the event callback. */
QUORB_API int quorb_local_proxy_start(QuorbClient* client, const char* listen_addr);

/* Stops the client's local proxy (connections already open finish on their
 * own). Fallible: 0; -1 "handle is null"; -2 "proxy stop failed: <reason>";
 * -3 "local proxy is not running". */
QUORB_API int quorb_local_proxy_stop(QuorbClient* client);

/* 1 when the client holds a started local proxy, 0 when not, -1 for a NULL
 * client. Leaves the last error alone. */
QUORB_API int quorb_local_proxy_is_running(const QuorbClient* client);

/* The client's statistics as compact JSON {"counters":{..},"gauges":{..},
 * "tags":{..}}, merged with its running local proxy's figures ("bytes_up",
 * "bytes_down", "local_proxy.total_connections", ...). NULL for a NULL
 * client. Free with quorb_free_string. Any thread; leaves the last error
 * alone. */
QUORB_API char* quorb_stats_snapshot(const QuorbClient* client);

#ifdef __cplusplus
}
#endif

#endif /* QUORB_QUORB_H */
