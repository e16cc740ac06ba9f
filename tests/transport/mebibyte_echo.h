#pragma once
// 1 MiB through a stream to an echo and back, compared by SHA-256.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <string>

#include "base/channel.h"
#include "crypto/hash.h"
#include "net/proxy_stream.h"

namespace quorb::transport::test {

inline constexpr std::size_t kMebibyte = 1 << 20;

inline const std::string& mebibyte_payload() {
  static const std::string data = [] {
    std::string s(kMebibyte, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 7 + 3) % 256);
    return s;
  }();
  return data;
}

inline std::string sha256_hex(ByteView data) { return hex_encode(crypto::hash(crypto::HashAlg::Sha256, data)); }

inline boost::asio::awaitable<void> write_mebibyte(net::ProxyStream& s, std::shared_ptr<Channel<bool>> done) {
  bool ok = true;
  for (std::size_t off = 0; ok && off < kMebibyte; off += 30000) {
    auto w = co_await net::write_all(s, as_bytes(std::string_view(mebibyte_payload()).substr(off, 30000)));
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().to_string());
    ok = w.has_value();
  }
  co_await done->send(ok);
}

// Writes 1 MiB from a second task while reading the echo; `head_size` bytes
// that come before the echo (a protocol's response header) are read first
// and returned.
inline boost::asio::awaitable<Bytes> check_mebibyte_echo(net::ProxyStream& s, std::size_t head_size) {
  auto done = std::make_shared<Channel<bool>>(1);
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, write_mebibyte(s, done), boost::asio::detached);
  Bytes head(head_size);
  if (head_size) {
    auto got = co_await net::read_exact(s, head);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().to_string());
  }
  Bytes echoed(kMebibyte);
  auto r = co_await net::read_exact(s, echoed);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  auto wrote = co_await done->receive();  // the writer is finished with the stream
  EXPECT_TRUE(wrote.has_value() && *wrote);
  EXPECT_EQ(sha256_hex(echoed), sha256_hex(as_bytes(mebibyte_payload())));
  co_return head;
}

}  // namespace quorb::transport::test
