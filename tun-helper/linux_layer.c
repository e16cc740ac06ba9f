/*
 * Carries out the daemon's platform calls on Linux: it opens a TUN device and runs the three macOS
 * tool command lines it is given. th_linux_open_tun creates the device from the utun%d template.
 * th_linux_run_tool counts argv, checks argv[0] against the path and hands the ifconfig, route and
 * networksetup vectors to their handlers. Those handlers accept only fixed argument shapes, which
 * they turn into ip(8) argument lists run through run_capture or into reads and rewrites of the
 * resolv.conf file named in th_linux. Any other shape gets the unsupported message and -1, and
 * every reply lands in the caller's out buffer of TH_OUTPUT_SIZE bytes.
 */
#define _GNU_SOURCE
#include "linux_layer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

/* Size of the resolv.conf buffer; a file of RESOLV_MAX bytes or more is refused, since one byte
   must stay free for the terminating NUL. */
#define RESOLV_MAX 65536

/* Returns the open descriptor and writes the kernel-chosen name to ifname, or returns -1 with the
   reason in err; a null ctx only leaves out IFF_VNET_HDR. */
int th_linux_open_tun(void *ctx, char *ifname, char *err) {
  const th_linux *lx = ctx;
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    snprintf(err, TH_ERROR_SIZE, "open(/dev/net/tun): %s", strerror(errno));
    return -1;
  }
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  /* The %d in the template makes the kernel pick the next free number (utun0, utun1 and so on); 7
     copies the six characters plus the NUL. */
  memcpy(ifr.ifr_name, "utun%d", 7);
  /* IFF_NO_PI drops the packet-information prefix, so reads and writes carry bare IP packets, with
     a virtio-net header in front only when vnet_hdr is set. */
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (lx && lx->vnet_hdr ? IFF_VNET_HDR : 0);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    snprintf(err, TH_ERROR_SIZE, "ioctl(TUNSETIFF): %s", strerror(errno));
    close(fd);
    return -1;
  }
  /* TUNSETIFF wrote the chosen name back into ifr_name; the copy is cut to TH_IFNAME_SIZE - 1
     bytes and always terminated. */
  memcpy(ifname, ifr.ifr_name, TH_IFNAME_SIZE - 1);
  ifname[TH_IFNAME_SIZE - 1] = '\0';
  return fd;
}

/* Common answer to any argument vector the handlers do not accept: a fixed message in out and -1. */
static int unsupported(char *out) {
  snprintf(out, TH_OUTPUT_SIZE, "unsupported on linux stand-in");
  return -1;
}

static int is(const char *a, const char *b) { return strcmp(a, b) == 0; }

/* Accepts 1 to IFNAMSIZ - 1 bytes of allowed characters without '/', ':', '[' or ']' and not
   starting with '-'. A leading '-' would read as an ip option, and a '/' would leave net_dir once
   the name is joined to it. For example, eth0 passes while -x and a/b fail. */
static int valid_ifname(const char *s) {
  size_t n = strlen(s);
  if (n == 0 || n >= IFNAMSIZ || s[0] == '-') return 0;
  for (size_t i = 0; i < n; ++i)
    if (!th_is_allowed_char((unsigned char)s[i]) || s[i] == '/' || s[i] == ':' || s[i] == '[' || s[i] == ']') return 0;
  return 1;
}

/* Runs ip with the given arguments (a null entry ends them). */
static int run_ip(const th_linux *lx, char *out, ...) {
  /* argv[0] repeats ip_path as run_capture expects; up to 14 caller arguments fit after it, later
     ones are dropped, and slot 15 at most holds the null end. */
  const char *argv[16];
  size_t n = 0;
  argv[n++] = lx->ip_path;
  va_list ap;
  va_start(ap, out);
  const char *a;
  while ((a = va_arg(ap, const char *)) != NULL && n < 15) argv[n++] = a;
  va_end(ap);
  argv[n] = NULL;
  /* Gives 0 only when ip exited with status 0; ip's output or the runner's message is left in out. */
  return run_capture(lx->ip_path, (char *const *)argv, out);
}

