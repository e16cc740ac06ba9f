/*
 * Parses request text into a HelperRequest, checks values, and writes the JSON replies.
 * th_action_of reads the first line; th_parse_create walks the key=value lines up to END. List
 * values go through add_list_items, which splits at commas, filters characters and applies each
 * list's check before entry_table_add stores a bounded copy. The reply writers go through
 * json_out, a length-tracked buffer kept NUL-terminated after every write and never filled past
 * cap - 1 bytes.
 */
#include "protocol.h"

#include <arpa/inet.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

/* Duplicates are stored again; entry_table_has stops at the first match. */
void entry_table_add(EntryTable *table, const char *text, size_t len) {
  if (table->count >= TH_TABLE_SLOTS) return;
  if (len > TH_TEXT_SIZE - 1) len = TH_TEXT_SIZE - 1;
  char *slot = table->items[table->count++];
  memcpy(slot, text, len);
  slot[len] = '\0';
}

int entry_table_has(const EntryTable *table, const char *text) {
  for (uint64_t i = 0; i < table->count; ++i)
    if (strcmp(table->items[i], text) == 0) return 1;
  return 0;
}

/* The comparison includes the newline, so "action=create" without one, or "action=createx", gives
   TH_ACTION_UNKNOWN. */
th_action th_action_of(const char *text) {
  if (strncmp(text, TH_ACTION_CREATE_LINE, sizeof TH_ACTION_CREATE_LINE - 1) == 0) return TH_ACTION_CREATE;
  if (strncmp(text, TH_ACTION_CLOSE_LINE, sizeof TH_ACTION_CLOSE_LINE - 1) == 0) return TH_ACTION_CLOSE;
  return TH_ACTION_UNKNOWN;
}

/* Looks at no more than n bytes, so a value inside a longer line stops at its end; white space is
   space and \t through \r. */
static int read_int_n(const char *s, size_t n) {
  size_t i = 0;
  while (i < n && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  int negative = 0;
  if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  long long v = 0;
  for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i) {
    /* Digits after v passes INT_MAX + 1 are skipped, so v stays far from long long overflow and
       still clamps: 99999999999 becomes INT_MAX, while -2147483648 stays exact. */
    if (v <= (long long)INT_MAX + 1) v = v * 10 + (s[i] - '0');
  }
  if (negative) v = -v;
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  return (int)v;
}

int th_read_int(const char *text) { return read_int_n(text, strlen(text)); }

/* The NUL check is needed because strchr would otherwise match the string's own terminator. */
int th_is_allowed_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return 1;
  return c != '\0' && strchr(TH_VALUE_PUNCT, c) != NULL;
}

static int all_allowed(const char *s, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!th_is_allowed_char((unsigned char)s[i])) return 0;
  return 1;
}

int th_is_ipv4(const char *text) {
  struct in_addr a;
  return inet_pton(AF_INET, text, &a) == 1;
}

int th_is_ipv4_network(const char *text) {
  const char *slash = strchr(text, '/');
  size_t alen = slash ? (size_t)(slash - text) : strlen(text);
  char addr[16];
  if (alen == 0 || alen >= sizeof addr) return 0;
  memcpy(addr, text, alen);
  addr[alen] = '\0';
  if (!th_is_ipv4(addr)) return 0;
  if (!slash) return 1;
  const char *p = slash + 1;
  size_t plen = strlen(p);
  if (plen == 0 || plen > 2) return 0;
  for (size_t i = 0; i < plen; ++i)
    if (p[i] < '0' || p[i] > '9') return 0;
  return read_int_n(p, plen) <= 32;
}

int th_is_ip_literal(const char *text) {
  struct in6_addr a6;
  return th_is_ipv4(text) || inet_pton(AF_INET6, text, &a6) == 1;
}

/* Walks one byte past the end, so the NUL closes the last label just as a dot does. An empty label
   (leading, trailing or doubled dot), a label over 63 bytes, or one ending in '-' fails; a '-'
   cannot start a label because label must already be positive. */
