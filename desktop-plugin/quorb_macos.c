/*
 * Provides the native side of the plug-in: it opens a Linux TUN device named utunN and talks to a
 * tun helper daemon over a Unix socket. The socket path comes from TH_SOCKET_ENV or else
 * TH_SOCKET_PATH. A helper request sends one request text and receives one reply along with any
 * SCM_RIGHTS descriptors. The reply is accepted only when a strict skip-only JSON reader finds a
 * top-level object with exactly one "ok" member equal to true. Create requests return the first
 * received descriptor; when a create fails after a descriptor arrived, a separate close request
 * asks the daemon to undo it.
 */
#define _GNU_SOURCE
#include "quorb_macos.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "helper_protocol.h"
#include "quorb_macos_detail.h"

/* The control buffer holds exactly this many descriptors, so a larger batch sets MSG_CTRUNC and
   the request fails. */
#define MAX_RECEIVED_FDS 8

static int g_io_timeout_ms = QUORB_MACOS_IO_TIMEOUT_MS;

/* Non-positive values are ignored. The setting applies to sockets connected after the call. */
void quorb_macos_set_io_timeout_ms(int ms) {
  if (ms > 0) g_io_timeout_ms = ms;
}

/* Copies at most size − 1 bytes and always terminates: with size 4, "abcdef" becomes "abc". A null
   buffer or zero size writes nothing. */
static void put_text(char *buf, size_t size, const char *text) {
  if (!buf || size == 0) return;
  size_t n = strlen(text);
  if (n > size - 1) n = size - 1;
  memcpy(buf, text, n);
  buf[n] = '\0';
}

/* "<step>: <system text>" for the current errno. */
static void set_error(char *err, size_t err_size, const char *step) {
  if (!err || err_size == 0) return;
  /* errno is saved before strerror and snprintf and restored afterwards, so callers still see the
     failing call's errno. */
  int saved = errno;
  snprintf(err, err_size, "%s: %s", step, strerror(saved));
  errno = saved;
}

static void clear_first(char *buf, size_t size) {
  if (buf && size > 0) buf[0] = '\0';
}

/* Linux stand-in for the utun control socket: a TUN device named utunN. */
int quorb_macos_open_utun(char *name, size_t name_size, char *err, size_t err_size) {
  /* Both outputs are emptied first, so a failure leaves name as "" and a success leaves err as "". */
  clear_first(name, name_size);
  clear_first(err, err_size);
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    set_error(err, err_size, "open(/dev/net/tun)");
    return -1;
  }
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  /* "%d" lets the kernel pick the next free index and write the chosen name back into ifr_name. */
  memcpy(ifr.ifr_name, "utun%d", sizeof "utun%d");
  /* IFF_NO_PI makes reads and writes carry bare IP packets, without the packet-information prefix. */
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    set_error(err, err_size, "ioctl(TUNSETIFF)");
    close(fd);
    return -1;
  }
  if (name && name_size > 0) {
    ifr.ifr_name[IFNAMSIZ - 1] = '\0';
    put_text(name, name_size, ifr.ifr_name);
  }
  return fd;
}

void quorb_macos_close_fd(int fd) {
  if (fd >= 0) close(fd);
}

