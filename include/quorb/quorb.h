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

/* The library version, "1.0.5" (the build's project version). The pointer is
 * the library's: never free it. */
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
 * When this call returns, no call of the previous function is running and
 * none will start, so its user_data may be freed then (a call made from
 * inside the previous function itself does not wait for its own call).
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

/* Stops the client's TUN engine and local proxy, if running, and releases
 * the client. NULL is ignored. Must not run while another export uses the
 * same client. Once it returns, no event of this client is delivered any
 * more, also from connections still open, and no call of its callback is
 * running. Leaves the last error alone. */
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
 * running TUN engine and local proxy, which use it for their next
 * connections. Fallible:
 * 0; -1 with "null handle" or "mode is null or invalid UTF-8". Any thread
 * except inside the event callback. */
QUORB_API int quorb_client_set_proxy_mode(QuorbClient* client, const char* mode);

/* Adds a rule set (JSON {"id":..,"rules":[..]}), replacing one with the same
 * id, in the client and its running TUN engine and local proxy. Fallible:
 * 0; -1 with "null handle", "rule_set_json is null or invalid UTF-8" or
 * "invalid rule set JSON: <reason>". */
QUORB_API int quorb_client_apply_rule_set_json(QuorbClient* client, const char* rule_set_json);

/* Stores the client's event callback (NULL removes it); it applies at once,
 * also to a local proxy already running. When it returns, no call of the
 * previous callback is running and none will start (a call from inside the
 * callback does not wait for its own call). Returns 0, or -1 for a NULL
 * client. Leaves the last error alone. May be called from inside the
 * callback. */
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
 * own) and returns once its listening socket is closed, so the same port can
 * be started again at once. Fallible: 0; -1 "handle is null"; -2 "proxy stop failed: <reason>";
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


/* ---- Client TUN engine and request encoders -----------------------------
 *
 * An app that owns its TUN device starts a packet engine on a client, hands
 * it every IP packet read from the device (no link or address-family
 * prefix) and writes back each packet it polls. The engine relays TCP and
 * UDP through the client's node, or directly, as the client's routing policy
 * (copied at start; later mode and rule-set changes are pushed into it)
 * decides. Its events and figures do not reach the client's event callback
 * or quorb_stats_snapshot. Both packet queues hold 4096 packets.
 *
 * Typical loop: quorb_tun_start, then feed and poll from the app's threads
 * until the device closes, then quorb_tun_stop (quorb_client_destroy also
 * stops a running engine). Feed, poll and is-running never wait on a queue
 * and leave the last error alone; start and stop are fallible. */

/* Starts the client's TUN engine and blocks until it runs. tun_config_json
 * is NULL (defaults) or a JSON object with any of "mtu" (0..65535, default
 * 1500), "connect_timeout_secs" (10), "max_tcp_sessions" (4096),
 * "max_udp_sessions" (2048); other members are ignored. The array form
 * [mtu, connect_timeout_secs, max_tcp_sessions, max_udp_sessions] may leave
 * members off its end. Text that is not UTF-8 also selects the defaults.
 * Fallible: 0 started; -1 "handle is null"; -2 "invalid TUN config: <reader
 * error at line L column C>"; -3 "failed to build connector: <reason>";
 * -4 "TUN start failed: <reason>", or "blocking call from a library runtime
 * thread is not allowed" when called from a library thread (the event
 * callback); -5 "TUN engine is already running" (the running engine is left
 * alone). A failed start leaves the client as it was. */
QUORB_API int quorb_tun_start(QuorbClient* client, const char* tun_config_json);

/* Queues a copy of one IP packet for the engine. 0 queued; -1 NULL client or
 * packet, or len 0; -2 the queue is full; -3 the queue is closed; -4 no
 * engine runs. A refused packet is dropped. */
QUORB_API int quorb_tun_feed_packet(QuorbClient* client, const uint8_t* packet, size_t len);

