/* The runtime-detail exports seen from C, through libquorb.so and
 * quorb/quorb.h alone:
 *
 *   runtime_detail_api_test <fixture_dir>
 *
 * The folder holds working_set.json, instance.json (a snapshot instance
 * whose metadata fills every key the builders read) and the golden answers
 * <protocol>.json (with that snapshot) and <protocol>_bare.json (without).
 * Prints each failed check and exits with 1 when any failed. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quorb/quorb.h"
#include "c_check.h"

/* Each builder takes the working set text and an optional runtime snapshot text and returns a
   string that is released with quorb_free_string, or NULL with quorb_last_error set, as
   CHECK_FAILS expects. */
typedef char* (*BuildFn)(const char*, const char*);
typedef char* (*FromMetadataFn)(const char*);

/* One row per protocol: `word` names the fixture files, `key` is the metadata member its
   from_metadata export reads, and the two golden texts start as NULL until main reads them and
   frees them at exit. */
typedef struct {
  const char* word;
  const char* key;
  BuildFn build;
  FromMetadataFn from_metadata;
  char* golden;
  char* golden_bare;
} Protocol;

/* Row order matters: ANYTLS must be the index of the anytls row and N_PROTOCOLS the row count,
   since the loops index this table by both. */
static Protocol protocols[] = {
    {"vless", "protocol.vless_runtime_json", quorb_build_vless_runtime_detail_json,
     quorb_vless_runtime_detail_from_metadata_json, NULL, NULL},
    {"trojan", "protocol.trojan_runtime_json", quorb_build_trojan_runtime_detail_json,
     quorb_trojan_runtime_detail_from_metadata_json, NULL, NULL},
    {"shadowsocks", "protocol.shadowsocks_runtime_json", quorb_build_shadowsocks_runtime_detail_json,
     quorb_shadowsocks_runtime_detail_from_metadata_json, NULL, NULL},
    {"anytls", "protocol.anytls_runtime_json", quorb_build_anytls_runtime_detail_json,
     quorb_anytls_runtime_detail_from_metadata_json, NULL, NULL},
};
#define N_PROTOCOLS 4
#define ANYTLS 3

/* The answer a builder gives when the working set has no node of its protocol; the AnyTLS form
   also carries the two certificate-task members, here both null. */
static const char* const kEmptyAnswer = "{\n  \"nodes\": []\n}";
static const char* const kEmptyAnyTlsAnswer =
    "{\n  \"cert_task_status\": null,\n  \"cert_last_error\": null,\n  \"nodes\": []\n}";
/* A working set with every list empty, so no builder finds a node in it. */
static const char* const kEmptyWorkingSet =
    "{\"instance_id\":\"i\",\"state_store_path\":\"/p\",\"client_policy\":{\"mode\":\"Rule\",\"rule_sets\":[],"
    "\"default_action\":\"Direct\"},\"client_rule_sources\":[],\"control_plane_outbounds\":[],\"nodes\":[],"
    "\"users\":[]}";


/* A file of the fixture folder, without its final line break. */
static char* read_fixture(const char* dir, const char* name) {
  /* Paths longer than the buffer are cut short by snprintf, and the shorter path is then read. */
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  char* text = read_text_file(path);
  size_t n = strlen(text);
  /* Only one final line break is dropped, so "x\n\n" becomes "x\n"; the goldens are compared byte
     for byte with answers that end without one. */
  if (n > 0 && text[n - 1] == '\n') text[n - 1] = '\0';
  return text;
}

/* Returns a fresh malloc buffer the caller frees; copying lc + 1 bytes of `c` brings its
   terminator along. */
static char* concat3(const char* a, const char* b, const char* c) {
  size_t la = strlen(a), lb = strlen(b), lc = strlen(c);
  char* out = malloc(la + lb + lc + 1);
  memcpy(out, a, la);
  memcpy(out + la, b, lb);
  memcpy(out + la + lb, c, lc + 1);
  return out;
}

/* {"<key>": "<text as a JSON string>"} */
static char* metadata_with(const char* key, const char* text) {
  /* Each text byte becomes at most two bytes when escaped; the 16 spare bytes cover the nine fixed
     ones: the opening brace and quote, the quote-colon-space-quote after the key, the closing
     quote and brace, and the terminator. */
  size_t n = strlen(key) + 2 * strlen(text) + 16;
  char* out = malloc(n);
  char* p = out;
  p += sprintf(p, "{\"%s\": \"", key);
  /* Only quotes, backslashes, newlines and tabs are escaped, which covers the texts used here; for
     example {"nodes": []} is stored as {\"nodes\": []}. */
  for (const char* s = text; *s; s++) {
    if (*s == '"' || *s == '\\') {
      *p++ = '\\';
      *p++ = *s;
    } else if (*s == '\n' || *s == '\t') {
      *p++ = '\\';
      *p++ = *s == '\n' ? 'n' : 't';
    } else {
      *p++ = *s;
    }
  }
  strcpy(p, "\"}");
  return out;
}