/* Prefix length of a contiguous dotted netmask, -1 for anything else. */
static int mask_length(const char *mask) {
  struct in_addr m;
  if (inet_pton(AF_INET, mask, &m) != 1) return -1;
  uint32_t v = ntohl(m.s_addr);
  int len = 0;
  while (len < 32 && (v & (0x80000000u >> len))) ++len;
  return len == 32 || (v << len) == 0 ? len : -1;
}

/* Accepts 1 to 5 ASCII digits whose value is at most max, so 1500 and 01500 pass while 70000 and
   15a0 fail. */
static int plain_number(const char *s, long max) {
  size_t n = strlen(s);
  if (n == 0 || n > 5) return 0;
  for (size_t i = 0; i < n; ++i)
    if (s[i] < '0' || s[i] > '9') return 0;
  return th_read_int(s) <= max;
}

/* Accepts "NAME down", which becomes ip link set dev NAME down, and "NAME inet LOCAL PEER netmask
   MASK mtu N up", which becomes two ip calls. */
static int ifconfig(const th_linux *lx, int argc, char *const argv[], char *out) {
  if (argc == 3 && valid_ifname(argv[1]) && is(argv[2], "down"))
    return run_ip(lx, out, "link", "set", "dev", argv[1], "down", NULL);
  if (argc != 10 || !valid_ifname(argv[1]) || !is(argv[2], "inet") || !th_is_ipv4(argv[3]) || !th_is_ipv4(argv[4]) ||
      !is(argv[5], "netmask") || !is(argv[7], "mtu") || !plain_number(argv[8], 65535) || !is(argv[9], "up"))
    return unsupported(out);
  int len = mask_length(argv[6]);
  if (len < 0) return unsupported(out);
  /* 32 bytes hold the longest dotted address (15 bytes), the slash and two digits. */
  char peer[32];
  snprintf(peer, sizeof peer, "%s/%d", argv[4], len);
  /* The address goes on first; if that fails, its output stays in out and the link is neither
     given the mtu nor brought up. */
  if (run_ip(lx, out, "addr", "add", argv[3], "peer", peer, "dev", argv[1], NULL) != 0) return -1;
  return run_ip(lx, out, "link", "set", "dev", argv[1], "mtu", argv[8], "up", NULL);
}

/* "route -n get default": the gateway and interface of ip's default route. */
static int route_get_default(const th_linux *lx, char *out) {
  /* Held in static storage rather than on the stack; when ip fails, the whole buffer is copied to
     out as the reply. */
  static char shown[TH_OUTPUT_SIZE];
  if (run_ip(lx, shown, "-4", "route", "show", "default", NULL) != 0) {
    memcpy(out, shown, TH_OUTPUT_SIZE);
    return -1;
  }
  char gateway[64] = "", device[IFNAMSIZ] = "";
  /* Only the first "default" in the output is examined, and only when it begins a line; otherwise
     gateway and device stay empty. */
  const char *line = strstr(shown, "default");
  if (line == shown || (line && line[-1] == '\n')) {
    /* Copied and cut to 511 bytes because strtok_r writes NULs into the text it splits. */
    char copy[512];
    size_t n = strcspn(line, "\n");
    if (n >= sizeof copy) n = sizeof copy - 1;
    memcpy(copy, line, n);
    copy[n] = '\0';
    char *save = NULL, *prev = NULL;
    for (char *tok = strtok_r(copy, " \t", &save); tok; prev = tok, tok = strtok_r(NULL, " \t", &save)) {
      if (prev && is(prev, "via")) snprintf(gateway, sizeof gateway, "%s", tok);
      if (prev && is(prev, "dev")) snprintf(device, sizeof device, "%s", tok);
    }
  }
  /* A route without a dev word counts as no default route at all. */
  if (!device[0]) {
    snprintf(out, TH_OUTPUT_SIZE, "route: writing to routing socket: not in table\n");
    return -1;
  }
  /* The reply is built as label lines; the gateway line is left out when the route has no via. */
  size_t len = 0;
  len += (size_t)snprintf(out + len, TH_OUTPUT_SIZE - len, "   route to: default\ndestination: default\n");
  if (gateway[0]) len += (size_t)snprintf(out + len, TH_OUTPUT_SIZE - len, "    gateway: %s\n", gateway);
  snprintf(out + len, TH_OUTPUT_SIZE - len, "  interface: %s\n", device);
  return 0;
}

