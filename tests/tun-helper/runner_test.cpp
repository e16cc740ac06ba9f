/*
 * Tests run_capture, which runs a program from an argv array without a shell. It stores stdout and
 * stderr together, NUL-terminated, in a TH_OUTPUT_SIZE buffer. It returns 0 only for an exit code
 * of 0; a nonzero exit, a missing program or death by signal all give -1.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runner.h"

namespace {

struct RunRow {
  const char* name;
  std::vector<std::string> argv;
  int rc;
  std::string out;  // exact, or a prefix when prefix_only
  bool prefix_only = false;
};

// The exact output of seq 1 100000, far longer than the buffer, so only its first 8191 bytes are
// compared.
std::string seq_output() {
  std::string s;
  for (int i = 1; i <= 100000; ++i) s += std::to_string(i) + "\n";
  return s;
}

void PrintTo(const RunRow& row, std::ostream* os) { *os << row.name; }

class TunHelperRunCapture : public testing::TestWithParam<RunRow> {};

TEST_P(TunHelperRunCapture, Rows) {
  const RunRow& row = GetParam();
  std::vector<char*> argv;
  for (const auto& a : row.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char out[TH_OUTPUT_SIZE];
  // Filling with 'Z' makes a missing terminator show up as extra text in got.
  std::memset(out, 'Z', sizeof out);
  EXPECT_EQ(run_capture(argv[0], argv.data(), out), row.rc);
  std::string got(out);
  if (row.prefix_only) {
    // Output is cut at 8191 bytes plus the NUL. The return value of 0 shows that the child still
    // ran to a normal exit.
    EXPECT_EQ(got.size(), 8191u);
    EXPECT_EQ(got, row.out.substr(0, 8191));
  } else {
    EXPECT_EQ(got, row.out);
  }
}

// The echo row shows arguments passed word for word, with no shell expansion.
INSTANTIATE_TEST_SUITE_P(
    Rows, TunHelperRunCapture,
    testing::Values(RunRow{"true_prints_nothing", {"/bin/true"}, 0, ""},
                    RunRow{"stderr_and_exit_1", {"/bin/sh", "-c", "echo to-out; echo oops >&2; exit 1"}, -1, "to-out\noops\n"},
                    RunRow{"missing_path", {"/nonexistent/tool"}, -1, ""},
                    RunRow{"killed_by_signal", {"/bin/sh", "-c", "kill -9 $$"}, -1, ""},
                    RunRow{"argv_words_are_not_split", {"/bin/echo", "a b;$(id)", "`x`"}, 0, "a b;$(id) `x`\n"},
                    RunRow{"long_output_drained", {"/usr/bin/seq", "1", "100000"}, 0, seq_output(), true}),
    [](const testing::TestParamInfo<RunRow>& info) { return std::string(info.param.name); });

}  // namespace
