/*
 * Checks the conventions the C exports share. A per-thread last-error slot is read through
 * quorb_last_error. The guarded wrapper clears that slot and turns exceptions into a failure
 * value. Incoming strings are checked as UTF-8, and outgoing strings and bytes are heap copies
 * with their own free functions. The version text is fixed, and a runtime is built lazily;
 * block_on_export refuses to block when called from that runtime's own threads.
 */
#include "ffi/ffi_support.h"

#include <dirent.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "quorb/quorb.h"

namespace quorb::ffi {
namespace {

// Names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  // Each entry under /proc/self/task is one thread of this process, and its comm file holds that
  // thread's name, so this works on Linux only.
  DIR* d = opendir("/proc/self/task");
  while (auto* e = readdir(d)) {
    // Skips the "." and ".." entries, which are not threads.
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(f, name);
    names.push_back(name);
  }
  closedir(d);
  return names;
}

TEST(FfiConventions, LastErrorIsPerThread) {
  // A new thread starts with an empty slot even before any thread has set an error.
  std::thread([] { EXPECT_EQ(quorb_last_error(), nullptr); }).join();
  set_last_error("first failure");
  std::thread([] {
    EXPECT_EQ(quorb_last_error(), nullptr);
    set_last_error("other thread");
    EXPECT_STREQ(quorb_last_error(), "other thread");
  }).join();
  EXPECT_STREQ(quorb_last_error(), "first failure");
  // The failed store also wipes the earlier "first failure", so the slot reads nullptr rather than
  // the old text.
  set_last_error(std::string_view("with\0nul", 8));  // cannot be stored: slot left empty
  EXPECT_EQ(quorb_last_error(), nullptr);
  set_last_error("again");
  clear_last_error();
  EXPECT_EQ(quorb_last_error(), nullptr);
}

// The wrapper every export runs its body in: the last error is cleared, a
// body's own error stays, anything thrown becomes the failure value.
TEST(FfiConventions, GuardedBodies) {
  set_last_error("from an earlier call");
  // On entry the stale error set just above is cleared, and a successful body's value passes
  // straight through.
  EXPECT_EQ(guarded(-1, [] { return 7; }), 7);
  EXPECT_EQ(quorb_last_error(), nullptr);
  EXPECT_EQ(guarded(-1, [] {
              set_last_error("bad argument");
              return -2;
            }),
            -2);
  EXPECT_STREQ(quorb_last_error(), "bad argument");
  // A std::exception's what() text is appended after "internal error: ". A throw of a
  // non-exception value, like the int below, gives the bare prefix.
  EXPECT_EQ(guarded<char*>(nullptr, []() -> char* { throw std::runtime_error("boom"); }), nullptr);
  EXPECT_STREQ(quorb_last_error(), "internal error: boom");
  EXPECT_EQ(guarded(-3, []() -> int { throw 5; }), -3);
  EXPECT_STREQ(quorb_last_error(), "internal error");
}

TEST(FfiConventions, StringsAndBuffers) {
  EXPECT_EQ(c_str_arg(nullptr), std::nullopt);
  EXPECT_EQ(c_str_arg("rule"), std::optional<std::string_view>("rule"));
  EXPECT_EQ(c_str_arg(" spaced "), std::optional<std::string_view>(" spaced "));
  // Null and malformed UTF-8, including surrogate code points and overlong forms, give nullopt.
  // Valid text, even with spaces at either end, is returned untrimmed.
  EXPECT_EQ(c_str_arg("\xff\xfe"), std::nullopt);
  EXPECT_EQ(c_str_arg("\xed\xa0\x80"), std::nullopt);  // surrogate
  EXPECT_EQ(c_str_arg("\xc0\xaf"), std::nullopt);      // overlong
  EXPECT_EQ(c_str_arg("h\xc3\xa9llo \xe4\xb8\xad"), std::optional<std::string_view>("h\xc3\xa9llo \xe4\xb8\xad"));

  // NUL bytes are dropped rather than cutting the string short: the 5 bytes "a\0b\0c" come back as
  // the 3-character "abc".
  char* s = to_c_string(std::string_view("a\0b\0c", 5));
  EXPECT_STREQ(s, "abc");
  quorb_free_string(s);
  quorb_free_string(nullptr);

  const std::uint8_t raw[] = {1, 2, 3};
  std::uint8_t* b = to_c_bytes(raw);
  EXPECT_EQ(std::memcmp(b, raw, 3), 0);
  quorb_free_bytes(b, 3);
  // Both free functions accept a null pointer.
  quorb_free_bytes(nullptr, 7);
  quorb_free_bytes(reinterpret_cast<std::uint8_t*>(0x1), 0);  // length 0: nothing happens
}

TEST(FfiConventions, VersionIsStable) {
  EXPECT_STREQ(quorb_version(), "1.0.5");
  EXPECT_EQ(quorb_version(), quorb_version());
}

TEST(FfiConventions, RuntimeCreatedOnFirstUseOnly) {
  auto count = [] {
    int n = 0;
    // The expected zero before creation holds only while no earlier case in this process has
    // called ensure_ffi_runtime.
    for (auto& name : thread_names()) n += name == "quorb-ffi-rt";
    return n;
  };
  EXPECT_FALSE(ffi_runtime_created());
  EXPECT_EQ(count(), 0);
  NamedRuntime& rt = ensure_ffi_runtime();
  // Every call returns the same runtime, and it runs two threads under that name.
  EXPECT_EQ(&rt, &ensure_ffi_runtime());
  EXPECT_TRUE(ffi_runtime_created());
  EXPECT_EQ(count(), 2);
}

TEST(FfiConventions, BlockingExportFromLibraryThreadIsRefused) {
  NamedRuntime& rt = ensure_ffi_runtime();
  // Called from the test thread, the coroutine runs on the runtime and its value comes back in the
  // optional.
  auto ok = block_on_export(rt, []() -> boost::asio::awaitable<int> { co_return 7; }());
  EXPECT_EQ(ok, std::optional<int>(7));

  // From inside the runtime (as from the event callback): refused, not a deadlock.
  auto outcome = rt.block_on([&rt]() -> boost::asio::awaitable<std::string> {
    // Inside the runtime this returns an empty optional and leaves kBlockingFromRuntimeThread in
    // the last-error slot, which the outer coroutine hands back as its result.
    auto nested = block_on_export(rt, []() -> boost::asio::awaitable<int> { co_return 1; }());
    const char* err = quorb_last_error();
    co_return nested ? std::string("ran") : std::string(err ? err : "");
  }());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, kBlockingFromRuntimeThread);
}

}  // namespace
}  // namespace quorb::ffi
