/* Checks of the C test programs: each failed check is printed and counted. */
#ifndef QUORB_TESTS_C_CHECK_H
#define QUORB_TESTS_C_CHECK_H

#include <stdio.h>
#include <string.h>
#include <time.h>

static int failures;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                              \
    }                                                                          \
  } while (0)

/* a and b both NULL, or equal texts. */
#define CHECK_STR(a, b) check_str(__FILE__, __LINE__, #a, (a), (b))
static void check_str(const char* file, int line, const char* what, const char* a, const char* b) {
  if ((a == NULL && b == NULL) || (a && b && strcmp(a, b) == 0)) return;
  fprintf(stderr, "%s:%d: %s is \"%s\", expected \"%s\"\n", file, line, what, a ? a : "(null)", b ? b : "(null)");
  failures++;
}

#define CHECK_PREFIX(a, p) check_prefix(__FILE__, __LINE__, #a, (a), (p))
static void check_prefix(const char* file, int line, const char* what, const char* a, const char* p) {
  if (a && strncmp(a, p, strlen(p)) == 0) return;
  fprintf(stderr, "%s:%d: %s is \"%s\", expected to begin with \"%s\"\n", file, line, what, a ? a : "(null)", p);
  failures++;
}

static inline void sleep_ms(int ms) {
  struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

#endif