/* The answer equals `expected` and the last error is clear; frees it. */
#define CHECK_ANSWER(expr, expected)   \
  do {                                 \
    char* s_ = (expr);                 \
    CHECK_STR(s_, expected);           \
    CHECK_STR(quorb_last_error(), NULL); \
    quorb_free_string(s_);             \
  } while (0)

/* NULL with a last error beginning with `prefix`. */
#define CHECK_FAILS(expr, prefix)               \
  do {                                          \
    char* s_ = (expr);                          \
    CHECK(s_ == NULL);                          \
    CHECK_PREFIX(quorb_last_error(), prefix);   \
    quorb_free_string(s_);                      \
  } while (0)

/* Every builder must give its golden answer whatever the snapshot's node list holds, and its bare
   golden when the snapshot is absent or reads as none. */
static void golden_answers(const char* ws, const char* snapshot, const char* snapshot_no_nodes,
                           const char* snapshot_other_nodes) {
  for (int i = 0; i < N_PROTOCOLS; i++) {
    const Protocol* p = &protocols[i];
    CHECK_ANSWER(p->build(ws, snapshot), p->golden);
    /* The snapshot's node list plays no part. */
    CHECK_ANSWER(p->build(ws, snapshot_no_nodes), p->golden);
    CHECK_ANSWER(p->build(ws, snapshot_other_nodes), p->golden);
    /* Without a snapshot: only what the working set gives. */
    const char* none[] = {"", " \t\r\n", " null ", "null", "\xE3\x80\x80null\xC2\xA0", "\xff\xfe", "{\"nodes\": \xc0\xaf}"};
    CHECK_ANSWER(p->build(ws, NULL), p->golden_bare);
    for (size_t k = 0; k < sizeof none / sizeof none[0]; k++) CHECK_ANSWER(p->build(ws, none[k]), p->golden_bare);
    /* No node of the protocol. */
    if (i != ANYTLS) CHECK_ANSWER(p->build(kEmptyWorkingSet, snapshot), kEmptyAnswer);
  }
  /* The AnyTLS document keeps its certificate-task state without nodes. */
  CHECK_ANSWER(quorb_build_anytls_runtime_detail_json(kEmptyWorkingSet, snapshot),
               "{\n  \"cert_task_status\": \"running\",\n  \"cert_last_error\": null,\n  \"nodes\": []\n}");
  /* Without a snapshot the certificate-task status falls back to null. */
  CHECK_ANSWER(quorb_build_anytls_runtime_detail_json(kEmptyWorkingSet, NULL), kEmptyAnyTlsAnswer);
}

/* Checks the exact error prefixes, and that the next success clears the error again. */
static void build_failures(const char* ws, const char* snapshot) {
  for (int i = 0; i < N_PROTOCOLS; i++) {
    const Protocol* p = &protocols[i];
    CHECK_FAILS(p->build(NULL, snapshot), "working_set_json is null or invalid UTF-8");
    CHECK_FAILS(p->build("{\"instance_id\": \"\xff\"}", snapshot), "working_set_json is null or invalid UTF-8");
    CHECK_FAILS(p->build("{}", snapshot), "invalid working set json: missing field `instance_id` at line 1 column 2");
    /* The working set is read first: only its fault is told. */
    CHECK_FAILS(p->build("[", "NULL"), "invalid working set json: ");
    /* Unlike "null", which reads as no snapshot, these spellings must fail: the match is
       case-sensitive. */
    CHECK_FAILS(p->build(ws, "NULL"), "invalid runtime snapshot json: ");
    CHECK_FAILS(p->build(ws, "Null"), "invalid runtime snapshot json: ");
    CHECK_FAILS(p->build(ws, "{\"instance\": {\"handle\": \"h\", \"metadata\": {}}, \"nodes\": []}"),
                "invalid runtime snapshot json: missing field `state`");
    /* Whitespace around null is accepted, but anything else after it is an error. */
    CHECK_FAILS(p->build(ws, "null x"), "invalid runtime snapshot json: ");
    /* A success after a failure leaves the last error clear. */
    CHECK_ANSWER(p->build(ws, NULL), p->golden_bare);
  }
}

/* from_metadata reads a protocol document stored as a JSON string under its key and renders it in
   the same layout the builders use. */
