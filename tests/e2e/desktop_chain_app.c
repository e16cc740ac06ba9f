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

/* A descriptor as "NUMBER:TARGET" (a pipe's or socket's target names its
   inode), e.g. "5:pipe:[123]"; within one process both stay as they are. */
static char* descriptor_target(const char* entry) {
  char path[300], target[256], item[300];
  snprintf(path, sizeof path, "/proc/self/fd/%s", entry);
  ssize_t len = readlink(path, target, sizeof target - 1);
  if (len < 0) return NULL;
  target[len] = 0;
  snprintf(item, sizeof item, "%s:%s", entry, target);
  return strdup(item);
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

/* For each pipe in fds (an open_descriptors text), the other processes that
   hold it, as "pipe:[INODE] in PID (COMM) fd N", so that a pipe left over
   names its owner. */
static void pipe_holders(const char* fds, char* out, size_t size) {
  out[0] = 0;
  DIR* procs = opendir("/proc");
  if (!procs) return;
  for (struct dirent* p; (p = readdir(procs)) != NULL;) {
    const int pid = atoi(p->d_name);
    if (pid <= 0 || pid == (int)getpid()) continue;
    char dir[64];
    snprintf(dir, sizeof dir, "/proc/%d/fd", pid);
    DIR* d = opendir(dir);
    if (!d) continue;
    for (struct dirent* e; (e = readdir(d)) != NULL;) {
      char path[330], target[256], comm[64] = "?";
      snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
      ssize_t len = readlink(path, target, sizeof target - 1);
      if (len <= 0) continue;
      target[len] = 0;
      char needle[270];
      snprintf(needle, sizeof needle, ":%s", target);
      if (strncmp(target, "pipe:", 5) != 0 || !strstr(fds, needle)) continue;
      snprintf(path, sizeof path, "/proc/%d/comm", pid);
      FILE* f = fopen(path, "r");
      if (f) {
        if (!fgets(comm, sizeof comm, f)) strcpy(comm, "?");
        fclose(f);
      }
      comm[strcspn(comm, "\n")] = 0;
      size_t used = strlen(out);
      snprintf(out + used, size - used, "%s%s in %d (%s) fd %s", used ? "; " : "", target, pid, comm, e->d_name);
    }
    closedir(d);
  }
  closedir(procs);
}

static void other_threads(char* out, size_t size) { list_entries("/proc/self/task", thread_name, out, size); }

/* A thread's "TID:STATE:SWITCHES" (its voluntary and forced context switches
   summed); the main thread left out. */
static char* thread_activity(const char* entry) {
  if (atoi(entry) == (int)getpid()) return NULL;
  char path[300], line[256], item[96], state = '?';
  long long switches = 0;
  snprintf(path, sizeof path, "/proc/self/task/%s/status", entry);
  FILE* f = fopen(path, "r");
  if (!f) return NULL;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "State:", 6) == 0) sscanf(line + 6, " %c", &state);
    if (strstr(line, "ctxt_switches:")) switches += atoll(strchr(line, ':') + 1);
  }
  fclose(f);
  snprintf(item, sizeof item, "%s:%c:%lld", entry, state, switches);
  return strdup(item);
}

/* Whether each thread of an activity text is asleep (state S). */
static int all_asleep(const char* activity) {
  for (const char* t = activity; *t;) {
    const char* colon = strchr(t, ':');
    if (!colon || colon[1] != 'S') return 0;
    const char* next = strchr(t, ' ');
    if (!next) break;
    t = next + 1;
  }
  return 1;
}

/* The open descriptors, read while no other thread ran: each one asleep and
   not switched in from just before the reading to just after it. A worker
   still winding down a stopped service's tasks may hold a passing descriptor
   (the sanitizer's vptr check probes memory through a pipe pair it closes at
   once); a descriptor left open stays in the reading. */
static void quiet_descriptors(char* out, size_t size) {
  static char before[8192], after[8192];
  for (int i = 0; i < 600; ++i) {
    list_entries("/proc/self/task", thread_activity, before, sizeof before);
    open_descriptors(out, size);
    list_entries("/proc/self/task", thread_activity, after, sizeof after);
    if (strcmp(before, after) == 0 && all_asleep(after)) return;
    sleep_ms(50);
  }
  fprintf(stderr, "the other threads did not go quiet: %s\n", after);
  failures++;
}

/* The length of the entry at text, an open_descriptors text: up to the next
   " NUMBER:" (a target may hold blanks). */
static size_t entry_length(const char* text) {
  for (const char* p = text; (p = strchr(p, ' ')) != NULL; ++p) {
    const char* d = p + 1;
    while (*d >= '0' && *d <= '9') d++;
    if (d > p + 1 && *d == ':') return (size_t)(p - text);
  }
  return strlen(text);
}

static int has_entry(const char* text, const char* entry, size_t len) {
  for (const char* at = text; (at = strstr(at, entry)) != NULL; ++at)
    if ((at == text || at[-1] == ' ') && entry_length(at) == len) return 1;
  return 0;
}

/* Each descriptor in at_return (read as call returned) is still in later
   (read once the threads went quiet): the call closed what it closes before
   it returned. Pipes are left out: the library opens none, and the
   sanitizer's passing probes are pipes. */
static void check_closed_by_return(const char* call, const char* at_return, const char* later) {
  for (const char* e = at_return; *e;) {
    const size_t len = entry_length(e);
    char entry[400];
    snprintf(entry, sizeof entry, "%.*s", (int)len, e);
    const char* target = strchr(entry, ':');
    if (target && strncmp(target + 1, "pipe:", 5) != 0 && !has_entry(later, entry, len)) {
      fprintf(stderr, "%s returned before %s was closed\n", call, entry);
      failures++;
    }
    e += len;
    if (*e == ' ') e++;
  }
}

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
  static char holders_before[16384], holders_after[16384], at_return[16384];
  warm_up(built);
  open_descriptors(at_return, sizeof at_return);
  quiet_descriptors(fds_before, sizeof fds_before);
  check_closed_by_return("the warm-up's destroy", at_return, fds_before);
  pipe_holders(fds_before, holders_before, sizeof holders_before);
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
  open_descriptors(at_return, sizeof at_return);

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
  quiet_descriptors(fds_after, sizeof fds_after);
  pipe_holders(fds_after, holders_after, sizeof holders_after);
  check_closed_by_return("the service's destroy", at_return, fds_after);
  CHECK_STR(fds_after, fds_before);
  if (strcmp(fds_after, fds_before) != 0)
    fprintf(stderr, "pipes held elsewhere before: %s\nafter: %s\n", holders_before, holders_after);
  free(input);
  free(built);
  free(options_text);
  free(config_text);
  free(options);
  free(config);
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}
