// Runs a fuzz target over its stored corpus, and over fixed-seed mutations of
// every corpus file (bit flips, cuts, splices), as a regression test.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include <gtest/gtest.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Reads each entry of the QUORB_FUZZ_CORPUS folder, without descending into subfolders, as one
// whole input.
std::vector<std::vector<std::uint8_t>> load_corpus() {
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& entry : std::filesystem::directory_iterator(QUORB_FUZZ_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// Fails when the folder yields no files; a target reports a broken property by aborting, which
// ends the test binary.
TEST(QUORB_FUZZ_SUITE, EveryInputRuns) {
  auto corpus = load_corpus();
  ASSERT_FALSE(corpus.empty());
  for (const auto& input : corpus) LLVMFuzzerTestOneInput(input.data(), input.size());
}

TEST(QUORB_FUZZ_SUITE, MutationsRun) {
  auto corpus = load_corpus();
  // The fixed seed makes the 20000 mutations identical on every run, so any crash reproduces.
  std::mt19937 rng(20240601);
  for (int i = 0; i < 20000; ++i) {
    auto input = corpus[rng() % corpus.size()];
    switch (rng() % 4) {
      case 0:
        if (!input.empty()) input[rng() % input.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        // Cuts to a random length below the current one; an empty input stays empty.
        input.resize(input.empty() ? 0 : rng() % input.size());
        break;
      case 2: {
        const auto& other = corpus[rng() % corpus.size()];
        // Inserts a whole corpus file at a random position, and that file may be the same one this
        // input was copied from.
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(input.empty() ? 0 : rng() % input.size()),
                     other.begin(), other.end());
        break;
      }
      default:
        if (!input.empty()) input[rng() % input.size()] = static_cast<std::uint8_t>(rng());
        break;
    }
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
