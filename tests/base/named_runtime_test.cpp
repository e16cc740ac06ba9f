#include "base/named_runtime.h"

#include <pthread.h>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

namespace quorb {
namespace {
namespace asio = boost::asio;

std::string thread_name(std::thread::native_handle_type h) {
  char buf[32] = {};
  pthread_getname_np(h, buf, sizeof buf);
  return buf;
}

TEST(NamedRuntime, ThreadsCarryTheNameCutTo15Bytes) {
  NamedRuntime rt("quorb-anytls-pool-drop", 2);
  EXPECT_EQ(rt.name(), "quorb-anytls-pool-drop");
  ASSERT_EQ(rt.thread_count(), 2u);
  for (auto h : rt.native_handles()) EXPECT_EQ(thread_name(h), "quorb-anytls-po");
  auto r = rt.block_on([]() -> asio::awaitable<std::string> {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    co_return std::string(buf);
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "quorb-anytls-po");
}

TEST(NamedRuntime, BlockOnFromARuntimeThreadIsRefused) {
  NamedRuntime outer("quorb-outer", 1);
  NamedRuntime inner("quorb-inner", 1);
  auto r = outer.block_on([&]() -> asio::awaitable<int> {
    auto nested = inner.block_on([]() -> asio::awaitable<int> { co_return 1; }());
    co_return nested ? 0 : static_cast<int>(nested.error()) + 10;
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 10 + static_cast<int>(BlockOnError::RuntimeThread));

  auto thrown = outer.block_on([]() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }());
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), BlockOnError::TaskFailed);
}

}  // namespace
}  // namespace quorb
