/*
 * Checks the gRPC Hunk codec: building a message from data, reading a message's total length from
 * its header, and unpacking messages. A parameterised table pairs well-formed and malformed inputs
 * with the exact data or error text expected, and names each case for the test output.
 */
#include "transport/grpc_codec.h"

#include <gtest/gtest.h>

namespace quorb::transport {
namespace {

// Dereferences the decode result without a check, so it is only for literal hex that is known to
// be valid.
Bytes hex(std::string_view h) { return *hex_decode(h); }

TEST(GrpcCodec, WriteOfAbcIsOneHunkMessage) {
  EXPECT_EQ(hex_encode(grpc_hunk_message(as_bytes("abc"))), "00000000050a03616263");
  // Lengths from 128 bytes take a two-byte varint.
  Bytes big(300, 0x41);
  auto msg = grpc_hunk_message(big);
  EXPECT_EQ(hex_encode(ByteView(msg).first(8)), "000000012f0aac02");
  // grpc_message_length counts the 5-byte header plus the payload, so for one whole message it
  // equals msg.size().
  EXPECT_EQ(grpc_message_length(msg), msg.size());
  Bytes out;
  ASSERT_TRUE(grpc_unpack_hunk_message(msg, out));
  EXPECT_EQ(out, big);
}

TEST(GrpcCodec, MessageLengthNeedsFiveBytes) {
  // Fewer than five bytes give nullopt. With five, the result is the big-endian value of bytes 1
  // to 4 plus 5, as "00000001ff" yields 0x1ff + 5.
  EXPECT_EQ(grpc_message_length(hex("00000000")), std::nullopt);
  EXPECT_EQ(grpc_message_length(hex("00000001ff")), 0x1ff + 5u);
}

// One table row. ok decides whether result is compared with the unpacked data or with the error
// text.
struct UnpackCase {
  const char* name;
  const char* message_hex;
  const char* result;  // the data as text, or the error text
  bool ok;
};

class GrpcUnpack : public ::testing::TestWithParam<UnpackCase> {};

// out is only meaningful on success. ASSERT_FALSE stops the test before r.error() is read if an
// unpack unexpectedly succeeds.
TEST_P(GrpcUnpack, Table) {
  const auto& c = GetParam();
  Bytes out;
  auto r = grpc_unpack_hunk_message(hex(c.message_hex), out);
  if (c.ok) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(as_chars(out), c.result);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.result);
  }
}

// Errors are matched word for word, so any change to the codec's error wording breaks these rows.
INSTANTIATE_TEST_SUITE_P(
    Cases, GrpcUnpack,
    ::testing::Values(UnpackCase{"TwoOccurrencesConcatenate", "00000000080a0261620a026364", "abcd", true},
                      UnpackCase{"EmptyMessage", "0000000000", "", true},
                      UnpackCase{"EmptyOccurrence", "00000000020a00", "", true},
                      UnpackCase{"Compressed", "01000000040a027a7a", "compressed gRPC Hunk is unsupported", false},
                      UnpackCase{"Tag12", "0000000003120141", "unsupported protobuf hunk field tag 0x12", false},
                      UnpackCase{"Tag05", "0000000003050141", "unsupported protobuf hunk field tag 0x05", false},
                      UnpackCase{"TooShort", "00000000", "grpc message frame too short (need 5 header bytes)", false},
                      UnpackCase{"Truncated", "00000000050a03",
                                 "grpc message truncated: expected 5 payload bytes, got 2", false},
                      UnpackCase{"Trailing", "00000000020a0000", "gRPC frame decoder left trailing bytes", false},
                      UnpackCase{"VarintTruncated", "00000000020a80", "protobuf varint truncated", false},
                      UnpackCase{"VarintOverflowLong",
                                 "000000000c0a"
                                 "ffffffffffffffffffff"
                                 "01",
                                 "protobuf varint overflow", false},
                      UnpackCase{"VarintOverflowTenthByte",
                                 "000000000b0a"
                                 "ffffffffffffffffff"
                                 "02",
                                 "protobuf varint overflow", false},
                      UnpackCase{"LengthOverflow",
                                 "000000000b0a"
                                 "ffffffffffffffffff"
                                 "01",
                                 "protobuf hunk length overflow", false},
                      UnpackCase{"DataTruncated", "00000000030a0541", "protobuf hunk data truncated", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorb::transport