static void rerender(void) {
  /* A trojan node stored with odd spacing, an unknown member and unsorted maps. */
  const char* stored =
      "  {\"extra\": {\"a\": [1, 2]},\n\"nodes\" :[ {\"node_id\":\"t1\",\"transport_layers\":[],\"users\":[\"u1\"],"
      "\"session_results\":[],\"handshake_results\":[],\"auth_failure_count\":0,\"auth_failures\":[],"
      "\"user_auth_successes\":{\"u2\":1,\"u1\":3},\"user_auth_failures\":{},\"user_session_counts\":{},"
      "\"user_ip_counts\":{},\"user_device_counts\":{},\"cert_status\":\"x\",\"transport_combo\":\"tcp\"}]}\t";
  /* The expected text drops the unknown "extra" and cert_status members, fills absent fields with
     null, 0 or false, and sorts map keys, so u1 comes before u2. */
  const char* canonical =
      "{\n  \"nodes\": [\n    {\n      \"node_id\": \"t1\",\n      \"transport\": null,\n"
      "      \"transport_layers\": [],\n      \"transport_combo\": \"tcp\",\n      \"users\": [\n        \"u1\"\n"
      "      ],\n      \"session_results\": [],\n      \"tcp_session_count\": 0,\n      \"udp_session_count\": 0,\n"
      "      \"fallback_taken\": false,\n      \"fallback_target\": null,\n      \"fallback_behavior\": null,\n"
      "      \"fallback_success_count\": 0,\n      \"handshake_results\": [],\n      \"auth_failure_count\": 0,\n"
      "      \"auth_failures\": [],\n      \"user_auth_successes\": {\n        \"u1\": 3,\n        \"u2\": 1\n"
      "      },\n      \"user_auth_failures\": {},\n      \"user_session_counts\": {},\n      \"user_ip_counts\": {},\n"
      "      \"user_device_counts\": {}\n    }\n  ]\n}";
  char* md = metadata_with("protocol.trojan_runtime_json", stored);
  CHECK_ANSWER(quorb_trojan_runtime_detail_from_metadata_json(md), canonical);
  /* Each export reads only its own key. */
  CHECK_ANSWER(quorb_vless_runtime_detail_from_metadata_json(md), "null");
  free(md);

  for (int i = 0; i < N_PROTOCOLS; i++) {
    const Protocol* p = &protocols[i];
    /* A missing key is not an error: the answer is the text "null". */
    CHECK_ANSWER(p->from_metadata("{}"), "null");
    CHECK_ANSWER(p->from_metadata(" {\"other\": \"{}\"} \n"), "null");
    /* {} reads only as an AnyTLS document. */
    md = metadata_with(p->key, "{}");
    /* An empty object is a valid AnyTLS document but not a valid document for the other three
       protocols. */
    CHECK_ANSWER(p->from_metadata(md), i == ANYTLS ? kEmptyAnyTlsAnswer : "null");
    free(md);
    md = metadata_with(p->key, "{\"nodes\": []}");
    CHECK_ANSWER(p->from_metadata(md), i == ANYTLS ? kEmptyAnyTlsAnswer : kEmptyAnswer);
    free(md);
    md = metadata_with(p->key, "not json");
    /* This failure sits just before the next call so that CHECK_ANSWER there proves a success
       clears the error. */
    CHECK_FAILS(p->from_metadata(NULL), "metadata_json is null or invalid UTF-8");
    /* A stored value that is not JSON gives "null" with no error, while metadata that is itself
       not JSON fails. */
    CHECK_ANSWER(p->from_metadata(md), "null"); /* clears the earlier error and reports none */
    free(md);
    /* Trailing text after the stored document also gives "null". */
    md = metadata_with(p->key, "{\"nodes\": []} x");
    CHECK_ANSWER(p->from_metadata(md), "null");
    free(md);
    /* A built answer stored back renders to the same text. */
    md = metadata_with(p->key, p->golden);
    CHECK_ANSWER(p->from_metadata(md), p->golden);
    free(md);

    char bad_value[128];
    /* A number where the stored string belongs makes the whole metadata invalid, unlike an
       unparseable string value. */
    snprintf(bad_value, sizeof bad_value, "{\"%s\": 5}", p->key);
    CHECK_FAILS(p->from_metadata(bad_value), "invalid metadata json: ");
    CHECK_FAILS(p->from_metadata("[]"), "invalid metadata json: ");
    CHECK_FAILS(p->from_metadata("{} x"), "invalid metadata json: ");
    CHECK_FAILS(p->from_metadata("\xff"), "metadata_json is null or invalid UTF-8");
    CHECK_ANSWER(p->from_metadata("{\"a\": \"1\", \"a\": \"2\"}"), "null");
    /* Of a repeated key the later value counts. */
    char twice[256];
    /* Builds {"key": "not json", "key": "{\"nodes\": []}"}; the answer matches the second value,
       so a repeated key keeps its later value. */
    snprintf(twice, sizeof twice, "{\"%s\": \"not json\", \"%s\": \"{\\\"nodes\\\": []}\"}", p->key, p->key);
    CHECK_ANSWER(p->from_metadata(twice), i == ANYTLS ? kEmptyAnyTlsAnswer : kEmptyAnswer);
  }
}

