#pragma once
// Reference values from independent implementations, computed at test time:
// the Node.js oracle script (noble packages, node:crypto) and command-line
// tools (b3sum, openssl). A missing tool fails the test that needs it.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"

namespace quorb::crypto::test {

// The bytes i % 251 for i = 0..n-1 (the oracle's "pat:n").
Bytes pattern(std::size_t n);
Bytes unhex(std::string_view text);

// Runs a shell command; fails the current test (and returns "") when it
// cannot run or exits non-zero. Returns stdout without the trailing newline.
std::string run(const std::string& command);

// Runs tests/peers/crypto-oracle.mjs with the arguments.
std::string oracle(const std::vector<std::string>& args);
nlohmann::json oracle_json(const std::vector<std::string>& args);

// A file in the test's temporary directory holding the given bytes; removed
// when the object goes away.
class TempFile {
 public:
  explicit TempFile(ByteView data);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace quorb::crypto::test
