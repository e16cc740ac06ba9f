/* The CoilPath client exports seen from C, through libquorb.so and
 * quorb/quorb.h alone. Prints each failed check and exits with 1 when any
 * failed. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quorb/quorb.h"
#include "c_check.h"

/* The profile JSON is escaped twice: once to sit as a string value inside the config JSON, and
   once for the C literal. Each \\\" therefore becomes \" in the config text. */
#define PROFILE                                                                                              \
  "{\\\"version\\\":1,\\\"carrier\\\":{\\\"carrier_type\\\":\\\"h2\\\",\\\"path\\\":\\\"/p\\\","             \
  "\\\"content_type\\\":\\\"application/grpc\\\",\\\"alpn\\\":[\\\"h2\\\"],\\\"sni\\\":{\\\"mode\\\":"        \
  "\\\"fixed\\\",\\\"server_name\\\":\\\"localhost\\\"},\\\"spki_pins\\\":[],\\\"padding\\\":{\\\"enabled\\\":" \
  "false}}}"

/* The error the export left, or NULL. */
static const char* err(void) { return quorb_last_error(); }

/* build_config's answer (freed), or "NULL: <last error>". */
static char out[8192];
/* Copies the answer into the shared static buffer out, so each build or parse call overwrites the
   text of the previous one. On success it also checks that the export left no error. */
static const char* build(const char* config) {
  char* r = quorb_coilpath_build_config(config);
  if (!r) {
    snprintf(out, sizeof out, "NULL: %s", err() ? err() : "(none)");
    return out;
  }
  snprintf(out, sizeof out, "%s", r);
  CHECK(err() == NULL);
  quorb_free_string(r);
  return out;
}
/* Works like build, but it does not check the last error after a successful call. */
static const char* parse(const char* config) {
  char* r = quorb_coilpath_parse_config(config);
  if (!r) {
    snprintf(out, sizeof out, "NULL: %s", err() ? err() : "(none)");
    return out;
  }
  snprintf(out, sizeof out, "%s", r);
  quorb_free_string(r);
  return out;
}

/* A config text paired with the exact string build must return for it. */
typedef struct {
  const char* config;
  const char* expected;
} Row;

/* The rows fix one field at a time, so each failure shows the order of the checks. The profile
   choice is checked first: row four fails on profile_json even though server_host is empty. A
   profile_path of only whitespace counts as absent, which lets row three pass with profile_json
   alone. Then come server_host (a blank " " fails), server_port 0, ca_cert_path "\n" and
   encrypted_target_meta " ". */
static void validation_order(void) {
  const Row rows[] = {
      {"{\"server_host\":\"h\",\"server_port\":1,\"ca_cert_path\":\"c\",\"encrypted_target_meta\":\"m\"}",
       "NULL: config validation failed: exactly one of profile_path or profile_json is required"},
      {"{\"server_host\":\"h\",\"server_port\":1,\"ca_cert_path\":\"c\",\"encrypted_target_meta\":\"m\","
       "\"profile_path\":\"/p\",\"profile_json\":\"x\"}",
       "NULL: config validation failed: only one of profile_path or profile_json may be specified"},
      {"{\"server_host\":\"h\",\"server_port\":1,\"ca_cert_path\":\"c\",\"encrypted_target_meta\":\"m\","
       "\"profile_path\":\" \\t\",\"profile_json\":\"" PROFILE "\"}",
       "{\"coilpath_ca_cert_path\":\"c\",\"coilpath_profile_json\":\"" PROFILE "\",\"coilpath_server_host\":\"h\","
       "\"coilpath_server_port\":\"1\",\"coilpath_target_meta\":\"m\"}"},
      {"{\"server_host\":\"\",\"server_port\":0,\"ca_cert_path\":\"\",\"encrypted_target_meta\":\"\","
       "\"profile_json\":\"{}\"}",
       "NULL: config validation failed: invalid profile_json: MalformedFrame: profile json decoding failed"},
      {"{\"server_host\":\" \",\"server_port\":0,\"ca_cert_path\":\"\",\"encrypted_target_meta\":\"\","
       "\"profile_path\":\"/p\"}",
       "NULL: config validation failed: server_host is required"},
      {"{\"server_host\":\"h\",\"server_port\":0,\"ca_cert_path\":\"\",\"encrypted_target_meta\":\"\","
       "\"profile_path\":\"/p\"}",
       "NULL: config validation failed: server_port must be non-zero"},
      {"{\"server_host\":\"h\",\"server_port\":1,\"ca_cert_path\":\"\\n\",\"encrypted_target_meta\":\"\","
       "\"profile_path\":\"/p\"}",
       "NULL: config validation failed: ca_cert_path is required"},
      {"{\"server_host\":\"h\",\"server_port\":1,\"ca_cert_path\":\"c\",\"encrypted_target_meta\":\" \","
       "\"profile_path\":\"/p\"}",
       "NULL: config validation failed: encrypted_target_meta is required"},
  };
  /* Compares the texts exactly, including the message after "NULL: ". */
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) CHECK_STR(build(rows[i].config), rows[i].expected);
}

