/* The app side of the desktop chain, on the public header and libquorb.so
 * alone:
 *   desktop_chain_app HOST INPUT TUN_OPTIONS CONFIG SHA CMD...
 * runs the plug-in's host program HOST (quorb_plugin_host), asks it to
 * create a TUN with the options in the file TUN_OPTIONS and the
 * configuration summary in the file CONFIG, takes the descriptor whose number
 * it answers out of the host's process, and starts a mobile service built
 * from the mobile configuration input in the file INPUT on it with
 * quorb_mobile_service_start_linux_tun_fd. Each CMD is a shell command whose
 * first output line must be SHA (or, for a CMD starting with "fake-ip:",
 * an address of the fake DNS pool 198.18.0.0/15, from the rest of the
 * command). Then it stops and destroys the service, closes the TUN through
 * the host, and checks that no descriptor and no thread of the library is
 * left. Exits 0 when every check passed. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../c/c_check.h"
#include "quorb/quorb.h"

static pid_t g_host = -1;
static int g_to_host = -1, g_from_host = -1;

static int contains(const char* text, const char* part) { return text && strstr(text, part) != NULL; }

static int compare_texts(const void* a, const void* b) { return strcmp(*(char* const*)a, *(char* const*)b); }

/* One text per entry of a /proc/self directory (describe answers NULL to
   leave one out), sorted and joined with blanks into out. */
static void list_entries(const char* dir, char* (*describe)(const char* entry), char* out, size_t size) {
  char* items[1024];
  int n = 0;
  out[0] = 0;
  DIR* d = opendir(dir);
  if (!d) return;
  for (struct dirent* e; (e = readdir(d)) != NULL && n < 1024;) {
    if (e->d_name[0] == '.' || (strcmp(dir, "/proc/self/fd") == 0 && atoi(e->d_name) == dirfd(d))) continue;
    char* item = describe(e->d_name);
    if (item) items[n++] = item;
  }
  closedir(d);
  qsort(items, (size_t)n, sizeof items[0], compare_texts);
  for (int i = 0; i < n; ++i) {
    size_t len = strlen(out);
    snprintf(out + len, size - len, "%s%s", len ? " " : "", items[i]);
    free(items[i]);
  }
}

/* What a descriptor refers to; pipes and sockets by their kind only (their
   inodes differ from run to run). */
static char* descriptor_target(const char* entry) {
  char path[300], target[256];
  snprintf(path, sizeof path, "/proc/self/fd/%s", entry);
  ssize_t len = readlink(path, target, sizeof target - 1);
  if (len < 0) return NULL;
  target[len] = 0;
  if (strncmp(target, "pipe:", 5) == 0 || strncmp(target, "socket:", 7) == 0) target[strcspn(target, ":")] = 0;
  return strdup(target);
}

/* A thread's name; the main thread left out. */
static char* thread_name(const char* entry) {
  if (atoi(entry) == (int)getpid()) return NULL;
  char path[300], name[64] = "";
  snprintf(path, sizeof path, "/proc/self/task/%s/comm", entry);
  FILE* f = fopen(path, "r");
  if (f) {
    if (!fgets(name, sizeof name, f)) name[0] = 0;
    fclose(f);
  }
  name[strcspn(name, "\n")] = 0;
  return strdup(name);
}

static void open_descriptors(char* out, size_t size) { list_entries("/proc/self/fd", descriptor_target, out, size); }
static void other_threads(char* out, size_t size) { list_entries("/proc/self/task", thread_name, out, size); }

/* The process-wide runtime "quorb-mobile-rt" stays once built, with its two
   workers and their descriptors: a service started and stopped first builds
   it, so that what is open afterwards is the baseline. */
static void warm_up(const char* built) {
  QuorbMobileService* s = quorb_mobile_service_create(built);
  CHECK(s != NULL);
  CHECK(quorb_mobile_service_start(s) == 0);
  CHECK(quorb_mobile_service_stop(s) == 0);
  quorb_mobile_service_destroy(s);
}

static void start_host(const char* program) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) exit(2);
  g_host = fork();
  if (g_host == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execl(program, program, (char*)NULL);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  g_to_host = in[1];
  g_from_host = out[0];
}

/* Sends one call line and answers the host's reply line (static), or "". */
static const char* call_host(const char* line) {
  static char reply[65536];
  reply[0] = 0;
  size_t len = strlen(line);
  if (write(g_to_host, line, len) != (ssize_t)len || write(g_to_host, "\n", 1) != 1) return reply;
  size_t got = 0;
  while (got < sizeof reply - 1) {
    struct pollfd p = {g_from_host, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) break;
    ssize_t n = read(g_from_host, reply + got, 1);
    if (n <= 0 || reply[got] == '\n') break;
    got++;
  }
  reply[got] = 0;
  return reply;
}

/* text as a JSON string literal (new text). */
static char* json_string(const char* text) {
  char* out = malloc(strlen(text) * 2 + 3);
  char* p = out;
  *p++ = '"';
  for (; *text; ++text) {
    if (*text == '"' || *text == '\\') *p++ = '\\';
    *p++ = *text == '\n' ? ' ' : *text;
  }
  *p++ = '"';
  *p = 0;
  return out;
}

/* The "data" member of an envelope {"data":...,"error":null,"ok":true}. */
static char* envelope_data(char* envelope) {
  static const char head[] = "{\"data\":", tail[] = ",\"error\":null,\"ok\":true}";
  size_t n = envelope ? strlen(envelope) : 0;
  if (n < sizeof head + sizeof tail || strncmp(envelope, head, sizeof head - 1) != 0 ||
      strcmp(envelope + n - (sizeof tail - 1), tail) != 0) {
    fprintf(stderr, "not an ok envelope: %s\n", envelope ? envelope : "(null)");
    exit(2);
  }
  return strndup(envelope + sizeof head - 1, n - (sizeof head - 1) - (sizeof tail - 1));
}