int th_is_host_name(const char *text) {
  size_t n = strlen(text);
  if (n == 0 || n > 253) return 0;
  size_t label = 0;
  for (size_t i = 0; i <= n; ++i) {
    char c = text[i];
    if (c == '.' || c == '\0') {
      if (label == 0 || label > 63 || text[i - 1] == '-') return 0;
      label = 0;
      continue;
    }
    int alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && !(c == '-' && label > 0)) return 0;
    ++label;
  }
  return 1;
}

/* Splits a list value at commas and appends the items that pass the
   character filter and the list's own check. */
static void add_list_items(EntryTable *table, const char *value, size_t len, int (*valid)(const char *)) {
  /* Only the first TH_TEXT_SIZE - 1 bytes of the list are split. */
  if (len > TH_TEXT_SIZE - 1) len = TH_TEXT_SIZE - 1;
  size_t start = 0;
  /* start <= len lets an empty item after a trailing comma be visited and skipped: "a,,b," yields
     a and b. */
  while (start <= len) {
    size_t end = start;
    while (end < len && value[end] != TH_LIST_SEPARATOR) ++end;
    const char *item = value + start;
    size_t n = end - start;
    start = end + 1;
    if (n == 0) continue;
    while (n > 0 && (*item == ' ' || *item == '\t')) ++item, --n;
    if (!all_allowed(item, n)) continue;
    char copy[TH_TEXT_SIZE];
    memcpy(copy, item, n);
    copy[n] = '\0';
    if (valid(copy)) entry_table_add(table, copy, n);
  }
}

static int valid_host_item(const char *text) { return th_is_ipv4(text) || th_is_host_name(text); }

static int key_is(const char *line, size_t keylen, const char *key) {
  return strlen(key) == keylen && memcmp(line, key, keylen) == 0;
}

/* Clears req and sets the default mtu. A repeated mtu or address key overwrites the earlier value,
   while list keys add to their table. Lines without '=' and unknown keys, the action line among
   them, are skipped, and parsing stops at a line that is exactly END. The mtu is read here without
   a range check. */
void th_parse_create(const char *text, HelperRequest *req) {
  memset(req, 0, sizeof *req);
  req->mtu = TH_DEFAULT_MTU;
  const char *p = text;
  while (*p) {
    const char *nl = strchr(p, '\n');
    size_t n = nl ? (size_t)(nl - p) : strlen(p);
    const char *line = p;
    /* A last line without a newline is still parsed; p then rests on the NUL and the loop ends. */
    p = nl ? nl + 1 : p + n;
    if (n == 0) continue;
    if (n == sizeof TH_END - 1 && memcmp(line, TH_END, n) == 0) break;
    const char *eq = memchr(line, '=', n);
    if (!eq) continue;
    size_t keylen = (size_t)(eq - line);
    const char *value = eq + 1;
    size_t vlen = n - keylen - 1;
    if (key_is(line, keylen, TH_KEY_MTU)) {
      req->mtu = read_int_n(value, vlen);
    } else if (key_is(line, keylen, TH_KEY_ADDRESS)) {
      /* An address with a disallowed byte is ignored, and any earlier address stays. */
      if (!all_allowed(value, vlen)) continue;
      if (vlen > TH_TEXT_SIZE - 1) vlen = TH_TEXT_SIZE - 1;
      memcpy(req->address, value, vlen);
      req->address[vlen] = '\0';
    } else if (key_is(line, keylen, TH_KEY_ROUTES)) {
      add_list_items(&req->routes, value, vlen, th_is_ipv4_network);
    } else if (key_is(line, keylen, TH_KEY_DNS)) {
      add_list_items(&req->dns, value, vlen, th_is_ip_literal);
    } else if (key_is(line, keylen, TH_KEY_HOSTS)) {
      add_list_items(&req->hosts, value, vlen, valid_host_item);
    }
  }
}