/* Several threads at once: each keeps its own last error. */
typedef struct {
  /* `failures` is written only by its own thread and read by threads() after the join. */
  const char* ws;
  const char* snapshot;
  int failures;
} ThreadArgs;

/* Each failing call must leave an error that the following success clears; if the last error were
   shared between threads, another thread's call could upset these checks. */
static void* hammer(void* arg) {
  ThreadArgs* a = arg;
  for (int round = 0; round < 10; round++) {
    for (int i = 0; i < N_PROTOCOLS; i++) {
      char* bad = protocols[i].build(NULL, NULL);
      if (bad || !quorb_last_error()) a->failures++;
      char* s = protocols[i].build(a->ws, a->snapshot);
      if (!s || strcmp(s, protocols[i].golden) != 0 || quorb_last_error()) a->failures++;
      quorb_free_string(s);
    }
  }
  return NULL;
}

/* Four threads run 10 rounds over 4 protocols each, so each thread makes 160 builder calls. */
static void threads(const char* ws, const char* snapshot) {
  pthread_t t[4];
  ThreadArgs args[4];
  for (int i = 0; i < 4; i++) {
    /* Each thread gets its own ThreadArgs slot, so the failure counters are never shared. */
    args[i] = (ThreadArgs){ws, snapshot, 0};
    CHECK(pthread_create(&t[i], NULL, hammer, &args[i]) == 0);
  }
  for (int i = 0; i < 4; i++) {
    pthread_join(t[i], NULL);
    CHECK(args[i].failures == 0);
  }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FIXTURE_DIR\n", argv[0]);
    /* Exit code 2 marks wrong usage, apart from 1 for failed checks. */
    return 2;
  }
  const char* dir = argv[1];
  char* ws = read_fixture(dir, "working_set.json");
  char* instance = read_fixture(dir, "instance.json");
  /* The snapshot wraps instance.json with two node states; golden_answers shows these nodes do not
     change the answers. */
  char* snapshot = concat3(
      "{\"instance\": ", instance,
      ", \"nodes\": [{\"handle\": {\"instance_id\": \"edge-1\", \"node_id\": \"vl-east\"}, \"state\": \"Running\","
      " \"protocol\": \"vless\"}, {\"handle\": {\"instance_id\": \"edge-1\", \"node_id\": \"tj-west\"},"
      " \"state\": \"Failed\", \"protocol\": null}]}");
  char* snapshot_no_nodes = concat3("{\"nodes\": [], \"instance\": ", instance, "}");
  char* snapshot_other_nodes = concat3(
      "{\"instance\": ", instance,
      ", \"nodes\": [{\"handle\": {\"instance_id\": \"x\", \"node_id\": \"elsewhere\"}, \"state\": \"Stopped\"}]}");
  /* For example, the vless row reads vless.json and vless_bare.json. */
  for (int i = 0; i < N_PROTOCOLS; i++) {
    char name[64];
    snprintf(name, sizeof name, "%s.json", protocols[i].word);
    protocols[i].golden = read_fixture(dir, name);
    snprintf(name, sizeof name, "%s_bare.json", protocols[i].word);
    protocols[i].golden_bare = read_fixture(dir, name);
  }

  /* The goldens must be loaded first, since every check below, rerender included, compares against
     them. */
  golden_answers(ws, snapshot, snapshot_no_nodes, snapshot_other_nodes);
  build_failures(ws, snapshot);
  rerender();
  threads(ws, snapshot);

  for (int i = 0; i < N_PROTOCOLS; i++) {
    free(protocols[i].golden);
    free(protocols[i].golden_bare);
  }
  free(ws);
  free(instance);
  free(snapshot);
  free(snapshot_no_nodes);
  free(snapshot_other_nodes);
  /* `failures` is the count of failed checks, and it sets the exit code. */
  if (failures) fprintf(stderr, "%d checks failed\n", failures);
  return failures ? 1 : 0;
}
