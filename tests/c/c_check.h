/* Checks of the C test programs: each failed check is printed and counted. */
#ifndef QUORB_TESTS_C_CHECK_H
#define QUORB_TESTS_C_CHECK_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int failures;

/* A whole file as a new NUL-ended text; exits with 2 when it cannot be read. */
static inline char* read_text_file(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) {
    fprintf(stderr, "cannot open %s\n", path);
    exit(2);
  }
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  char* text = (char*)malloc((size_t)n + 1);
  size_t got = fread(text, 1, (size_t)n, f);
  fclose(f);
  text[got] = '\0';
  return text;
}

/* Runs a shell command; its first output line (one buffer per thread) and
   exit status. */
static inline const char* run_line(const char* cmd, int* status) {
  static _Thread_local char line[512];
  line[0] = 0;
  FILE* f = popen(cmd, "r");
  if (!f) return line;
  if (!fgets(line, sizeof line, f)) line[0] = 0;
  char rest[256];
  while (fgets(rest, sizeof rest, f)) {
  }
  *status = pclose(f);
  line[strcspn(line, "\n")] = 0;
  return line;
}

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                              \
    }                                                                          \
  } while (0)

/* a and b both NULL, or equal texts. */
#define CHECK_STR(a, b) check_str(__FILE__, __LINE__, #a, (a), (b))
static inline void check_str(const char* file, int line, const char* what, const char* a, const char* b) {
  if ((a == NULL && b == NULL) || (a && b && strcmp(a, b) == 0)) return;
  fprintf(stderr, "%s:%d: %s is \"%s\", expected \"%s\"\n", file, line, what, a ? a : "(null)", b ? b : "(null)");
  failures++;
}

#define CHECK_PREFIX(a, p) check_prefix(__FILE__, __LINE__, #a, (a), (p))
static inline void check_prefix(const char* file, int line, const char* what, const char* a, const char* p) {
  if (a && strncmp(a, p, strlen(p)) == 0) return;
  fprintf(stderr, "%s:%d: %s is \"%s\", expected to begin with \"%s\"\n", file, line, what, a ? a : "(null)", p);
  failures++;
}

static inline void sleep_ms(int ms) {
  struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

#endif