/* The reader's table: texts with line and column. */
static void reader_table(void) {
  const Row rows[] = {
      {"{\"server_host\":\"h\",\"server_port\":1,\"ca_cert_path\":\"c\",\"profile_path\":\"/p\"}",
       "NULL: invalid config JSON: missing field `encrypted_target_meta` at line 1 column 74"},
      {"{\"server_host\":\"h\",\"server_port\":70000,\"ca_cert_path\":\"c\",\"encrypted_target_meta\":\"m\"}",
       "NULL: invalid config JSON: invalid value: integer `70000`, expected u16 at line 1 column 38"},
      {"{\"server_host\":\"h\",\"server_port\":1,\"ca_cert_path\":\"c\",\"encrypted_target_meta\":\"m\",\"carrier\":\"H2\"}",
       "NULL: invalid config JSON: unknown variant `H2`, expected `h2` or `h3` at line 1 column 96"},
      {"{\"server_host\":\"h\",\"server_port\":1,\"ca_cert_path\":\"c\",\n\"encrypted_target_meta\":\"m\",\"carrier\":\"http2\"}",
       "NULL: invalid config JSON: unknown variant `http2`, expected `h2` or `h3` at line 2 column 45"},
      {"{\"server_host\":\"h\",\"server_host\":\"h\"}",
       "NULL: invalid config JSON: duplicate field `server_host` at line 1 column 32"},
      {"{\"server_host\":\"h\",\"server_port\":1,\"ca_cert_path\":\"c\",\"encrypted_target_meta\":\"m\",\"carrier\":null}",
       "NULL: invalid config JSON: expected value at line 1 column 93"},
      {"{\"server_host\":\"h\",\"server_port\":1,\"ca_cert_path\":\"c\",\"encrypted_target_meta\":\"m\"} x",
       "NULL: invalid config JSON: trailing characters at line 1 column 84"},
      {"[\"h\",1,\"c\"]",
       "NULL: invalid config JSON: invalid length 3, expected struct CoilPathUserConfig with 17 elements at line 1 column 11"},
      {"5", "NULL: invalid config JSON: invalid type: integer `5`, expected struct CoilPathUserConfig at line 1 column 1"},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) CHECK_STR(build(rows[i].config), rows[i].expected);
}

/* Shows how build maps fields and how parse echoes them, for the object form and the positional
   array form. */