/* Takes the oldest answer packet. 0 copied into buf and *out_len is its
 * length; 1 none waiting (*out_len untouched); -2 the packet is longer than
 * cap: *out_len is its length and the packet is dropped (the next call gives
 * the next packet); -3 the queue is closed; -4 no engine runs; -1 NULL
 * client, buf or out_len. */
QUORB_API int quorb_tun_poll_response(QuorbClient* client, uint8_t* buf, size_t cap, size_t* out_len);

/* 1 when the client runs an engine, 0 when not, -1 for a NULL client. */
QUORB_API int quorb_tun_is_running(const QuorbClient* client);

/* Stops the engine: its connections end and its queues close. Fallible: 0
 * stopped; -1 "handle is null"; -3 "TUN engine is not running"; -2 "TUN stop
 * failed: <reason>" (the engine keeps running). */
QUORB_API int quorb_tun_stop(QuorbClient* client);

/* The bytes that open one proxied connection (build_connect) or carry one
 * datagram (build_udp) to host:port through the client's node, for apps
 * that dial the node themselves; nothing is sent. payload may be NULL (then
 * len is ignored). Shadowsocks: the encrypted request with the payload (or
 * one UDP packet). Trojan: the request with the payload, in the node's
 * transport preamble (or one UDP frame). VLESS and VMess: the request
 * header (VLESS with the payload; VMess refuses a connect payload, and its
 * UDP form appends a non-empty payload as one frame), in the node's
 * transport preamble. SOCKS5: greeting and CONNECT with the host as a
 * domain name (or the 10-byte UDP ASSOCIATE request). HTTP: "CONNECT h:p
 * HTTP/1.1\r\nHost: h:p\r\n\r\n" (IPv6 literals in brackets; no UDP).
 * AnyTLS, Zephel and CoilPath refuse.
 * Fallible: 0 with *out_buf (free with quorb_free_bytes(*out_buf,
 * *out_len)) and *out_len; -1 with "null pointer argument" (NULL client,
 * out_buf or out_len), "host is null or invalid UTF-8", or "protocol error:
 * protocol error: <reason>"; the out-parameters are then untouched. */
QUORB_API int quorb_client_build_connect(QuorbClient* client, const char* host, uint16_t port,
                                         const uint8_t* payload, size_t len, uint8_t** out_buf, size_t* out_len);
QUORB_API int quorb_client_build_udp(QuorbClient* client, const char* host, uint16_t port, const uint8_t* payload,
                                     size_t len, uint8_t** out_buf, size_t* out_len);

/* ---- Runtime details of server-side nodes ---------------------------------
 *
 * Pure functions on the calling thread: no handle, no thread, no lock. Each
 * clears the calling thread's last error on entry; on failure it returns
 * NULL and sets it. A returned string is pretty JSON (two spaces per level,
 * no final line break), owned by the caller and released with
 * quorb_free_string.
 *
 * The build exports read working_set_json (a working set document) and
 * runtime_snapshot_json (a runtime snapshot; NULL, empty or white space,
 * "null", or text that is not UTF-8 mean none, and then every count is 0 and
 * every result list and per-user map empty) and answer {"nodes": [...]} with
 * one record per node of the protocol, in working-set order; the AnyTLS
 * answer begins with "cert_task_status" and "cert_last_error". Failures:
 * "working_set_json is null or invalid UTF-8", "invalid working set json: ...",
 * "invalid runtime snapshot json: ...".
 *
 * The from-metadata exports read metadata_json, an object of string values,
 * and render again the document stored as text under
 * "protocol.<vless|trojan|shadowsocks|anytls>_runtime_json"; the answer is
 * the text null when that key is missing or its text is not such a document.
 * Failures: "metadata_json is null or invalid UTF-8", "invalid metadata
 * json: ...". */
