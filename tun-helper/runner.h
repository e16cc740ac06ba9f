/* Runs one tool by path and captures its output. */
#ifndef QUORB_TUN_HELPER_RUNNER_H
#define QUORB_TUN_HELPER_RUNNER_H

#ifdef __cplusplus
extern "C" {
#endif

#define TH_OUTPUT_SIZE 8192 /* captured output holds at most TH_OUTPUT_SIZE - 1 bytes */

/* Runs path with argv (argv[0] is the path again, a null entry ends it),
   standard output and standard error into out[TH_OUTPUT_SIZE]. Returns 0 when
   the tool exited with status 0, -1 otherwise; out holds the captured text or
   the runner's own message. Output past the captured bytes is drained. */
int run_capture(const char *path, char *const argv[], char *out);

#ifdef __cplusplus
}
#endif

#endif