static void set_io_timeout(int fd) {
  /* Milliseconds split into seconds and microseconds: 2500 becomes {2, 500000}. */
  struct timeval tv = {g_io_timeout_ms / 1000, (g_io_timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

/* The socket path follows TH_SOCKET_ENV as the daemon does. */
static int connect_helper(char *err, size_t err_size) {
  const char *path = getenv(TH_SOCKET_ENV);
  /* An empty variable counts as unset. */
  if (!path || !*path) path = TH_SOCKET_PATH;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    set_error(err, err_size, "socket(AF_UNIX)");
    return -1;
  }
  set_io_timeout(fd); /* a connect to a full listen queue waits as a send does */
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  size_t len = strlen(path);
  /* sun_path must keep the zero left by memset as its terminator, so a path as long as the field
     is refused with ENAMETOOLONG. */
  if (len >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    set_error(err, err_size, "connect(tun helper)");
    close(fd);
    return -1;
  }
  memcpy(addr.sun_path, path, len);
  int rc;
  do {
    rc = connect(fd, (struct sockaddr *)&addr, sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    set_error(err, err_size, "connect(tun helper)");
    close(fd);
    return -1;
  }
  return fd;
}

/* Only a successful connect is tested; nothing is sent to the daemon. */
int quorb_macos_helper_is_available(void) {
  char err[128];
  int fd = connect_helper(err, sizeof err);
  if (fd < 0) return 0;
  close(fd);
  return 1;
}

/* ---- the reply check: a strict JSON reader that only skips values ---- */

typedef struct json_cursor {
  const unsigned char *p;
  const unsigned char *end;
} json_cursor;

/* The top-level object counts as depth 1, so at most 64 nested levels are accepted. Deeper input
   fails instead of recursing further. */
#define JSON_MAX_DEPTH 64

static void skip_ws(json_cursor *c) {
  while (c->p < c->end && (*c->p == ' ' || *c->p == '\t' || *c->p == '\n' || *c->p == '\r')) ++c->p;
}

static int hex_digit(unsigned char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

/* Length of the well-formed UTF-8 sequence at p (1-4), 0 when malformed. */
static size_t utf8_length(const unsigned char *p, const unsigned char *end) {
  /* Rejects overlong forms (C0, C1, E0 followed by less than A0, F0 followed by less than 90) and
     surrogates (ED followed by A0 or more). It also rejects values above U+10FFFF (F4 followed by
     more than 8F, or F5 and up). For example, E0 80 80 fails at its second byte. The caller must
     ensure p < end. */
  unsigned char b = p[0];
  if (b < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) n = 2;
  else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else return 0;
  /* The remaining length is checked before any continuation byte is read. */
  if ((size_t)(end - p) < n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < n; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return n;
}

/* An empty text counts as valid. */
int quorb_macos_valid_utf8(const char *text, size_t len) {
  const unsigned char *p = (const unsigned char *)text, *end = p + len;
  while (p < end) {
    size_t n = utf8_length(p, end);
    if (n == 0) return 0;
    p += n;
  }
  return 1;
}

/* A string at the cursor; start and len get its raw contents. */
static int read_string(json_cursor *c, const unsigned char **start, size_t *len) {
  /* Escapes are checked but not decoded, so start and len give the raw bytes between the quotes.
     Control bytes below 0x20, a bad escape, malformed UTF-8 or a missing closing quote fail the
     string. */
  if (c->p >= c->end || *c->p != '"') return 0;
  const unsigned char *s = ++c->p;
  while (c->p < c->end) {
    unsigned char ch = *c->p;
    if (ch == '"') {
      if (start) *start = s;
      if (len) *len = (size_t)(c->p - s);
      ++c->p;
      return 1;
    }
    if (ch < 0x20) return 0;
    if (ch == '\\') {
      if (++c->p >= c->end) return 0;
      ch = *c->p;
      if (ch == 'u') {
        if (c->end - c->p < 5) return 0;
        for (int i = 1; i <= 4; ++i)
          if (!hex_digit(c->p[i])) return 0;
        c->p += 5;
      } else if (strchr("\"\\/bfnrt", ch) && ch) {
        ++c->p;
      } else {
        return 0;
      }
      continue;
    }
    size_t n = utf8_length(c->p, c->end);
    if (n == 0) return 0;
    c->p += n;
  }
  return 0;
}

static int read_digits(json_cursor *c) {
  const unsigned char *s = c->p;
  while (c->p < c->end && *c->p >= '0' && *c->p <= '9') ++c->p;
  return c->p > s;
}

/* Follows the JSON number grammar. "01" reads only "0", and the enclosing container then fails on
   the "1"; a lone "-" fails. Any unexpected leading byte ends here and fails for lack of a digit. */
static int read_number(json_cursor *c) {
  if (c->p < c->end && *c->p == '-') ++c->p;
  if (c->p < c->end && *c->p == '0') ++c->p;
  else if (!read_digits(c)) return 0;
  if (c->p < c->end && *c->p == '.') {
    ++c->p;
    if (!read_digits(c)) return 0;
  }
  if (c->p < c->end && (*c->p == 'e' || *c->p == 'E')) {
    ++c->p;
    if (c->p < c->end && (*c->p == '+' || *c->p == '-')) ++c->p;
    if (!read_digits(c)) return 0;
  }
  return 1;
}

/* Matches the word only, not what follows: for "truex" the leftover "x" is rejected by the
   enclosing container. */
static int read_literal(json_cursor *c, const char *word) {
  size_t n = strlen(word);
  if ((size_t)(c->end - c->p) < n || memcmp(c->p, word, n) != 0) return 0;
  c->p += n;
  return 1;
}

static int read_value(json_cursor *c, int depth);

/* An object or array; for the top-level object *ok_state counts "ok"
   members (bit 0: one seen with true, bit 1: any other). */
static int read_container(json_cursor *c, int depth, int *ok_state) {
  /* Empty containers are accepted. After each element only ',' or the matching closer may follow,
     so a trailing comma fails on the missing key or value. */
  if (depth > JSON_MAX_DEPTH) return 0;
  int object = *c->p == '{';
  ++c->p;
  skip_ws(c);
  unsigned char close = object ? '}' : ']';
  if (c->p < c->end && *c->p == close) {
    ++c->p;
    return 1;
  }
  for (;;) {
    const unsigned char *key = NULL;
    size_t key_len = 0;
    if (object) {
      if (!read_string(c, &key, &key_len)) return 0;
      skip_ws(c);
      if (c->p >= c->end || *c->p != ':') return 0;
      ++c->p;
      skip_ws(c);
    }
    const unsigned char *value = c->p;
    if (!read_value(c, depth + 1)) return 0;
    /* Only keys of the top-level object are counted, because nested containers get NULL. Keys are
       compared raw, so an escaped spelling of "ok" does not match. */
    if (ok_state && key_len == sizeof TH_REPLY_OK - 1 && memcmp(key, TH_REPLY_OK, key_len) == 0) {
      /* A second "ok", or any "ok" whose value text is not exactly true, sets bit 1. A final state
         of 1 therefore means exactly one "ok": true; {"ok":true,"ok":true} ends at 3. */
      int is_true = c->p - value == 4 && memcmp(value, "true", 4) == 0;
      *ok_state = (*ok_state & 1) || !is_true ? (*ok_state | 2) : (*ok_state | 1);
    }
    skip_ws(c);
    if (c->p >= c->end) return 0;
    if (*c->p == ',') {
      ++c->p;
      skip_ws(c);
      continue;
    }
    if (*c->p != close) return 0;
    ++c->p;
    return 1;
  }
}

static int read_value(json_cursor *c, int depth) {
  if (c->p >= c->end) return 0;
  switch (*c->p) {
    case '{':
    case '[': return read_container(c, depth, NULL);
    case '"': return read_string(c, NULL, NULL);
    case 't': return read_literal(c, "true");
    case 'f': return read_literal(c, "false");
    case 'n': return read_literal(c, "null");
    default: return read_number(c);
  }
}

/* The object must fill the whole text apart from surrounding whitespace; trailing bytes make it
   fail. */
int quorb_macos_reply_ok(const char *text, size_t len) {
  json_cursor c = {(const unsigned char *)text, (const unsigned char *)text + len};
  skip_ws(&c);
  if (c.p >= c.end || *c.p != '{') return 0;
  int ok_state = 0;
  if (!read_container(&c, 1, &ok_state)) return 0;
  skip_ws(&c);
  return c.p == c.end && ok_state == 1;
}

/* ---- one request of the helper protocol ---- */

static void close_all(const int *fds, size_t count) {
  for (size_t i = 0; i < count; ++i) close(fds[i]);
}

/* Tells the daemon to undo a create whose descriptor the caller will not keep. */
static void send_undo(void) {
  /* Best effort: failures are ignored. After sending, one receive, bounded by the I/O timeout, is
     awaited before closing. */
  char err[128];
  int fd = connect_helper(err, sizeof err);
  if (fd < 0) return;
  ssize_t n = send(fd, TH_CLOSE_REQUEST, strlen(TH_CLOSE_REQUEST), MSG_NOSIGNAL);
  if (n == (ssize_t)strlen(TH_CLOSE_REQUEST)) {
    char reply[256];
    ssize_t ignored;
    do {
      ignored = recv(fd, reply, sizeof reply, 0);
    } while (ignored < 0 && errno == EINTR);
  }
  close(fd);
}

static int helper_request(const char *request, int want_fd, char *reply, size_t reply_size, char *err,
                          size_t err_size) {
  clear_first(reply, reply_size);
  clear_first(err, err_size);
  if (!request) {
    put_text(err, err_size, "missing helper request");
    return -1;
  }
  int sock = connect_helper(err, err_size);
  if (sock < 0) return -1;

  size_t len = strlen(request);
  ssize_t written;
  do {
    written = send(sock, request, len, MSG_NOSIGNAL);
  } while (written < 0 && errno == EINTR);
  /* A short send is reported as EIO. */
  if (written < 0 || (size_t)written != len) {
    if (written >= 0) errno = EIO;
    set_error(err, err_size, "write(tun helper)");
    close(sock);
    return -1;
  }

  char text[TH_REPLY_SIZE];
  memset(text, 0, sizeof text);
  union {
    char buf[CMSG_SPACE(MAX_RECEIVED_FDS * sizeof(int))];
    struct cmsghdr align;
  } control;
  memset(&control, 0, sizeof control);
  /* One byte of text is held back so that text[got] can always be terminated. */
  struct iovec iov = {text, sizeof text - 1};
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.buf;
  msg.msg_controllen = sizeof control.buf;
  ssize_t got;
  do {
    /* MSG_CMSG_CLOEXEC sets close-on-exec on every received descriptor. Only this one receive is
       used for the reply. */
    got = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  /* errno is kept across close so the error text describes recvmsg. */
  int saved = errno;
  close(sock);
  errno = saved;
  if (got < 0) {
    set_error(err, err_size, "recvmsg(tun helper)");
    return -1;
  }
  text[got] = '\0';
  put_text(reply, reply_size, text);

  /* Every descriptor that arrived: the first is the utun, the rest are closed. */
  int fds[MAX_RECEIVED_FDS];
  size_t nfds = 0;
  for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    /* Skips headers that are not SCM_RIGHTS or too short to hold a descriptor; the count comes
       from the payload length. */
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count && nfds < MAX_RECEIVED_FDS; ++i)
      memcpy(&fds[nfds++], CMSG_DATA(c) + i * sizeof(int), sizeof(int));
  }

  const char *failure = NULL;
  /* The checks apply in order: truncation first, then the reply check, then the missing
     descriptor. */
  if (msg.msg_flags & MSG_CTRUNC) {
    failure = "recvmsg(tun helper): control data truncated";
  } else if (!quorb_macos_reply_ok(text, (size_t)got)) {
    /* The daemon's own reply text becomes the error message; an empty reply gets a fixed text
       instead. */
    failure = got > 0 ? text : "tun helper returned an empty response";
  } else if (want_fd && nfds == 0) {
    failure = "tun helper did not send a utun fd";
  }
  /* Close requests keep no descriptor even on success, and any failure closes every received
     descriptor. */
  if (failure || !want_fd) {
    close_all(fds, nfds);
    if (failure) put_text(err, err_size, failure);
    /* The daemon may have routes and DNS pointing at a utun nobody keeps. */
    if (failure && want_fd && nfds > 0) send_undo();
    return failure ? -1 : 0;
  }
  /* Descriptors after the first are closed; the first is returned to the caller, who then owns it. */
  close_all(fds + 1, nfds - 1);
  return fds[0];
}

/* Returns the utun descriptor, or −1 with err set. */
int quorb_macos_helper_create_utun(const char *request, char *reply, size_t reply_size, char *err, size_t err_size) {
  return helper_request(request, 1, reply, reply_size, err, err_size);
}

/* Returns 0 on an accepted reply, or −1 with err set. */
int quorb_macos_helper_close_utun(const char *request, char *reply, size_t reply_size, char *err, size_t err_size) {
  return helper_request(request, 0, reply, reply_size, err, err_size);
}