QUORB_API char* quorb_build_vless_runtime_detail_json(const char* working_set_json, const char* runtime_snapshot_json);
QUORB_API char* quorb_build_trojan_runtime_detail_json(const char* working_set_json, const char* runtime_snapshot_json);
QUORB_API char* quorb_build_shadowsocks_runtime_detail_json(const char* working_set_json,
                                                            const char* runtime_snapshot_json);
QUORB_API char* quorb_build_anytls_runtime_detail_json(const char* working_set_json, const char* runtime_snapshot_json);
QUORB_API char* quorb_vless_runtime_detail_from_metadata_json(const char* metadata_json);
QUORB_API char* quorb_trojan_runtime_detail_from_metadata_json(const char* metadata_json);
QUORB_API char* quorb_shadowsocks_runtime_detail_from_metadata_json(const char* metadata_json);
QUORB_API char* quorb_anytls_runtime_detail_from_metadata_json(const char* metadata_json);

/* ---- CoilPath client configuration ---------------------------------------
 *
 * config_json is a CoilPathUserConfig document: server_host, server_port,
 * ca_cert_path and encrypted_target_meta are required; exactly one of
 * profile_path and profile_json must be non-blank; carrier ("h2" or "h3"),
 * path, content_type, server_name, spki_pin, local_listen_addr,
 * max_connections, max_age_sec, idle_timeout_sec, h3_fallback and
 * adaptive_tls are optional. Every export but destroy clears the calling
 * thread's last error on entry and sets it on failure. Returned strings are
 * compact JSON owned by the caller, released with quorb_free_string.
 *
 * Reading fails, in this order, with "config_json is null" ("null pointer
 * argument" in create, also for a NULL out_handle), "config_json is not
 * valid UTF-8", "invalid config JSON: <reader error at line L column C>",
 * "config validation failed: <first failing check>". */

/* The flat settings of a CoilPath node: an object of string values, names
 * sorted (coilpath_ca_cert_path, coilpath_server_host, coilpath_server_port,
 * coilpath_target_meta, the non-blank profile source, and when configured
 * coilpath_tcp_ingress_listen_addr, coilpath_tcp_ingress_max_connections and
 * the two coilpath_h3_fallback_* values). NULL on failure. */
QUORB_API char* quorb_coilpath_build_config(const char* config_json);
/* The configuration in normal form: all seventeen members in declaration
 * order, absent optional ones as null. NULL on failure. */
QUORB_API char* quorb_coilpath_parse_config(const char* config_json);

/* A handle holding a validated configuration and a status record. The handle
 * runs nothing: start and stop only change the status record's running flag
 * and connection state ("connected" / "disconnected"); every other status
 * figure keeps its initial value. */
typedef struct QuorbCoilPathClient QuorbCoilPathClient;
/* 0 and *out_handle set; -1 on failure (*out_handle untouched). */
QUORB_API int quorb_coilpath_client_create(const char* config_json, QuorbCoilPathClient** out_handle);
/* 0; -1 with "handle is null" or "client already running". */
QUORB_API int quorb_coilpath_client_start(QuorbCoilPathClient* handle);
/* 0; -1 with "handle is null" or "client not running". */
QUORB_API int quorb_coilpath_client_stop(QuorbCoilPathClient* handle);
/* The status record: connection_state, active_streams, udp_nat_entries,
 * quic_degradation_targets, h3_fallback_used, retry_budget_remaining,
 * uptime_seconds, bytes_sent, bytes_received, last_error (string or null).
 * NULL with "handle is null" on failure. */
QUORB_API char* quorb_coilpath_client_status_json(QuorbCoilPathClient* handle);
/* Frees the handle; NULL is ignored. Must not race other calls on it. */
QUORB_API void quorb_coilpath_client_destroy(QuorbCoilPathClient* handle);

