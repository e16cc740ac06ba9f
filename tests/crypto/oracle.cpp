/*
 * Provides helpers shared by the crypto tests: deterministic input bytes, hex decoding, shell
 * commands run through popen, calls to the Node oracle script and scratch files for tools that
 * read a path. Failures are reported with ADD_FAILURE or EXPECT and an empty result instead of an
 * exception. The calling test therefore keeps running and compares against empty output.
 */
#include "oracle.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace quorb::crypto::test {
namespace {

// The repository root: the working directory (CTest runs tests there) or the
// nearest parent holding the oracle script.
std::filesystem::path repo_root() {
  auto dir = std::filesystem::current_path();
  // The walk ends at the filesystem root, where parent_path returns the same path; if no directory
  // holds the script, the working directory is returned and the node call then fails.
  for (auto d = dir; !d.empty(); d = d.parent_path()) {
    if (std::filesystem::exists(d / "tests/peers/crypto-oracle.mjs")) return d;
    if (d == d.parent_path()) break;
  }
  return dir;
}

std::string quote(const std::string& s) {
  std::string out = "'";
  // POSIX single-quote escaping turns each ' into '\'' (close, escaped quote, reopen), so it's
  // becomes 'it'\''s' and every argument reaches the shell as one word.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

Bytes pattern(std::size_t n) {
  Bytes out(n);
  // Bytes repeat with period 251: out[250] is 250 and out[251] is 0 again.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i % 251);
  return out;
}

Bytes unhex(std::string_view text) {
  auto b = hex_decode(text);
  EXPECT_TRUE(b.has_value()) << "not hex: " << text;
  return b.value_or(Bytes{});
}

std::string run(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run: " << command;
    return {};
  }
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  // A pclose error, a death by signal (not WIFEXITED) and a nonzero exit all count as failure, and
  // any output read so far is dropped.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "command failed (status " << status << "): " << command;
    return {};
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string oracle(const std::vector<std::string>& args) {
  const auto root = repo_root();
  std::string cmd = "node " + quote((root / "tests/peers/crypto-oracle.mjs").string());
  for (const auto& a : args) cmd += " " + quote(a);
  return run(cmd);
}

nlohmann::json oracle_json(const std::vector<std::string>& args) {
  auto text = oracle(args);
  auto j = nlohmann::json::parse(text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << "oracle gave no JSON: " << text;
  return j.is_discarded() ? nlohmann::json::object() : j;
}

TempFile::TempFile(ByteView data) {
  // The counter together with the process id keeps names distinct across threads and across test
  // processes sharing one temp directory.
  static std::atomic<int> counter{0};
  path_ = (std::filesystem::path(::testing::TempDir()) /
           ("quorb-crypto-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)))
              .string();
  std::ofstream f(path_, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

TempFile::~TempFile() { std::filesystem::remove(path_); }

}  // namespace quorb::crypto::test
