/*
 * Runs a helper that serves one local socket connection at a time: it checks the peer's uid, reads
 * one request, and either sets up a utun with routes and DNS or tears that set-up down. create
 * opens the tun through the platform, configures it with ifconfig, pins host routes through the
 * current default gateway, adds network routes, optionally switches DNS for the service behind the
 * default interface, and then hands the descriptor back over the socket. Whatever was installed is
 * recorded in g_state, so cleanup_state can undo it before each create, on a close request, after
 * a failed step and when th_serve stops. Every tool call goes through the platform's run_tool and
 * the shared static buffers below, so one serving thread is assumed.
 */
#define _GNU_SOURCE
#include "daemon.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0 /* SO_NOSIGPIPE is set on the connection instead */
#endif

#define IFCONFIG "/sbin/ifconfig"
#define ROUTE "/sbin/route"
#define NETWORKSETUP "/usr/sbin/networksetup"

/* -1 means no descriptor is held; cleanup_state closes only a descriptor of 0 or more, and
   restores -1 after zeroing the record. */
HelperState g_state = {.utun_fd = -1};
volatile sig_atomic_t g_running = 1;

/* Set by th_serve before any connection is handled; run_tool and create dereference it. */
static const th_platform *g_platform;
/* Working buffers of the single serving thread. */
static char g_request[TH_REQUEST_SIZE];
static HelperRequest g_req;
static char g_reply[TH_REPLY_SIZE];
static char g_err[TH_ERROR_SIZE];
static char g_out[TH_OUTPUT_SIZE];
/* Kept apart from g_out so that tool output produced during cleanup does not overwrite the output
   of a create step. */
static char g_cleanup_out[TH_OUTPUT_SIZE];

static int run_tool(const char *const *argv, char *out) {
  out[0] = '\0';
  /* out is cleared first so a tool that writes nothing leaves an empty string for tool_failed to
     test; argv[0] doubles as the executable path. */
  return g_platform->run_tool(g_platform->ctx, argv[0], (char *const *)argv, out);
}

/* a, b and c one after another, cut to the error buffer. */
static void compose(char *err, const char *a, const char *b, const char *c) {
  /* Each part is cut to the room left. For example, with len at 8190 and a five-byte part, n
     becomes 1, len becomes 8191 and the terminator lands on the last byte. */
  size_t len = 0;
  for (const char *part[] = {a, b, c}, **p = part; p < part + 3; ++p) {
    size_t n = strlen(*p);
    if (n > TH_ERROR_SIZE - 1 - len) n = TH_ERROR_SIZE - 1 - len;
    memcpy(err + len, *p, n);
    len += n;
  }
  err[len] = '\0';
}

/* "%s failed: %s" with the tool's output, or the current error's text when it
   printed nothing. */
static void tool_failed(char *err, const char *path, const char *out, int saved_errno) {
  /* saved_errno is the errno the caller read right after run_tool failed; strerror could otherwise
     see a later value. */
  compose(err, path, " failed: ", out[0] ? out : strerror(saved_errno));
}

static const char *skip_blanks(const char *s) {
  while (*s == ' ' || *s == '\t') ++s;
  return s;
}

/* Copies the rest of the line at s (to the line feed or the end) into dst. */
static void copy_line(char *dst, size_t size, const char *s) {
  size_t n = strcspn(s, "\n");
  if (n > size - 1) n = size - 1;
  memcpy(dst, s, n);
  dst[n] = '\0';
}

/* Returns NULL after the last line so the parse loops stop; text ending in a line feed yields one
   final empty line. */
static const char *next_line(const char *s) {
  const char *nl = strchr(s, '\n');
  return nl ? nl + 1 : NULL;
}

/* Bytes below 0x20 and DEL count, so a port name holding a line feed or tab is refused as a
   service name. */
static int has_control_char(const char *s) {
  for (; *s; ++s)
    if ((unsigned char)*s < 0x20 || *s == 0x7f) return 1;
  return 0;
}