/* Accepts "-n get default" and "-n add|change|delete -net NET|-host ADDR" followed by a gateway
   address, by -interface NAME, or by nothing for delete. change maps to ip route replace and
   delete to del. */
static int route(const th_linux *lx, int argc, char *const argv[], char *out) {
  if (argc < 4 || !is(argv[1], "-n")) return unsupported(out);
  if (argc == 4 && is(argv[2], "get") && is(argv[3], "default")) return route_get_default(lx, out);
  const char *op = is(argv[2], "add") ? "add" : is(argv[2], "change") ? "replace" : is(argv[2], "delete") ? "del" : NULL;
  if (!op || argc < 5) return unsupported(out);
  char target[32];
  if (is(argv[3], "-net") && th_is_ipv4_network(argv[4])) snprintf(target, sizeof target, "%s", argv[4]);
  else if (is(argv[3], "-host") && th_is_ipv4(argv[4])) snprintf(target, sizeof target, "%s/32", argv[4]);
  else return unsupported(out);
  /* Only delete may leave out both the gateway and the interface. */
  if (argc == 5 && is(op, "del")) return run_ip(lx, out, "route", op, target, NULL);
  if (argc == 6 && th_is_ipv4(argv[5])) return run_ip(lx, out, "route", op, target, "via", argv[5], NULL);
  if (argc == 7 && is(argv[5], "-interface") && valid_ifname(argv[6]))
    return run_ip(lx, out, "route", op, target, "dev", argv[6], NULL);
  return unsupported(out);
}

/* valid_ifname runs first so that the joined path stays inside net_dir; lo is never a service. */
static int known_service(const th_linux *lx, const char *name) {
  char path[512];
  if (!valid_ifname(name) || is(name, "lo")) return 0;
  snprintf(path, sizeof path, "%s/%s", lx->net_dir, name);
  return access(path, F_OK) == 0;
}

/* Writes one Hardware Port and Device pair per entry of net_dir, both set to the entry's name,
   skipping dot entries, lo and names valid_ifname rejects. It returns 0 even when the directory
   cannot be read to the end. */
static int list_ports(const th_linux *lx, char *out) {
  int dir = open(lx->net_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    snprintf(out, TH_OUTPUT_SIZE, "%s: %s\n", lx->net_dir, strerror(errno));
    return -1;
  }
  char buf[4096];
  size_t len = 0;
  ssize_t n;
  /* getdents64 returns raw directory records; each record's d_reclen gives the offset of the next
     one within the 4096-byte batch. */
  while ((n = getdents64(dir, buf, sizeof buf)) > 0) {
    for (ssize_t off = 0; off < n;) {
      const struct dirent64 *d = (const struct dirent64 *)(buf + off);
      off += d->d_reclen;
      if (d->d_name[0] == '.' || is(d->d_name, "lo") || !valid_ifname(d->d_name)) continue;
      int w = snprintf(out + len, TH_OUTPUT_SIZE - len, "\nHardware Port: %s\nDevice: %s\n", d->d_name, d->d_name);
      /* len grows only for pairs written whole, so the next pair that fits starts over a cut-off
         one. */
      if (w < 0 || (size_t)w >= TH_OUTPUT_SIZE - len) break;
      len += (size_t)w;
    }
  }
  close(dir);
  return 0;
}