static void forms(void) {
  /* The minimal document: five flat members, all strings. */
  const char* minimal =
      "{\"server_host\":\"node.test\",\"server_port\":8443,\"ca_cert_path\":\"/ca.pem\","
      "\"encrypted_target_meta\":\" m \",\"profile_path\":\" /p.json \",\"comment\":[1,{\"x\":2}]}";
  /* build emits only the fields that are set. It adds the coilpath_ prefix, sorts the keys
     alphabetically, writes the port 8443 as the string "8443" and keeps surrounding spaces in " m
     " and " /p.json ". The unknown comment member is ignored. */
  CHECK_STR(build(minimal),
            "{\"coilpath_ca_cert_path\":\"/ca.pem\",\"coilpath_profile_path\":\" /p.json \","
            "\"coilpath_server_host\":\"node.test\",\"coilpath_server_port\":\"8443\",\"coilpath_target_meta\":\" m \"}");
  /* parse writes all 17 fields in a fixed order, with null for those absent and carrier defaulting
     to "h2". */
  CHECK_STR(parse(minimal),
            "{\"server_host\":\"node.test\",\"server_port\":8443,\"ca_cert_path\":\"/ca.pem\","
            "\"encrypted_target_meta\":\" m \",\"profile_path\":\" /p.json \",\"profile_json\":null,\"carrier\":\"h2\","
            "\"path\":null,\"content_type\":null,\"server_name\":null,\"spki_pin\":null,\"local_listen_addr\":null,"
            "\"max_connections\":null,\"max_age_sec\":null,\"idle_timeout_sec\":null,\"h3_fallback\":null,"
            "\"adaptive_tls\":null}");
  /* Everything set, nested defaults filled, null as absent. */
  const char* full =
      "{\"server_host\":\"h\",\"server_port\":1,\"ca_cert_path\":\"c\",\"encrypted_target_meta\":\"m\","
      "\"profile_path\":\"/p\",\"profile_json\":\"\",\"carrier\":\"h3\",\"local_listen_addr\":\"127.0.0.1:9\","
      "\"max_connections\":7,\"max_age_sec\":null,\"h3_fallback\":{\"enabled\":true,\"policy\":\"timeout\"},"
      "\"adaptive_tls\":{\"enabled\":false}}";
  /* An empty profile_json next to profile_path is accepted. An enabled timeout fallback adds
     timeout_ms 5000 and retry_budget 3. A null max_age_sec, the disabled adaptive_tls and the h3
     carrier add no keys. local_listen_addr maps to the tcp_ingress keys. */
  CHECK_STR(build(full),
            "{\"coilpath_ca_cert_path\":\"c\",\"coilpath_h3_fallback_retry_budget\":\"3\","
            "\"coilpath_h3_fallback_timeout_ms\":\"5000\",\"coilpath_profile_path\":\"/p\",\"coilpath_server_host\":\"h\","
            "\"coilpath_server_port\":\"1\",\"coilpath_target_meta\":\"m\","
            "\"coilpath_tcp_ingress_listen_addr\":\"127.0.0.1:9\",\"coilpath_tcp_ingress_max_connections\":\"7\"}");
  /* parse fills every nested default of h3_fallback and adaptive_tls, while null top-level fields
     stay null. */
  CHECK_STR(parse(full),
            "{\"server_host\":\"h\",\"server_port\":1,\"ca_cert_path\":\"c\",\"encrypted_target_meta\":\"m\","
            "\"profile_path\":\"/p\",\"profile_json\":\"\",\"carrier\":\"h3\",\"path\":null,\"content_type\":null,"
            "\"server_name\":null,\"spki_pin\":null,\"local_listen_addr\":\"127.0.0.1:9\",\"max_connections\":7,"
            "\"max_age_sec\":null,\"idle_timeout_sec\":null,\"h3_fallback\":{\"enabled\":true,\"policy\":\"timeout\","
            "\"timeout_ms\":5000,\"retry_budget\":3,\"smoke_enabled\":false,\"smoke_interval_sec\":60,"
            "\"smoke_timeout_ms\":3000},\"adaptive_tls\":{\"enabled\":false,\"fingerprint\":\"none\",\"sni_mode\":\"direct\","
            "\"padding_mode\":\"random\",\"traffic_shaping_enabled\":false}}");
  /* A null fingerprint reads as absent and is written as its default. */
  CHECK_STR(parse("[\"h\",1,\"c\",\"m\",\"/p\",null,\"h2\",null,null,null,null,null,null,null,null,null,"
                  "{\"enabled\":true,\"fingerprint\":null,\"padding_mode\":\"mtu_align\"}]"),
            "{\"server_host\":\"h\",\"server_port\":1,\"ca_cert_path\":\"c\",\"encrypted_target_meta\":\"m\","
            "\"profile_path\":\"/p\",\"profile_json\":null,\"carrier\":\"h2\",\"path\":null,\"content_type\":null,"
            "\"server_name\":null,\"spki_pin\":null,\"local_listen_addr\":null,\"max_connections\":null,"
            "\"max_age_sec\":null,\"idle_timeout_sec\":null,\"h3_fallback\":null,\"adaptive_tls\":{\"enabled\":true,"
            "\"fingerprint\":\"none\",\"sni_mode\":\"direct\",\"padding_mode\":\"mtu_align\","
            "\"traffic_shaping_enabled\":false}}");
  /* The array form may end after the required members. */
  CHECK_STR(build("[\"h\",2,\"c\",\"m\",\"/p\"]"),
            "{\"coilpath_ca_cert_path\":\"c\",\"coilpath_profile_path\":\"/p\",\"coilpath_server_host\":\"h\","
            "\"coilpath_server_port\":\"2\",\"coilpath_target_meta\":\"m\"}");
}

/* Null input and invalid UTF-8 are each rejected with their own message before any JSON is read.
   The failing call sets the text that quorb_last_error returns. */
