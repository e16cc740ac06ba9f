// The VLESS Encryption record reader: any bytes give opened plaintext, a
// clean end or an error that stays; never more plaintext than bytes in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/vless/vless_encryption.h"

using namespace quorb;
using namespace quorb::protocol::vless;

namespace {

// Hands out its bytes from try_read in pieces of a fixed size.
class Bytestream final : public net::ProxyStream {
 public:
  // Keeps only a view of the bytes, so the fuzzer's input must outlive the stream; `at_` counts
  // how many have been handed out.
  Bytestream(ByteView data, std::size_t piece) : data_(data), piece_(piece) {}
  boost::asio::awaitable<IoResult<std::size_t>> read(MutableByteView) override { co_return 0; }
  boost::asio::awaitable<IoResult<std::size_t>> write(ByteView d) override { co_return d.size(); }
  boost::asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  boost::asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }
  boost::asio::awaitable<IoResult<void>> wait_readable() override { co_return IoResult<void>{}; }
  // Each call gives the smallest of the buffer size, the piece size and what is left. For example,
  // piece 5 and 12 bytes give 5, 5, 2, then 0 from then on.
  IoResult<std::size_t> try_read(MutableByteView buf) override {
    std::size_t n = std::min({buf.size(), piece_, data_.size() - at_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(at_), n, buf.begin());
    at_ += n;
    return n;
  }

 private:
  ByteView data_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // A first byte below 128 gives 0; otherwise 16 + byte % 64, so 200 gives 16 + 8 = 24, always
  // within 16..79.
  const std::uint16_t discard = data[0] < 128 ? 0 : static_cast<std::uint16_t>(16 + data[0] % 64);
  // Piece sizes run from 1 to 64.
  const std::size_t piece = data[1] % 64 + 1;
  ByteView wire(data + 2, size - 2);
  VlessEncryptionStream s(std::make_unique<Bytestream>(wire, piece), VlessRecordCipher::create(as_bytes("w"), as_bytes("k")),
                          VlessRecordCipher::create(as_bytes("r"), as_bytes("k")), discard);
  Bytes buf(4096);
  std::size_t total = 0;
  for (;;) {
    auto n = s.try_read(buf);
    // A failed read must fail again with the same text.
    if (!n) {
      auto again = s.try_read(buf);
      if (again || again.error().to_string() != n.error().to_string()) std::abort();
      break;
    }
    // Zero ends the loop; Bytestream returns 0 once its bytes are used up.
    if (*n == 0) break;
    total += *n;
  }
  // Opened plaintext counted over every read cannot exceed the wire bytes.
  if (total > wire.size()) std::abort();
  return 0;
}