/* ---- HTTP/2 health-check client ------------------------------------------
 *
 * One TLS connection that speaks HTTP/2 to a server of the app's choice, for
 * GET health checks. It dials directly (no node, no routing, no socket
 * protector) on a runtime of its own, and reports failures through an
 * optional QuorbFfiError out-parameter; it never touches the last error.
 *
 * Text arguments: NULL means absent; otherwise valid UTF-8 (else code 1001),
 * trimmed of Unicode white space; a text that is blank after trimming counts
 * as absent. Strings the library returns replace any NUL byte by a space and
 * are released with quorb_error_free_message (or quorb_free_string).
 *
 * Error codes: 1000 a required argument is NULL ("argument 'x' must not be
 * null"); 1001 invalid UTF-8; 1002 invalid configuration or TLS set-up;
 * 1003 runtime unusable, or a blocking call from a library runtime thread;
 * 1004 connecting, handshaking or a request failed; 1005 the handle was
 * stopped ("HTTP/2 client is not connected"); 1006 unusable request path.
 *
 * Certificates: with ca_file the server must chain to the file's anchors;
 * without it, to the built-in trust anchors. Either way the certificate must
 * match server_name. Setting the environment variable QUORB_H2_ALLOW_INSECURE
 * to 1 turns verification off for connects without ca_file (test servers
 * only; a warning is logged). */

typedef struct QuorbH2Client QuorbH2Client;

typedef struct QuorbH2ClientConfig {
  const char* server_addr;       /* host name or IP literal to dial; required */
  uint16_t server_port;          /* > 0 */
  const char* server_name;       /* SNI and certificate name; absent: server_addr */
  const char* alpn_csv;          /* offered ALPN, comma-separated, must hold h2; absent: "h2" */
  const char* ca_file;           /* PEM trust anchors; absent: built-in anchors */
  uint32_t timeout_ms;           /* limit of each connect stage and of each request; 0: 5000 */
  const char* test_profile_name; /* label echoed in the status and logs; may be absent */
} QuorbH2ClientConfig;

typedef struct QuorbH2Response {
  uint16_t http_status;
  double latency_ms;       /* from taking the request to the end of the body */
  uint64_t response_bytes; /* 12 + status digits + (name + value + 4) per field + body */
} QuorbH2Response;

/* Totals and last values count successful requests only. */
typedef struct QuorbH2Metrics {
  double connect_latency_ms;
  uint64_t total_request_bytes;
  uint64_t total_response_bytes;
  double last_latency_ms;
  uint16_t last_http_status;
  uint64_t last_request_bytes;
  uint64_t last_response_bytes;
  uint64_t successful_requests;
  uint64_t failed_requests;
} QuorbH2Metrics;

/* status_code: 0 (connected, or the last request succeeded), 2001 (the
 * connection ended with an error), 2002 (the last request failed); then
 * status_message says why. */
typedef struct QuorbH2Status {
  uint8_t connected;
  char* endpoint; /* "server_addr:port" */
  char* sni;
  char* alpn;     /* negotiated protocol, "" when none */
  char* profile;  /* NULL when none */
  uint32_t status_code;
  char* status_message; /* NULL when none */
} QuorbH2Status;

typedef struct QuorbFfiError {
  uint32_t code;  /* 0: no error */
  char* message;  /* NULL, or released with quorb_error_free_message */
} QuorbFfiError;

/* Opens the connection (TCP, TLS, HTTP/2) and blocks until it stands or
 * fails. 0 with *out_handle set; -1 with *out_handle NULL and out_error (may
 * be NULL) filled. Must not be called from a library thread (an event
 * callback): that is refused with 1003. */
QUORB_API int quorb_h2_client_connect(const QuorbH2ClientConfig* config, QuorbH2Client** out_handle,
                                      QuorbFfiError* out_error);

/* One GET of path (absent: "/status"; must start with "/" and hold no CR or
 * LF) over the handle's connection; blocks until the whole body has arrived,
 * at most timeout_ms. Any HTTP status is a success. 0 with *out_response
 * filled; -1 with out_error filled. One request per handle at a time: other
 * calls on the handle wait for it. Refused from a library thread (1003). */