static int set_dns_servers(const EntryTable *servers, char *err) {
  /* Room for the tool path, the flag, the service, up to TH_TABLE_SLOTS servers and the NULL, plus
     one spare for "Empty", which appears only when there are no servers. */
  const char *argv[3 + TH_TABLE_SLOTS + 2];
  size_t n = 0;
  argv[n++] = NETWORKSETUP;
  argv[n++] = "-setdnsservers";
  argv[n++] = g_state.dns_service;
  for (uint64_t i = 0; i < servers->count && i < TH_TABLE_SLOTS; ++i) argv[n++] = servers->items[i];
  /* An empty list is sent as networksetup's "Empty" keyword, which clears the service's servers. */
  if (servers->count == 0) argv[n++] = "Empty";
  argv[n] = NULL;
  /* Writing into g_err means a create step is running; any other err buffer means cleanup, whose
     output goes to g_cleanup_out. */
  char *out = err == g_err ? g_out : g_cleanup_out;
  if (run_tool(argv, out) != 0) {
    tool_failed(err, NETWORKSETUP, out, errno);
    return -1;
  }
  return 0;
}

static int read_dns_servers(char *err) {
  const char *argv[] = {NETWORKSETUP, "-getdnsservers", g_state.dns_service, NULL};
  if (run_tool(argv, g_out) != 0) {
    compose(err, "networksetup get dns failed: ", g_out, "");
    return -1;
  }
  for (const char *line = g_out; line; line = next_line(line)) {
    char server[TH_TEXT_SIZE];
    copy_line(server, sizeof server, skip_blanks(line));
    /* 28 is the length of that message, which networksetup prints when the service has no servers. */
    if (server[0] == '\0' || strncmp(server, "There aren't any DNS Servers", 28) == 0) continue;
    /* Only IP literals are kept, so the saved list can later be passed back as arguments. */
    if (th_is_ip_literal(server)) entry_table_add(&g_state.saved_dns, server, strlen(server));
  }
  return 0;
}

/* Runs every step even when a tool fails. DNS is restored first, while dns_service and saved_dns
   still hold their values; the routes, the interface and the descriptor follow. */
void cleanup_state(void) {
  char *out = g_cleanup_out;
  static char err[TH_ERROR_SIZE];
  if (g_state.dns_applied == 1 && g_state.dns_service[0]) set_dns_servers(&g_state.saved_dns, err);
  if (g_state.ifname[0]) {
    for (uint64_t i = 0; i < g_state.net_routes.count; ++i) {
      const char *argv[] = {ROUTE, "-n", "delete", "-net", g_state.net_routes.items[i], "-interface", g_state.ifname, NULL};
      run_tool(argv, out);
    }
    /* Both /1 halves are deleted whether or not route_networks added them; the failing deletes are
       ignored. */
    const char *low[] = {ROUTE, "-n", "delete", "-net", "0.0.0.0/1", "-interface", g_state.ifname, NULL};
    run_tool(low, out);
    const char *high[] = {ROUTE, "-n", "delete", "-net", "128.0.0.0/1", "-interface", g_state.ifname, NULL};
    run_tool(high, out);
    const char *down[] = {IFCONFIG, g_state.ifname, "down", NULL};
    run_tool(down, out);
  }
  for (uint64_t i = 0; i < g_state.host_routes.count; ++i) {
    const char *argv[] = {ROUTE, "-n", "delete", "-host", g_state.host_routes.items[i], NULL};
    run_tool(argv, out);
  }
  if (g_state.utun_fd >= 0) close(g_state.utun_fd);
  /* Zeroing clears the tables and dns_applied; utun_fd must then go back to -1 because 0 is a
     valid descriptor. */
  memset(&g_state, 0, sizeof g_state);
  g_state.utun_fd = -1;
}

/* When fd is 0 or more, it travels as one SCM_RIGHTS control message. Only EINTR is retried; other
   send failures are ignored. */
