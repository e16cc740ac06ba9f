// The reader's fuzz corpus as a regression: every committed input runs
// through the fuzz target (which aborts on a broken invariant).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

TEST(JsonReaderFuzzCorpus, EveryInputRuns) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QUORB_JSON_CORPUS)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().string());
    std::ifstream f(entry.path(), std::ios::binary);
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(LLVMFuzzerTestOneInput(data.data(), data.size()), 0);
    ++count;
  }
  EXPECT_GT(count, 0u);
}

}  // namespace
