// The fuzz seeds that stand for well-formed documents stay readable, so
// the fuzzers start from documents that reach every record.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "runtime_detail/documents.h"
#include "runtime_detail/snapshot.h"
#include "runtime_detail/trace.h"
#include "runtime_detail/working_set.h"

namespace quorb::runtime_detail {
namespace {

// Reads named fuzz seeds from the corpus directory and parses each with the from_json of its
// document type, expecting success. seed returns a file's bytes, and outcome turns the parse into
// "ok" or the error's display text. The one test walks the working-set, snapshot, trace and
// per-protocol document seeds.
std::string seed(const std::string& name) {
  // The path is relative, so the test must run from a directory that holds fuzz/.
  std::ifstream f("fuzz/runtime_detail/corpus/" + name, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

template <class T>
std::string outcome(const std::string& name) {
  const std::string text = seed(name);
  // A missing, unreadable or empty file gives empty text, so the failure names the seed instead of
  // showing a parse error.
  if (text.empty()) return "no seed " + name;
  auto r = T::from_json(text);
  return r ? "ok" : r.error().to_string();
}

TEST(CorpusSeeds, WellFormedSeedsRead) {
  for (const char* name : {"working_set/full", "working_set/minimal", "working_set/positional"}) {
    EXPECT_EQ(outcome<WorkingSet>(name), "ok") << name;
  }
  for (const char* name : {"snapshot/full", "snapshot/positional"}) {
    EXPECT_EQ(outcome<RuntimeSnapshot>(name), "ok") << name;
  }
  for (const char* name : {"trace/full", "trace/entries_only", "trace/entry_positional"}) {
    EXPECT_EQ(outcome<MixedListenerTrace>(name), "ok") << name;
  }
  EXPECT_EQ(outcome<AnyTlsRuntimeDetail>("documents/anytls_node"), "ok");
  EXPECT_EQ(outcome<TrojanRuntimeDetail>("documents/trojan_node"), "ok");
  EXPECT_EQ(outcome<VlessRuntimeDetail>("documents/vless_positional_node"), "ok");
  EXPECT_EQ(outcome<ShadowsocksRuntimeDetail>("documents/shadowsocks_node"), "ok");
}

}  // namespace
}  // namespace quorb::runtime_detail