/* A bounded JSON text writer: an escape or a UTF-8 sequence goes in whole or
   not at all, and escaped inserts leave room for what follows them. */
typedef struct json_out {
  char *buf;
  size_t cap;
  size_t len;
} json_out;

static void json_raw(json_out *w, const char *s) {
  size_t n = strlen(s);
  if (n > w->cap - 1 - w->len) n = w->cap - 1 - w->len;
  memcpy(w->buf + w->len, s, n);
  w->len += n;
  w->buf[w->len] = '\0';
}

/* Length of the valid UTF-8 sequence at s, 0 when it is not one. */
static size_t utf8_length(const unsigned char *s) {
  unsigned c = s[0];
  /* lo and hi bound the second byte: E0 needs A0..BF and F0 needs 90..BF to exclude overlong
     forms, ED needs 80..9F to exclude surrogates, and F4 needs 80..8F to stay at or below
     U+10FFFF. */
  unsigned lo = 0x80, hi = 0xBF;
  size_t n;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  /* A NUL fails every continuation test, so the checks never read past the string's end. */
  if (s[1] < lo || s[1] > hi) return 0;
  for (size_t i = 2; i < n; ++i)
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
  return n;
}

/* Stops at the first unit that would reach past cap - 1 - reserve, so reserve bytes stay free for
   the closing text; th_reply_error keeps 2 for the quote and brace. */
static void json_escaped(json_out *w, const char *text, size_t reserve) {
  const unsigned char *s = (const unsigned char *)text;
  size_t limit = w->cap - 1 > reserve ? w->cap - 1 - reserve : 0;
  while (*s) {
    char unit[8];
    size_t n, advance;
    unsigned c = *s;
    if (c == '"' || c == '\\') {
      unit[0] = '\\', unit[1] = (char)c, n = 2, advance = 1;
    } else if (c < 0x20) {
      const char *named = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : c == '\b' ? "\\b" : c == '\f' ? "\\f" : NULL;
      if (named) memcpy(unit, named, 3), n = 2;
      else n = (size_t)snprintf(unit, sizeof unit, "\\u%04x", c);
      advance = 1;
    } else if (c < 0x80) {
      unit[0] = (char)c, n = 1, advance = 1;
    } else if ((advance = utf8_length(s)) != 0) {
      memcpy(unit, s, advance), n = advance;
    } else {
      memcpy(unit, "\\ufffd", 6), n = 6, advance = 1;
    }
    if (w->len + n > limit) break;
    memcpy(w->buf + w->len, unit, n);
    w->len += n;
    s += advance;
  }
  w->buf[w->len] = '\0';
}

size_t th_reply_error(char *out, const char *message) {
  json_out w = {out, TH_REPLY_SIZE, 0};
  out[0] = '\0';
  json_raw(&w, "{\"" TH_REPLY_OK "\":false,\"" TH_REPLY_ERROR "\":\"");
  json_escaped(&w, message, 2);
  json_raw(&w, "\"}");
  return w.len;
}

size_t th_reply_created(char *out, const char *name, int mtu, int dns_applied, const char *service) {
  json_out w = {out, TH_REPLY_SIZE, 0};
  char middle[96];
  out[0] = '\0';
  json_raw(&w, "{\"" TH_REPLY_OK "\":true,\"" TH_REPLY_NAME "\":\"");
  /* 256 bytes are held back so that a long name still leaves room for the mtu, dnsApplied and
     service members after it. */
  json_escaped(&w, name, 256);
  snprintf(middle, sizeof middle, "\",\"" TH_REPLY_MTU "\":%d,\"" TH_REPLY_DNS_APPLIED "\":%s,\"" TH_REPLY_DNS_SERVICE "\":\"", mtu, dns_applied ? "true" : "false");
  json_raw(&w, middle);
  json_escaped(&w, service, 2);
  json_raw(&w, "\"}");
  return w.len;
}