/* Each of parts (NULL-ended) is in answer, which is freed. */
static void check_parts(char* answer, const char* const* parts) {
  for (; *parts; ++parts) {
    if (contains(answer, *parts)) continue;
    fprintf(stderr, "%s not in %.2000s\n", *parts, answer ? answer : "(null)");
    failures++;
  }
  quorb_free_string(answer);
}

/* The numeric value after "key": in text, or -1. */
static long long json_number(const char* text, const char* key) {
  char pattern[128];
  snprintf(pattern, sizeof pattern, "\"%s\":", key);
  const char* at = text ? strstr(text, pattern) : NULL;
  return at ? atoll(at + strlen(pattern)) : -1;
}

static void run_check(const char* cmd, const char* sha) {
  int status = -1;
  if (strncmp(cmd, "fake-ip:", 8) == 0) {
    const char* got = run_line(cmd + 8, &status);
    struct in_addr a;
    uint32_t v = inet_pton(AF_INET, got, &a) == 1 ? ntohl(a.s_addr) : 0;
    if (status != 0 || (v >> 17) != (0xC612u >> 1)) { /* 198.18.0.0/15 */
      fprintf(stderr, "%s: \"%s\" (status %d) is no fake address\n", cmd + 8, got, status);
      failures++;
    }
    return;
  }
  const char* got = run_line(cmd, &status);
  CHECK(status == 0);
  CHECK_STR(got, sha);
}

int main(int argc, char** argv) {
  if (argc < 7) {
    fprintf(stderr, "usage: %s HOST INPUT TUN_OPTIONS CONFIG SHA CMD...\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  char* input = read_text_file(argv[2]);
  char* envelope = quorb_mobile_build_config_json(input);
  char* built = envelope_data(envelope);
  quorb_free_string(envelope);
  char* options_text = read_text_file(argv[3]);
  char* config_text = read_text_file(argv[4]);
  char* options = json_string(options_text);
  char* config = json_string(config_text);
  static char fds_before[16384], threads_before[4096], fds_after[16384], threads_after[4096];
  warm_up(built);
  open_descriptors(fds_before, sizeof fds_before);
  other_threads(threads_before, sizeof threads_before);

  start_host(argv[1]);
  char* create = malloc(strlen(options) + strlen(config) + 128);
  sprintf(create, "{\"method\":\"createUtun\",\"arguments\":{\"tunOptionsJson\":%s,\"configJson\":%s}}", options, config);
  const char* reply = call_host(create);
  free(create);
  long long number = json_number(reply, "fd");
  if (!contains(reply, "\"ok\":true") || number < 0) {
    fprintf(stderr, "createUtun: %s\n", reply);
    return 1;
  }
  /* The descriptor lives in the host's process: take a duplicate of it. */
  int pidfd = (int)syscall(SYS_pidfd_open, g_host, 0);
  int tun = pidfd < 0 ? -1 : (int)syscall(SYS_pidfd_getfd, pidfd, (int)number, 0);
  if (tun < 0) {
    fprintf(stderr, "pidfd_getfd(%lld): %s\n", number, strerror(errno));
    return 1;
  }
  close(pidfd);

  QuorbMobileService* service = quorb_mobile_service_create(built);
  if (!service) {
    fprintf(stderr, "create: %s\n", quorb_last_error());
    return 1;
  }
  int rc = quorb_mobile_service_start_linux_tun_fd(service, tun);
  if (rc != 0) {
    fprintf(stderr, "start_linux_tun_fd: %d %s\n", rc, quorb_last_error());
    return 1;
  }
  for (int i = 6; i < argc; ++i) run_check(argv[i], argv[5]);

  check_parts(quorb_mobile_service_packet_runtime_status_json(service), (const char*[]){"\"io_mode\":\"direct\"", NULL});
  char* stats = quorb_mobile_service_stats_json(service);
  CHECK(json_number(stats, "protocol.mobile.tun.direct_io_runtime_started") == 1);
  check_parts(stats, (const char*[]){"\"protocol\":\"shadowsocks\"", NULL});
  check_parts(quorb_mobile_service_events_json(service),
              (const char*[]){"\"event_type\":\"packet_runtime\"", "\"io_mode\":\"direct\"", "\"target_host\":\"origin.test\"", NULL});

  CHECK(quorb_mobile_service_stop(service) == 0);
  quorb_mobile_service_destroy(service);
  close(tun);

  reply = call_host("{\"method\":\"closeUtun\"}");
  CHECK(contains(reply, "\"closed\":true"));
  close(g_to_host);
  int host_status = -1;
  for (int i = 0; i < 600 && waitpid(g_host, &host_status, WNOHANG) == 0; ++i) sleep_ms(100);
  CHECK(WIFEXITED(host_status) && WEXITSTATUS(host_status) == 0);
  close(g_from_host);

  /* Nothing of the service stays: its threads end with it (allow them a
     moment to be reaped), and every descriptor it opened is closed. */
  for (int i = 0; i < 300; ++i) {
    other_threads(threads_after, sizeof threads_after);
    if (strcmp(threads_after, threads_before) == 0) break;
    sleep_ms(100);
  }
  CHECK_STR(threads_after, threads_before);
  open_descriptors(fds_after, sizeof fds_after);
  CHECK_STR(fds_after, fds_before);
  free(input);
  free(built);
  free(options_text);
  free(config_text);
  free(options);
  free(config);
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}