QUORB_API int quorb_h2_client_send_health_request(QuorbH2Client* handle, const char* path,
                                                  QuorbH2Response* out_response, QuorbFfiError* out_error);

/* The connection's current state; the strings are the caller's. 0 or -1. */
QUORB_API int quorb_h2_client_get_status(QuorbH2Client* handle, QuorbH2Status* out_status, QuorbFfiError* out_error);

/* The connection's counters. 0 or -1. */
QUORB_API int quorb_h2_client_get_last_metrics(QuorbH2Client* handle, QuorbH2Metrics* out_metrics,
                                               QuorbFfiError* out_error);

/* Closes the connection; the handle stays valid (requests, status and
 * metrics then answer 1005) until quorb_h2_client_free. 0, also when already
 * stopped; -1 for NULL. */
QUORB_API int quorb_h2_client_stop(QuorbH2Client* handle);

/* Stops the handle when needed and releases it. NULL is ignored. */
QUORB_API void quorb_h2_client_free(QuorbH2Client* handle);

/* Releases a message or status string of this family. NULL is ignored. */
QUORB_API void quorb_error_free_message(char* message);

/* ---- Mobile service ----
 *
 * A mobile service runs from a built mobile configuration: a local SOCKS5/HTTP
 * proxy on 127.0.0.1 and, with TUN enabled, a packet runtime that the app
 * feeds with IP packets and polls for answers (or that reads a utun
 * descriptor itself). Every export below except destroy clears the calling
 * thread's last error on entry and sets it on failure.
 *
 * Threads: start, the descriptor starts and stop block the calling thread
 * and are serialised per service; called from a library thread (an event
 * callback, say) they are refused with "blocking call from a library runtime
 * thread is not allowed" and change nothing. Feed, poll and the JSON exports
 * may be called from any thread at any time; feed and poll never wait on a
 * queue. Destroy must not overlap another call on the same handle.
 *
 * The JSON exports answer a new string (free with quorb_free_string) holding
 * {"data":...,"error":...,"ok":...}: "ok" true with the answer in "data", or
 * "ok" false with an error object {"code","details","message","retryable",
 * "severity","source","user_action"} whose message is also the last error.
 * Members are sorted at every depth; the text has no spaces. */

typedef struct QuorbMobileService QuorbMobileService;

/* A new service in state "created" (nothing started), or NULL with the
 * reason in the last error. The handle belongs to the app until destroy. */
QUORB_API QuorbMobileService* quorb_mobile_service_create(const char* built_config_json);
/* Stops what runs and frees the handle. NULL is ignored; the last error is
 * left alone. */
QUORB_API void quorb_mobile_service_destroy(QuorbMobileService* service);

/* Starts the local proxy and, with TUN enabled, the queued packet runtime
 * (on the windows platform the packet runtime only). 0 started, -1 NULL
 * handle, -2 any other failure (the service is then "failed"). */
QUORB_API int quorb_mobile_service_start(QuorbMobileService* service);
/* Runs the packet runtime on a utun descriptor (4-byte address-family
 * prefix); the descriptor is duplicated and stays the app's. The state is
 * not changed. 0 started or nothing to do, -1 NULL handle or fd < 0, -2 the
 * duplication failed, -3 any other failure. */
QUORB_API int quorb_mobile_service_start_macos_utun_fd(QuorbMobileService* service, int fd);
/* -1 NULL handle or fd < 0; otherwise -4 on this build. */
QUORB_API int quorb_mobile_service_start_android_tun_fd(QuorbMobileService* service, int fd);
/* Runs the packet runtime on a Linux TUN descriptor (/dev/net/tun after
 * TUNSETIFF with IFF_TUN): raw packets (IFF_NO_PI), packet-information
 * headers, or virtio-net headers (IFF_VNET_HDR: the library turns on the
 * device's checksum and TCP segmentation offloads). The descriptor is
 * duplicated and stays the app's; the app must not read it meanwhile. The
 * state is not changed. 0 started or nothing to do, -1 NULL handle or
 * fd < 0, -2 the duplication failed, -3 any other failure (a descriptor
 * that is not a TUN device among them). */