static void arguments(void) {
  CHECK(quorb_coilpath_build_config(NULL) == NULL);
  CHECK_STR(err(), "config_json is null");
  CHECK(quorb_coilpath_parse_config(NULL) == NULL);
  CHECK_STR(err(), "config_json is null");
  /* 0xff never occurs in UTF-8, and a lone 0xc3 is a lead byte with no continuation byte. */
  CHECK(quorb_coilpath_build_config("{\"server_host\":\"\xff\"}") == NULL);
  CHECK_STR(err(), "config_json is not valid UTF-8");
  CHECK(quorb_coilpath_parse_config("\xc3") == NULL);
  CHECK_STR(err(), "config_json is not valid UTF-8");

  /* h starts as the marker 0x1 so the checks can show that a failed create leaves the output
     pointer unchanged. */
  QuorbCoilPathClient* h = (QuorbCoilPathClient*)0x1;
  CHECK(quorb_coilpath_client_create(NULL, &h) == -1);
  CHECK_STR(err(), "null pointer argument");
  CHECK(h == (QuorbCoilPathClient*)0x1);
  CHECK(quorb_coilpath_client_create("{}", NULL) == -1);
  CHECK_STR(err(), "null pointer argument");
  CHECK(quorb_coilpath_client_create("\xff", &h) == -1);
  CHECK_STR(err(), "config_json is not valid UTF-8");
  /* "{}" is valid UTF-8, so the reader runs and names server_host as the first missing field. Only
     a prefix is compared because the message goes on to give a position. */
  CHECK(quorb_coilpath_client_create("{}", &h) == -1);
  CHECK_PREFIX(err(), "invalid config JSON: missing field `server_host`");
  CHECK(h == (QuorbCoilPathClient*)0x1);

  CHECK(quorb_coilpath_client_start(NULL) == -1);
  CHECK_STR(err(), "handle is null");
  CHECK(quorb_coilpath_client_stop(NULL) == -1);
  CHECK_STR(err(), "handle is null");
  CHECK(quorb_coilpath_client_status_json(NULL) == NULL);
  CHECK_STR(err(), "handle is null");
  /* Destroying NULL must simply return; no error text is checked. */
  quorb_coilpath_client_destroy(NULL);
}

/* Runs the lifecycle of one handle: create, stop before start, double start, status while
   connected, stop, then destroy while running. */
static void handle(void) {
  const char* config =
      "{\"server_host\":\"h\",\"server_port\":1,\"ca_cert_path\":\"c\",\"encrypted_target_meta\":\"m\","
      "\"profile_json\":\"" PROFILE "\",\"h3_fallback\":{\"enabled\":true,\"policy\":\"never\",\"retry_budget\":9}}";
  QuorbCoilPathClient* h = NULL;
  CHECK(quorb_coilpath_client_create(config, &h) == 0);
  CHECK(h != NULL);
  CHECK(err() == NULL);
  /* CHECK only counts failures, so without this return the calls below would receive a null
     handle. */
  if (!h) return;
  const char* stopped =
      "{\"connection_state\":\"disconnected\",\"active_streams\":0,\"udp_nat_entries\":0,"
      "\"quic_degradation_targets\":0,\"h3_fallback_used\":false,\"retry_budget_remaining\":3,\"uptime_seconds\":0,"
      "\"bytes_sent\":0,\"bytes_received\":0,\"last_error\":null}";
  const char* started =
      "{\"connection_state\":\"connected\",\"active_streams\":0,\"udp_nat_entries\":0,"
      "\"quic_degradation_targets\":0,\"h3_fallback_used\":false,\"retry_budget_remaining\":3,\"uptime_seconds\":0,"
      "\"bytes_sent\":0,\"bytes_received\":0,\"last_error\":null}";
  char* s = quorb_coilpath_client_status_json(h);
  CHECK_STR(s, stopped);
  quorb_free_string(s);
  /* Stopping before any start fails, and the failure leaves a message. */
  CHECK(quorb_coilpath_client_stop(h) == -1);
  CHECK_STR(err(), "client not running");
  CHECK(quorb_coilpath_client_start(h) == 0);
  CHECK(err() == NULL);
  /* A second start while running fails instead of restarting. */
  CHECK(quorb_coilpath_client_start(h) == -1);
  CHECK_STR(err(), "client already running");
  s = quorb_coilpath_client_status_json(h);
  CHECK_STR(s, started);
  CHECK(err() == NULL);
  quorb_free_string(s);
  /* After stop, the status matches the freshly created handle again. */
  CHECK(quorb_coilpath_client_stop(h) == 0);
  s = quorb_coilpath_client_status_json(h);
  CHECK_STR(s, stopped);
  quorb_free_string(s);
  CHECK(quorb_coilpath_client_start(h) == 0);
  /* The handle is started again so that destroy is exercised on a running client. */
  quorb_coilpath_client_destroy(h); /* running: allowed */
}

/* Runs the groups in order and returns 1 if the failures counter from c_check.h is non-zero. */
int main(void) {
  validation_order();
  reader_table();
  forms();
  arguments();
  handle();
  if (failures) fprintf(stderr, "%d checks failed\n", failures);
  return failures ? 1 : 0;
}