static void send_reply(int conn, const char *text, size_t len, int fd) {
  struct iovec iov = {(void *)text, len};
  struct msghdr msg;
  /* The union gives the control buffer the alignment of struct cmsghdr. */
  union {
    char buf[CMSG_SPACE(sizeof(int))];
    struct cmsghdr align;
  } control;
  memset(&msg, 0, sizeof msg);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (fd >= 0) {
    memset(&control, 0, sizeof control);
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof control.buf;
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_len = CMSG_LEN(sizeof(int));
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  ssize_t n;
  do {
    n = sendmsg(conn, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
}

static void send_error(int conn, const char *message) {
  size_t len = th_reply_error(g_reply, message);
  send_reply(conn, g_reply, len, -1);
}

/* A failed create step after the utun was opened: undo, then reply. */
static void fail_with_cleanup(int conn) {
  cleanup_state();
  send_error(conn, g_err);
}

/* Parses the "gateway:" and "interface:" lines of route's output; a later matching line overwrites
   an earlier one. */
static int find_default_route(char *gateway, char *interface) {
  const char *argv[] = {ROUTE, "-n", "get", "default", NULL};
  if (run_tool(argv, g_out) != 0) {
    compose(g_err, "route get default failed: ", g_out, "");
    return -1;
  }
  /* Cleared so that a missing key reads as empty and fails the check below. */
  gateway[0] = interface[0] = '\0';
  for (const char *line = g_out; line; line = next_line(line)) {
    const char *s = skip_blanks(line);
    if (strncmp(s, "gateway:", 8) == 0) copy_line(gateway, TH_TEXT_SIZE, skip_blanks(s + 8));
    else if (strncmp(s, "interface:", 10) == 0) copy_line(interface, TH_TEXT_SIZE, skip_blanks(s + 10));
  }
  /* A gateway that is not an IPv4 literal, such as a link name, is rejected. */
  if (!th_is_ipv4(gateway) || interface[0] == '\0') {
    compose(g_err, "failed to parse default gateway/interface", "", "");
    return -1;
  }
  return 0;
}

/* Gathers each requested host, whether an IPv4 literal or the A records a name resolves to, into
   host_routes, up to TH_TABLE_SLOTS. It then routes each one through the old gateway. Names that
   fail to resolve are skipped, and only resolved addresses are checked for duplicates. */
static void pin_hosts(const char *gateway) {
  EntryTable *pins = &g_state.host_routes;
  for (uint64_t i = 0; i < g_req.hosts.count && pins->count < TH_TABLE_SLOTS; ++i) {
    const char *item = g_req.hosts.items[i];
    if (th_is_ipv4(item)) {
      entry_table_add(pins, item, strlen(item));
      continue;
    }
    struct addrinfo hints, *res = NULL;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(item, NULL, &hints, &res) != 0) continue;
    for (struct addrinfo *ai = res; ai && pins->count < TH_TABLE_SLOTS; ai = ai->ai_next) {
      char text[INET_ADDRSTRLEN];
      const struct sockaddr_in *sin = (const struct sockaddr_in *)ai->ai_addr;
      if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
      if (!entry_table_has(pins, text)) entry_table_add(pins, text, strlen(text));
    }
    freeaddrinfo(res);
  }
  for (uint64_t i = 0; i < pins->count; ++i) {
    const char *add[] = {ROUTE, "-n", "add", "-host", pins->items[i], gateway, NULL};
    /* add fails when a host route already exists; change then retargets it, and its result is
       ignored. */
    if (run_tool(add, g_out) != 0) {
      const char *change[] = {ROUTE, "-n", "change", "-host", pins->items[i], gateway, NULL};
      run_tool(change, g_out);
    }
  }
}

static void route_networks(void) {
  int all_traffic = g_req.routes.count == 0;
  for (uint64_t i = 0; i < g_req.routes.count; ++i) {
    const char *item = g_req.routes.items[i];
    if (strcmp(item, "0.0.0.0/0") == 0) {
      all_traffic = 1;
      continue;
    }
    if (g_state.net_routes.count < TH_TABLE_SLOTS) entry_table_add(&g_state.net_routes, item, strlen(item));
    const char *argv[] = {ROUTE, "-n", "add", "-net", item, "-interface", g_state.ifname, NULL};
    run_tool(argv, g_out);
  }
  if (!all_traffic) return;
  /* Two /1 routes (0.x–127.x and 128.x–255.x) are more specific than the default route, so they
     win over it while leaving it in place. */
  const char *low[] = {ROUTE, "-n", "add", "-net", "0.0.0.0/1", "-interface", g_state.ifname, NULL};
  run_tool(low, g_out);
  const char *high[] = {ROUTE, "-n", "add", "-net", "128.0.0.0/1", "-interface", g_state.ifname, NULL};
  run_tool(high, g_out);
}

/* In listallhardwareports output a "Hardware Port:" line comes before its "Device:" line. The port
   seen last when the device equals the default interface becomes dns_service. The current servers
   are then saved and the requested ones set. */
static int apply_dns(const char *interface) {
  const char *list[] = {NETWORKSETUP, "-listallhardwareports", NULL};
  if (run_tool(list, g_out) != 0) {
    compose(g_err, "networksetup list hardware ports failed: ", g_out, "");
    return -1;
  }
  static char port[TH_TEXT_SIZE], device[TH_TEXT_SIZE];
  port[0] = '\0';
  for (const char *line = g_out; line; line = next_line(line)) {
    const char *s = skip_blanks(line);
    if (strncmp(s, "Hardware Port:", 14) == 0) {
      copy_line(port, sizeof port, skip_blanks(s + 14));
    } else if (strncmp(s, "Device:", 7) == 0) {
      copy_line(device, sizeof device, skip_blanks(s + 7));
      /* A port name starting with '-' is refused because networksetup would read it as an option. */
      if (strcmp(device, interface) == 0 && port[0] && port[0] != '-' && !has_control_char(port)) {
        memcpy(g_state.dns_service, port, sizeof port);
        break;
      }
    }
  }
  if (g_state.dns_service[0] == '\0') {
    compose(g_err, "failed to map interface ", interface, " to network service");
    return -1;
  }
  if (read_dns_servers(g_err) != 0) return -1;
  if (set_dns_servers(&g_req.dns, g_err) != 0) return -1;
  /* Set only after the new servers are in place, so cleanup restores DNS only when it was actually
     changed. */
  g_state.dns_applied = 1;
  return 0;
}

static void create(int conn) {
  th_parse_create(g_request, &g_req);
  if (g_req.address[0] == '\0') {
    send_error(conn, "missing TUN address");
    return;
  }
  /* Drops any earlier set-up, so at most one is recorded at a time. */
  cleanup_state();

  char ifname[TH_IFNAME_SIZE] = {0};
  int fd = g_platform->open_tun(g_platform->ctx, ifname, g_err);
  if (fd < 0) {
    send_error(conn, g_err);
    return;
  }
  g_state.utun_fd = fd;
  /* Copies at most 15 bytes; the field was zeroed by cleanup_state, so the name stays terminated. */
  memcpy(g_state.ifname, ifname, TH_IFNAME_SIZE - 1);

  char address[64], peer[64], netmask[64], mtu_text[16];
  const char *slash = strchr(g_req.address, '/');
  size_t alen = slash ? (size_t)(slash - g_req.address) : strlen(g_req.address);
  if (alen > sizeof address - 1) alen = sizeof address - 1;
  memcpy(address, g_req.address, alen);
  address[alen] = '\0';
  int prefix = slash ? th_read_int(slash + 1) : 32;
  struct in_addr a;
  if (inet_pton(AF_INET, address, &a) != 1) {
    compose(g_err, "invalid IPv4 TUN address: ", g_req.address, "");
    fail_with_cleanup(conn);
    return;
  }
  uint32_t host = ntohl(a.s_addr);
  uint32_t last = host & 0xffu;
  struct in_addr p = {htonl((host & ~0xffu) | (last >= 254 ? 1u : last + 1))};
  /* Prefix 24 gives 0xffffff00, which is 255.255.255.0. The ends are clamped because shifting a
     32-bit value by 32 is undefined. */
  struct in_addr m = {htonl(prefix <= 0 ? 0u : prefix >= 32 ? 0xffffffffu : ~0u << (32 - prefix))};
  inet_ntop(AF_INET, &p, peer, sizeof peer);
  inet_ntop(AF_INET, &m, netmask, sizeof netmask);
  snprintf(mtu_text, sizeof mtu_text, "%d", g_req.mtu > 0 ? g_req.mtu : TH_DEFAULT_MTU);

  const char *ifconfig[] = {IFCONFIG, g_state.ifname, "inet", address, peer, "netmask", netmask, "mtu", mtu_text, "up", NULL};
  if (run_tool(ifconfig, g_out) != 0) {
    tool_failed(g_err, IFCONFIG, g_out, errno);
    fail_with_cleanup(conn);
    return;
  }

  static char gateway[TH_TEXT_SIZE], interface[TH_TEXT_SIZE];
  if (find_default_route(gateway, interface) != 0) {
    fail_with_cleanup(conn);
    return;
  }
  pin_hosts(gateway);
  route_networks();
  if (g_req.dns.count > 0 && apply_dns(interface) != 0) {
    fail_with_cleanup(conn);
    return;
  }

  size_t len = th_reply_created(g_reply, g_state.ifname, g_req.mtu, g_state.dns_applied, g_state.dns_service);
  /* The client receives the descriptor; the helper then closes its own copy and marks none held,
     while ifname and the routes stay recorded for a later close. */
  send_reply(conn, g_reply, len, g_state.utun_fd);
  close(g_state.utun_fd);
  g_state.utun_fd = -1;
}

/* Close-on-exec keeps the client connection out of the tools' child processes. */
static int accept_connection(int listen_fd) {
#ifdef __linux__
  return accept4(listen_fd, NULL, NULL, SOCK_CLOEXEC);
#else
  int fd = accept(listen_fd, NULL, NULL);
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

static int peer_allowed(int conn, const th_config *config) {
  uid_t uid;
#ifdef SO_PEERCRED
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return 0;
  uid = cred.uid;
#else
  gid_t gid;
  if (getpeereid(conn, &uid, &gid) != 0) return 0;
#endif
  /* Root is always allowed; any other uid must equal the configured one. Failing to read the
     credentials denies access. */
  return uid == 0 || (config->has_allowed_uid && uid == config->allowed_uid);
}

static void handle_connection(int conn, const th_config *config) {
  /* For example, 2500 ms becomes 2 s and 500000 µs. The limits keep a stalled client from holding
     the single serving loop forever. */
  struct timeval tv = {config->io_timeout_ms / 1000, (config->io_timeout_ms % 1000) * 1000};
  setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
#ifdef SO_NOSIGPIPE
  int one = 1;
  setsockopt(conn, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  if (!peer_allowed(conn, config)) {
    send_error(conn, "permission denied");
    return;
  }
  memset(g_request, 0, sizeof g_request);
  ssize_t n;
  do {
    /* One read is taken as the whole request; the last byte is kept for the terminator. */
    n = read(conn, g_request, sizeof g_request - 1);
  } while (n < 0 && errno == EINTR);
  /* End of file, a timeout or an error gets no reply. */
  if (n <= 0) return;
  g_request[n] = '\0';
  switch (th_action_of(g_request)) {
    case TH_ACTION_CREATE:
      create(conn);
      break;
    case TH_ACTION_CLOSE:
      cleanup_state();
      /* sizeof minus 1 leaves out the literal's terminator. */
      send_reply(conn, TH_REPLY_CLOSED, sizeof TH_REPLY_CLOSED - 1, -1);
      break;
    default:
      send_reply(conn, TH_REPLY_UNKNOWN, sizeof TH_REPLY_UNKNOWN - 1, -1);
      break;
  }
}

void th_serve(int listen_fd, const th_platform *platform, const th_config *config) {
  g_platform = platform;
  while (g_running) {
    int conn = accept_connection(listen_fd);
    if (conn < 0) {
      if (errno == EINTR && g_running) continue;
      break;
    }
    handle_connection(conn, config);
    /* The connection is closed after each request; only one client is served at a time. */
    close(conn);
  }
  cleanup_state();
}