QUORB_API int quorb_mobile_service_start_linux_tun_fd(QuorbMobileService* service, int fd);
/* Stops the packet runtime, then the local proxy; accepted in every state.
 * 0 stopped, -1 NULL handle, -2 a runtime failed to stop (state "failed"). */
QUORB_API int quorb_mobile_service_stop(QuorbMobileService* service);

/* Queues one IP packet (copied) for the packet runtime. 0 queued, -1 NULL
 * handle or packet or len 0, -2 not running, descriptor mode, or the queue is
 * full or closed (the packet is dropped). */
QUORB_API int quorb_mobile_service_feed_packet(QuorbMobileService* service, const uint8_t* packet, size_t len);
/* Takes the next answer packet. 0 copied (*out_len its length); 1 none
 * waiting (*out_len 0); -1 NULL argument; -2 cap is 0 while a packet waited:
 * the packet is dropped and *out_len is its length; -3 any other failure,
 * among them a buffer smaller than the packet: the packet is dropped and
 * *out_len is not written ("response packet is larger than max_len"). */
QUORB_API int quorb_mobile_service_poll_packet(QuorbMobileService* service, uint8_t* buf, size_t cap,
                                               size_t* out_len);

/* "data": the state text ("created", "starting", "running",
 * "switching_node", "switching_mode", "stopping", "stopped", "failed"). */
QUORB_API char* quorb_mobile_service_status_json(QuorbMobileService* service);
/* "data": {"listen_addr","port","running"}. */
QUORB_API char* quorb_mobile_service_local_proxy_status_json(QuorbMobileService* service);
/* "data": the packet runtime's status ("running", "io_mode", queue figures,
 * table sizes, the last outbound switch, ...). */
QUORB_API char* quorb_mobile_service_packet_runtime_status_json(QuorbMobileService* service);
/* "data": {"counters","gauges","tags"}. */
QUORB_API char* quorb_mobile_service_stats_json(QuorbMobileService* service);
/* "data": the event ring, oldest first: {"event_type","payload","sequence",
 * "timestamp_ms"}. Reading removes nothing; events and logs share one
 * rising sequence. */
QUORB_API char* quorb_mobile_service_events_json(QuorbMobileService* service);
/* "data": the log ring, oldest first: {"fields","level","message",
 * "sequence","timestamp_ms"}. */
QUORB_API char* quorb_mobile_service_logs_json(QuorbMobileService* service);

/* ---- Mobile service: groups, selection, URL tests and policy ----
 * Each answers a new envelope string for quorb_free_string and clears the
 * last error first; a NULL handle answers "ffi.invalid_argument" with
 * "mobile service handle is null". The exports marked "blocks" wait on the
 * calling thread (select, automatic selection, mode, rule set and the two
 * URL tests); called on a thread of the library (the event callback
 * included) they answer "runtime.blocking_call" and change nothing. URL
 * tests run on the runtime "quorb-mobile-urltest" (4 workers); a loopback
 * target ("localhost", "127.0.0.1", "::1") is probed straight, a plain-HTTP
 * one on the calling thread. A failed probe is a result with "success"
 * false inside an "ok" envelope. */

/* "data": the groups [{"children","group_type","items","selected_outbound",
 * "tag"}], each member node with its latest URL-test result. Does not block. */
QUORB_API char* quorb_mobile_service_groups_json(QuorbMobileService* service);
/* "data": [{"available_outbounds","outbounds","selected_outbound","tag"}].
 * Does not block. */
