/*
 * Runs one program with its standard output and error sent into a pipe, gathers the text into the
 * caller's buffer, and then reaps the child. The parent reads until end of file, which needs every
 * copy of the write end closed, so it closes its own right after fork. The child's exit status
 * decides the result.
 */
#define _GNU_SOURCE
#include "runner.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

/* Both ends are close-on-exec so that other children do not inherit them; without pipe2 the flag
   is set after the pipe is created. */
static int make_pipe(int fds[2]) {
#ifdef __linux__
  return pipe2(fds, O_CLOEXEC);
#else
  if (pipe(fds) != 0) return -1;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
#endif
}

int run_capture(const char *path, char *const argv[], char *out) {
  int fds[2];
  out[0] = '\0';
  if (make_pipe(fds) != 0) {
    snprintf(out, TH_OUTPUT_SIZE, "pipe failed: %s", strerror(errno));
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(fds[0]);
    close(fds[1]);
    snprintf(out, TH_OUTPUT_SIZE, "fork failed: %s", strerror(e));
    return -1;
  }
  if (pid == 0) {
    /* dup2 leaves the copies without close-on-exec. */
    if (dup2(fds[1], STDOUT_FILENO) < 0 || dup2(fds[1], STDERR_FILENO) < 0) _exit(127);
    close(fds[0]);
    close(fds[1]);
    execv(path, argv);
    _exit(127);
  }
  close(fds[1]);
  size_t len = 0;
  char drain[4096];
  for (;;) {
    /* Past TH_OUTPUT_SIZE - 1 bytes, the rest is read into drain and discarded, so the child is
       not left blocked on a full pipe. */
    char *dst = len < TH_OUTPUT_SIZE - 1 ? out + len : drain;
    size_t room = len < TH_OUTPUT_SIZE - 1 ? TH_OUTPUT_SIZE - 1 - len : sizeof drain;
    ssize_t n = read(fds[0], dst, room);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (dst != drain) len += (size_t)n;
  }
  out[len] = '\0';
  close(fds[0]);
  int status;
  pid_t w;
  do {
    w = waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) {
    snprintf(out, TH_OUTPUT_SIZE, "waitpid failed: %s", strerror(errno));
    return -1;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}