/* Filled by read_resolv and read straight afterwards by get_dns or set_dns. */
static char g_resolv[RESOLV_MAX];
/* set_dns builds the replacement file here: the old text without its nameserver lines, plus up to
   TH_TABLE_SLOTS new lines. */
static char g_rewritten[RESOLV_MAX + TH_OUTPUT_SIZE];

/* Returns the text length, 0 with an empty text when the file does not exist, or -1 with a message
   in out for any other open failure or an oversized file. */
static ssize_t read_resolv(const th_linux *lx, char *out) {
  int fd = open(lx->resolv_conf, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return g_resolv[0] = '\0', 0;
    snprintf(out, TH_OUTPUT_SIZE, "%s: %s\n", lx->resolv_conf, strerror(errno));
    return -1;
  }
  size_t len = 0;
  ssize_t n;
  /* Reads until end of file or until the buffer is full; EINTR retries, and any other read error
     ends the loop with the bytes read so far. */
  while (len < sizeof g_resolv && (n = read(fd, g_resolv + len, sizeof g_resolv - len)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    len += (size_t)n;
  }
  close(fd);
  /* A full buffer counts as too large because no byte is left for the NUL, so at most 65535 bytes
     are accepted. */
  if (len >= sizeof g_resolv) {
    snprintf(out, TH_OUTPUT_SIZE, "%s: too large\n", lx->resolv_conf);
    return -1;
  }
  g_resolv[len] = '\0';
  return (ssize_t)len;
}

/* The server of a "nameserver" line, NULL for other lines; *n gets its length. */
static const char *nameserver_of(const char *line, size_t *n) {
  while (*line == ' ' || *line == '\t') ++line;
  /* The keyword must be followed by a space or tab, so "nameservers x" and a bare "nameserver"
     line do not match; blanks before the keyword are allowed. */
  if (strncmp(line, "nameserver", 10) != 0 || (line[10] != ' ' && line[10] != '\t')) return NULL;
  line += 10;
  while (*line == ' ' || *line == '\t') ++line;
  *n = strcspn(line, " \t\r\n");
  /* The server ends at a blank, CR or newline, so later words on the line are left out; it is
     empty (n is 0) when only blanks follow the keyword. */
  return line;
}

/* Writes each nameserver's address on its own line, in file order, skipping any that would not
   fit. With none at all, it returns the there-aren't-any message naming the service, still with 0. */
static int get_dns(const th_linux *lx, const char *service, char *out) {
  if (read_resolv(lx, out) < 0) return -1;
  size_t len = 0;
  for (const char *line = g_resolv; *line;) {
    size_t n;
    const char *server = nameserver_of(line, &n);
    /* The check keeps room for the newline and the final NUL. */
    if (server && n > 0 && len + n + 1 < TH_OUTPUT_SIZE) {
      memcpy(out + len, server, n);
      len += n;
      out[len++] = '\n';
    }
    line += strcspn(line, "\n");
    if (*line) ++line;
  }
  out[len] = '\0';
  if (len == 0) snprintf(out, TH_OUTPUT_SIZE, "There aren't any DNS Servers set on %s.\n", service);
  return 0;
}

/* Replaces the nameserver lines with the given servers, placed where the
   first one stood (at the end when there was none), in place. */
static int set_dns(const th_linux *lx, int count, char *const servers[], char *out) {
  if (read_resolv(lx, out) < 0) return -1;
  size_t len = 0;
  /* Makes the new block go in exactly once: at the first nameserver line, or at the end when the
     file has none. */
  int placed = 0;
  for (const char *line = g_resolv;; ) {
    size_t n;
    size_t line_len = strcspn(line, "\n");
    int at_end = *line == '\0';
    /* The new servers are written before the line that triggered them is handled; that old
       nameserver line is then dropped below like the rest. */
    if (!placed && (at_end || nameserver_of(line, &n))) {
      /* A last line without a newline gets one, so the new block starts on its own line. */
      if (at_end && len > 0 && g_rewritten[len - 1] != '\n') g_rewritten[len++] = '\n';
      /* With count 0 (the Empty case) nothing is written here, which removes every nameserver
         line. */
      for (int i = 0; i < count; ++i)
        len += (size_t)snprintf(g_rewritten + len, sizeof g_rewritten - len, "nameserver %s\n", servers[i]);
      placed = 1;
    }
    if (at_end) break;
    /* line_len takes in the newline, so a copied line keeps it. */
    if (line[line_len] == '\n') ++line_len;
    if (!nameserver_of(line, &n)) {
      memcpy(g_rewritten + len, line, line_len);
      len += line_len;
    }
    line += line_len;
  }
  /* O_TRUNC empties the file before the new text goes in; a missing file is created with mode
     0644. */
  int fd = open(lx->resolv_conf, O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    snprintf(out, TH_OUTPUT_SIZE, "%s: %s\n", lx->resolv_conf, strerror(errno));
    return -1;
  }
  /* Loops over short writes and EINTR until all len bytes are written. */
  for (size_t done = 0; done < len;) {
    ssize_t w = write(fd, g_rewritten + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      snprintf(out, TH_OUTPUT_SIZE, "%s: %s\n", lx->resolv_conf, strerror(errno));
      close(fd);
      return -1;
    }
    done += (size_t)w;
  }
  close(fd);
  return 0;
}

/* Accepts -listallhardwareports, -getdnsservers SERVICE, and -setdnsservers SERVICE followed by
   Empty or by 1 to TH_TABLE_SLOTS addresses; SERVICE must pass known_service. */
static int networksetup(const th_linux *lx, int argc, char *const argv[], char *out) {
  if (argc == 2 && is(argv[1], "-listallhardwareports")) return list_ports(lx, out);
  if (argc < 3 || !known_service(lx, argv[2])) {
    /* An unknown service given with either DNS option gets the parameters-not-valid message; every
       other unmatched shape gets the unsupported one. */
    if (argc >= 3 && (is(argv[1], "-getdnsservers") || is(argv[1], "-setdnsservers"))) {
      snprintf(out, TH_OUTPUT_SIZE, "** Error: The parameters were not valid.\n");
      return -1;
    }
    return unsupported(out);
  }
  if (argc == 3 && is(argv[1], "-getdnsservers")) return get_dns(lx, argv[2], out);
  if (argc < 4 || !is(argv[1], "-setdnsservers") || argc > 3 + TH_TABLE_SLOTS) return unsupported(out);
  /* Empty as the only server clears the nameserver lines. */
  if (argc == 4 && is(argv[3], "Empty")) return set_dns(lx, 0, NULL, out);
  for (int i = 3; i < argc; ++i) {
    /* Every address is checked before the file is touched, so one bad entry fails the whole call
       with a message naming it. */
    if (!th_is_ip_literal(argv[i])) {
      snprintf(out, TH_OUTPUT_SIZE, "%s is not a valid IP address.\n", argv[i]);
      return -1;
    }
  }
  return set_dns(lx, argc - 3, argv + 3, out);
}

/* argv must be null-terminated and argv[0] must equal path; out is cleared first, so a handler
   that writes nothing leaves an empty reply. */
int th_linux_run_tool(void *ctx, const char *path, char *const argv[], char *out) {
  const th_linux *lx = ctx;
  int argc = 0;
  while (argv[argc]) ++argc;
  out[0] = '\0';
  if (argc == 0 || !is(argv[0], path)) return unsupported(out);
  if (is(path, "/sbin/ifconfig")) return ifconfig(lx, argc, argv, out);
  if (is(path, "/sbin/route")) return route(lx, argc, argv, out);
  if (is(path, "/usr/sbin/networksetup")) return networksetup(lx, argc, argv, out);
  return unsupported(out);
}
