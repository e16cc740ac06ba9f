/* The daemon's side of the helper protocol: request parsing, value checks
   and reply writing. */
#ifndef QUORB_TUN_HELPER_PROTOCOL_H
#define QUORB_TUN_HELPER_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

#include "helper_protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EntryTable {
  char items[TH_TABLE_SLOTS][TH_TEXT_SIZE];
  uint64_t count;
} EntryTable;

typedef struct HelperRequest {
  int32_t mtu;
  char address[TH_TEXT_SIZE];
  EntryTable routes;
  EntryTable dns;
  EntryTable hosts;
} HelperRequest;

typedef enum th_action { TH_ACTION_UNKNOWN, TH_ACTION_CREATE, TH_ACTION_CLOSE } th_action;

/* Appends the first TH_TEXT_SIZE - 1 bytes of text[0..len); dropped when full. */
void entry_table_add(EntryTable *table, const char *text, size_t len);
/* 1 when table holds text. */
int entry_table_has(const EntryTable *table, const char *text);

th_action th_action_of(const char *text);
/* Parses a create request (the NUL-terminated request text) into req. */
void th_parse_create(const char *text, HelperRequest *req);

/* Decimal text read like atoi (leading white space, a sign, digits up to the
   first other byte), clamped to the int range. */
int th_read_int(const char *text);

int th_is_allowed_char(unsigned char c);
int th_is_ipv4(const char *text);
/* Dotted IPv4 address with an optional "/0".."/32" in plain decimal. */
int th_is_ipv4_network(const char *text);
/* IPv4 or IPv6 literal. */
int th_is_ip_literal(const char *text);
/* RFC 1123 host name: dot-separated labels of letters, digits and inner hyphens. */
int th_is_host_name(const char *text);

/* Replies, JSON-escaped, NUL-terminated in out[TH_REPLY_SIZE]; return the length. */
size_t th_reply_error(char *out, const char *message);
size_t th_reply_created(char *out, const char *name, int mtu, int dns_applied, const char *service);

#ifdef __cplusplus
}
#endif

#endif