QUORB_API char* quorb_mobile_service_active_groups_json(QuorbMobileService* service);
/* Switches to the node `tag` (blocks until the local proxy and the packet
 * runtime are rebound; open TUN sessions are closed, local-proxy connections
 * stay on the old node). "data": the first group after the switch.
 * "control.unknown_outbound" for a tag that names no node. */
QUORB_API char* quorb_mobile_service_select_outbound_json(QuorbMobileService* service, const char* tag);
/* URL-tests every node, then switches to the successful node with the lowest
 * latency (the switch's outcome is not reported). Blocks. url NULL or not
 * UTF-8: the default test URL; timeout_ms 0: 5000; concurrency 0: 16, above
 * 64: 64. "data": {"results","tested_at_ms"}. */
QUORB_API char* quorb_mobile_service_auto_select_outbound_json(QuorbMobileService* service, const char* url,
                                                                uint64_t timeout_ms, uint64_t concurrency);
/* URL-tests every node through its own outbound, results in node order.
 * Blocks. Arguments as above. "data": {"results","tested_at_ms"}, each result
 * {"error","http_status","latency_ms","success","tag","tested_at_ms","url"}. */
QUORB_API char* quorb_mobile_service_url_test_all_json(QuorbMobileService* service, const char* url,
                                                       uint64_t timeout_ms, uint64_t concurrency);
/* URL-tests one node: `tag` (NULL or not UTF-8: the selected outbound).
 * Blocks. "data": its result. */
QUORB_API char* quorb_mobile_service_url_test_json(QuorbMobileService* service, const char* tag, const char* url,
                                                   uint64_t timeout_ms);
/* Sets the mode of the running local proxy and packet runtime ("direct",
 * "rule", "bypass_lan"/"bypasslan", "bypass_cn"/"bypasscn", any other word
 * "global"; trimmed, any case). Blocks. "data": {"mode"}.
 * "runtime.not_running" when neither runs. */
QUORB_API char* quorb_mobile_service_set_proxy_mode_json(QuorbMobileService* service, const char* mode);
/* Applies a rule set to the running local proxy and packet runtime. Blocks.
 * "data": {"rule_set_id"}. */
QUORB_API char* quorb_mobile_service_apply_rule_set_json(QuorbMobileService* service, const char* rule_set_json);
/* "data": {"rule_set_count"}: rule sets in force. Does not block. */
QUORB_API char* quorb_mobile_service_rule_set_count_json(QuorbMobileService* service);
/* Empties the packet runtime's UDP bridge cache after a network change.
 * "data": {"accepted","reason","running"}. Does not block. */
QUORB_API char* quorb_mobile_service_reset_udp_bridge_cache_json(QuorbMobileService* service);
/* How `domain` would be routed now. "data": {"action","compile_errors",
 * "explanation","matched_rule_id","matched_rule_set_id","mode","trace"}.
 * Does not block. */
QUORB_API char* quorb_mobile_service_test_rule_json(QuorbMobileService* service, const char* domain);

/* Configuration documents, before any service exists; none blocks on a
 * runtime. "data" of capabilities: {"config_schema_version",
 * "event_schema_version","features","protocols","sdk_api_version",
 * "unsupported_features"}, the same text on every call. */
QUORB_API char* quorb_mobile_capabilities_json(void);
/* Parses and validates a mobile configuration input. "data":
 * {"config","config_digest","warnings"}. NULL or not UTF-8:
 * "config_json is null or invalid UTF-8"; not JSON: "config.invalid_json". */
QUORB_API char* quorb_mobile_parse_config_json(const char* input_json);
/* The built configuration for quorb_mobile_service_create: the selected
 * outbound settled, the runtime configuration text, the TUN options (with the
 * /32 routes an iOS tunnel must exclude), one "default" group, the warnings. */
QUORB_API char* quorb_mobile_build_config_json(const char* input_json);

#ifdef __cplusplus
}
#endif

#endif /* QUORB_QUORB_H */
