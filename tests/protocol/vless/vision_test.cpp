// XTLS Vision: the user id parser, the record tests, the write filter and
// frames, the unframing, and the stream over a scripted inner stream.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "crypto/key_exchange.h"
#include "protocol/vless/vision_stream.h"
#include "protocol/vless/vless_stream.h"
#include "support/async_test.h"
#include "support/fault_stream.h"
#include "support/log_capture.h"

namespace quorb::protocol::vless {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using quorb::test::FaultStream;
using quorb::test::run_async;

// These 16 bytes are what every accepted UUID text in ParsesOrNamesTheFault must parse to.
const VisionUserId kId{0x6f, 0x1c, 0x1a, 0x4e, 0x8b, 0x2d, 0x4c, 0x1e, 0x9a, 0x57, 0x0d, 0x3b, 0x9c, 0x2e, 0x7f, 0x10};

// Builds a TLS-style record of total bytes filled with 0xab: the type, the version byte 3, a minor
// version of 1 only for a handshake of type 1 (else 3), the length total - 5, and the handshake
// type at byte 5. client_hello() gives 517 bytes with a length field of 512.
Bytes record(std::uint8_t type, std::uint8_t hs_type, std::size_t total) {
  Bytes r(total, 0xab);
  r[0] = type;
  r[1] = 3;
  r[2] = type == 0x16 && hs_type == 1 ? 1 : 3;
  store_be16(r.data() + 3, static_cast<std::uint16_t>(total - 5));
  if (total > 5) r[5] = hs_type;
  return r;
}
Bytes client_hello(std::size_t total = 517) { return record(0x16, 1, total); }
Bytes app_data(std::size_t total) { return record(0x17, 0, total); }
Bytes server_hello(std::uint16_t suite) {
  // The size adds up to 87. The session id length sits at byte 43, the 32-byte id runs from 44,
  // the suite is at bytes 76 and 77, compression is at 78, and the final 8 bytes are overwritten
  // with an extensions block.
  Bytes r = record(0x16, 2, 5 + 4 + 2 + 32 + 1 + 32 + 3 + 2 + 6);
  r[43] = 32;
  store_be16(r.data() + 44 + 32, suite);
  r[78] = 0;
  const std::uint8_t ext[] = {0x00, 0x06, 0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
  std::copy(std::begin(ext), std::end(ext), r.end() - 8);
  return r;
}
Bytes cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A server frame: [user id] command, lengths, content, padding of zeros.
Bytes server_frame(ByteView content, std::uint8_t command, std::size_t padding, bool with_id) {
  Bytes f;
  if (with_id) f.assign(kId.begin(), kId.end());
  f.push_back(command);
  f.push_back(static_cast<std::uint8_t>(content.size() >> 8));
  f.push_back(static_cast<std::uint8_t>(content.size()));
  f.push_back(static_cast<std::uint8_t>(padding >> 8));
  f.push_back(static_cast<std::uint8_t>(padding));
  f.insert(f.end(), content.begin(), content.end());
  f.resize(f.size() + padding);
  return f;
}

struct Parsed {
  bool id;
  std::uint8_t command;
  std::size_t content;
  std::size_t padding;
};
// Reads the header at offset 16 when an id is expected, else at 0. It checks that the frame is
// exactly header, content and padding, so trailing or missing bytes fail the test.
Parsed parse_frame(ByteView f, bool with_id) {
  std::size_t at = with_id ? 16 : 0;
  if (with_id) {
    EXPECT_TRUE(std::equal(kId.begin(), kId.end(), f.begin()));
  }
  Parsed p{with_id, f[at], load_be16(f.data() + at + 1), load_be16(f.data() + at + 3)};
  EXPECT_EQ(f.size(), at + 5 + p.content + p.padding);
  return p;
}

// ---- user id --------------------------------------------------------------

TEST(VisionUuid, ParsesOrNamesTheFault) {
  struct Row {
    const char* text;
    const char* error;
  };
  // Hyphens may appear anywhere and hex digits may be uppercase; only the count of hex digits must
  // be 32. Failures are Config errors whose text starts with "config error: ".
  const Row rows[] = {
      {"6f1c1a4e-8b2d-4c1e-9a57-0d3b9c2e7f10", nullptr},
      {"6F1C1A4E8B2D4C1E9A570D3B9C2E7F10", nullptr},
      {"6f1c-1a4e8b2d4c1e9a570d3b9c2e7f1-0-", nullptr},
      {"6f1c1a4e8b2d4c1e9a570d3b9c2e7f1",
       "invalid VLESS UUID length for Vision flow: expected 32 hex characters, got 31"},
      {"", "invalid VLESS UUID length for Vision flow: expected 32 hex characters, got 0"},
      {"6f1c1a4e8b2d4c1e9a570d3b9c2e7g10", "invalid VLESS UUID hex for Vision flow"},
  };
  for (const auto& row : rows) {
    auto id = parse_vision_uuid(row.text);
    if (!row.error) {
      ASSERT_TRUE(id) << row.text;
      EXPECT_EQ(*id, kId) << row.text;
    } else {
      ASSERT_FALSE(id) << row.text;
      EXPECT_EQ(id.error().kind(), net::ConnectorError::Kind::Config);
      EXPECT_EQ(id.error().to_string(), std::string("config error: ") + row.error) << row.text;
    }
  }
}

// ---- record tests -----------------------------------------------------------

TEST(VisionRecords, Tests) {
  // client_hello_record returns the full record size once it can tell, and nothing from the 5-byte
  // header alone.
  EXPECT_EQ(vision::client_hello_record(client_hello()), 517u);
  EXPECT_FALSE(vision::client_hello_record(ByteView(client_hello()).first(5)));
  // A prefix of at most 5 bytes that starts like a record counts as a partial header. A wrong
  // version byte, or a sixth byte, does not.
  EXPECT_TRUE(vision::partial_record_header(Bytes{0x16}));
  EXPECT_TRUE(vision::partial_record_header(Bytes{0x16, 0x03, 0x01, 0x02, 0x00}));
  EXPECT_FALSE(vision::partial_record_header(Bytes{0x16, 0x02}));
  EXPECT_FALSE(vision::partial_record_header(Bytes{0x16, 0x03, 0x01, 0x02, 0x00, 0x01}));
  EXPECT_FALSE(vision::complete_client_hello(ByteView(client_hello()).first(516)));
  for (std::uint16_t suite : {0x1301, 0x1302, 0x1303, 0x1304}) EXPECT_TRUE(vision::tls13_server_hello(server_hello(suite)));
  EXPECT_FALSE(vision::tls13_server_hello(server_hello(0xc02f)));
  // 80 of the 87 bytes are not enough to recognise a TLS 1.3 server hello.
  EXPECT_FALSE(vision::tls13_server_hello(ByteView(server_hello(0x1301)).first(80)));
  // Empty input and back-to-back whole application data records pass. A truncated record, a
  // trailing partial header or a non-application record fails.
  EXPECT_TRUE(vision::whole_application_data({}));
  EXPECT_TRUE(vision::whole_application_data(cat({app_data(40), app_data(6)})));
  EXPECT_FALSE(vision::whole_application_data(ByteView(app_data(40)).first(39)));
  EXPECT_FALSE(vision::whole_application_data(cat({app_data(40), Bytes{0x17, 3}})));
  EXPECT_FALSE(vision::whole_application_data(cat({app_data(40), client_hello()})));
}

// ---- write side ---------------------------------------------------------------

TEST(VisionWrite, ClientHelloInOneFrameWithLongPadding) {
  // Padding is random, so the bounds are checked over many codecs. A padding of 383 to 882 around
  // 517 content bytes makes a frame body of 900 to 1399.
  for (int i = 0; i < 50; ++i) {
    VisionCodec c(kId);
    auto f = c.frame_write(client_hello());
    EXPECT_EQ(f.taken, 517u);
    auto p = parse_frame(f.frame, true);
    EXPECT_EQ(p.command, 0);
    EXPECT_EQ(p.content, 517u);
    EXPECT_GE(p.padding, 383u);
    EXPECT_LE(p.padding, 882u);
    EXPECT_TRUE(c.client_hello_seen());
  }
}

TEST(VisionWrite, SplitClientHelloThroughThePartialHeader) {
  VisionCodec c(kId);
  Bytes ch = client_hello();
  // The first 3 bytes are only a partial header, yet they already get padding of at least 897 (3 +
  // 897 = 900). The second frame carries no user id and reaches 900 with 514 + 386.
  auto first = c.frame_write(ByteView(ch).first(3));
  auto p1 = parse_frame(first.frame, true);
  EXPECT_EQ(p1.content, 3u);
  EXPECT_GE(p1.padding, 897u);
  auto second = c.frame_write(ByteView(ch).subspan(3));
  auto p2 = parse_frame(second.frame, false);
  EXPECT_EQ(p2.content, 514u);
  EXPECT_GE(p2.padding, 386u);
  EXPECT_TRUE(c.client_hello_seen());
  EXPECT_TRUE(c.is_tls());
}

TEST(VisionWrite, PlainDataShortPaddingThenEndOnTheSeventh) {
  VisionCodec c(kId);
  // Non-TLS writes get at most 255 bytes of padding. The sixth frame is still command 0, and the
  // seventh switches to command 1, which ends the padding without a direct switch.
  for (int i = 0; i < 7; ++i) {
    auto f = c.frame_write(Bytes(100, 'x'));
    auto p = parse_frame(f.frame, i == 0);
    EXPECT_LE(p.padding, 255u);
    EXPECT_EQ(f.command, i < 6 ? 0 : 1) << "write " << i;
    EXPECT_EQ(c.frame_sent(), false);
  }
  EXPECT_FALSE(c.padding_on());
}

TEST(VisionWrite, DirectAfterTls13ServerHelloAndClientHello) {
  struct Row {
    std::uint16_t suite;
    std::uint8_t command;
  };
  // A TLS 1.3 suite leads to command 2 (direct) on the first write of whole application data.
  // Suite 0xc02f only ends the padding with command 1.
  for (Row row : {Row{0x1301, 2}, Row{0x1303, 2}, Row{0xc02f, 1}}) {
    VisionCodec c(kId);
    c.frame_write(client_hello());
    c.frame_sent();
    Bytes out;
    c.unframe(server_frame(server_hello(row.suite), 0, 10, true), out);
    EXPECT_EQ(out, server_hello(row.suite));
    EXPECT_EQ(c.packets_to_filter(), 0);
    // Handshake records still go framed, the first whole application data ends.
    EXPECT_EQ(c.frame_write(cat({Bytes{0x14, 3, 3, 0, 1, 1}, app_data(60)})).command, 0);
    EXPECT_EQ(c.frame_write(app_data(100)).command, row.command) << row.suite;
    EXPECT_EQ(c.frame_sent(), row.command == 2);
    EXPECT_FALSE(c.padding_on());
  }
}

TEST(VisionWrite, ShutdownFrames) {
  VisionCodec fresh(kId);
  // A codec that has sent nothing must send its user id: 16 id bytes plus a 5-byte header with
  // command 1 make 21 bytes. A second call returns nothing.
  auto f = fresh.frame_shutdown();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 21u);
  EXPECT_EQ(parse_frame(*f, true).command, 1);
  EXPECT_FALSE(fresh.frame_shutdown());

  VisionCodec used(kId);
  used.frame_write(Bytes(10, 1));
  auto g = used.frame_shutdown();
  ASSERT_TRUE(g);
  // After a write the id is already sent, so the end frame is just a 5-byte header with command 1
  // and zero lengths.
  EXPECT_EQ(*g, (Bytes{1, 0, 0, 0, 0}));
  EXPECT_FALSE(used.frame_sent());  // no direct switch
  EXPECT_FALSE(used.padding_on());
}

// ---- read side ------------------------------------------------------------------

TEST(VisionRead, UnframesInAnySplit) {
  // The wire is a framed server hello, an empty frame, a framed first part, the rest with command
  // 2, and 3 raw bytes. The output must be the contents without padding, whatever the split.
  const Bytes payload = app_data(3000);
  const Bytes wire = cat({server_frame(server_hello(0x1301), 0, 900, true), server_frame({}, 0, 0, false),
                          server_frame(ByteView(payload).first(1000), 0, 7, false),
                          server_frame(ByteView(payload).subspan(1000), 2, 300, false), Bytes{1, 2, 3}});
  const Bytes expect = cat({server_hello(0x1301), payload, Bytes{1, 2, 3}});
  // Steps of 1, 5 and 17 bytes split headers and records across calls, and the last step feeds the
  // wire whole.
  for (std::size_t step : {std::size_t{1}, std::size_t{5}, std::size_t{17}, wire.size()}) {
    VisionCodec c(kId);
    Bytes out;
    int direct = 0;
    for (std::size_t at = 0; at < wire.size(); at += step) {
      auto r = c.unframe(ByteView(wire).subspan(at, std::min(step, wire.size() - at)), out);
      direct += r.read_direct;
      EXPECT_FALSE(r.unknown_command);
    }
    EXPECT_EQ(out, expect) << step;
    EXPECT_EQ(direct, 1) << step;
    EXPECT_TRUE(c.read_raw());
    // The filter needs the first 6 bytes of the record in one chunk.
    EXPECT_EQ(c.tls13_server_hello(), step >= 17) << step;
  }
}

TEST(VisionRead, MismatchAndUnknownCommandGoRaw) {
  {
    VisionCodec c(kId);
    // Only 5 of the 16 id bytes match, so nothing is treated as framing and all of the input
    // passes through raw.
    Bytes wire(kId.begin(), kId.begin() + 5);
    wire.push_back(0x00);
    wire.push_back(0x42);
    Bytes out;
    c.unframe(wire, out);
    EXPECT_EQ(out, wire);
    EXPECT_TRUE(c.read_raw());
  }
  {
    VisionCodec c(kId);
    Bytes out;
    // Unknown command 7 still delivers its content and reports the command. The bytes after the
    // frame come through raw, with no direct switch.
    auto r = c.unframe(cat({server_frame(Bytes{9, 9}, 7, 3, true), Bytes{4, 5}}), out);
    EXPECT_EQ(r.unknown_command, 7);
    EXPECT_FALSE(r.read_direct);
    EXPECT_EQ(out, (Bytes{9, 9, 4, 5}));
  }
}

// ---- the stream ---------------------------------------------------------------------

TEST(VisionStream, FirstReadSendsTheUserIdFrame) {
  FaultStream::Script script;
  // The server frame ends with command 1, so the trailing '!' is raw data after the framing.
  script.inbound = cat({server_frame(Bytes{'h', 'i'}, 1, 0, true), Bytes{'!'}});
  auto lower = std::make_unique<FaultStream>(script);
  auto* low = lower.get();
  VlessVisionStream s(std::move(lower), nullptr, kId);
  Bytes buf(100);
  // The first read makes the stream send its user-id frame with no content and a padding of 900 to
  // 1399 bytes.
  auto n = run_async(s.read(buf));
  ASSERT_TRUE(n);
  auto p = parse_frame(low->written(), true);
  EXPECT_EQ(p.command, 0);
  EXPECT_EQ(p.content, 0u);
  EXPECT_GE(p.padding, 900u);
  EXPECT_LE(p.padding, 1399u);
  Bytes got(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  // Reads are repeated until one returns 0, collecting the framed and the raw bytes in order.
  for (;;) {
    auto m = run_async(s.read(buf));
    ASSERT_TRUE(m);
    if (*m == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*m));
  }
  EXPECT_EQ(got, (Bytes{'h', 'i', '!'}));
}

TEST(VisionStream, UnknownCommandIsLogged) {
  test::LogCapture log;
  FaultStream::Script script;
  script.inbound = cat({server_frame(Bytes{1}, 7, 0, true), Bytes{2}});
  VlessVisionStream s(std::make_unique<FaultStream>(script), nullptr, kId);
  Bytes buf(10);
  ASSERT_TRUE(run_async(s.read(buf)));
  // wait_for returns the matching log lines, and the message must appear exactly once.
  EXPECT_EQ(log.wait_for("VLESS Vision received unknown padding command 7; switching to raw read mode").size(), 1u);
}

// Form 3: after command 2 the writes pass unframed into inner.
TEST(VisionStream, DirectOnForm3WritesUnframed) {
  FaultStream::Script script;
  script.inbound = server_frame(server_hello(0x1302), 0, 0, true);
  script.end = false;
  auto lower = std::make_unique<FaultStream>(script);
  auto* low = lower.get();
  VlessVisionStream s(std::move(lower), nullptr, kId);
  ASSERT_TRUE(run_async(s.write(client_hello())));
  Bytes buf(200);
  ASSERT_EQ(*run_async(s.read(buf)), server_hello(0x1302).size());
  // Bytes written before this point cover the framed client hello, so the next frame starts at
  // this offset with its command byte first (no id is repeated).
  const std::size_t framed = low->written().size();
  ASSERT_TRUE(run_async(s.write(app_data(50))));
  EXPECT_EQ(low->written()[framed], 2);  // the ending frame has command 2
  const std::size_t ended = low->written().size();
  const Bytes later = app_data(70);
  ASSERT_EQ(*run_async(s.write(later)), later.size());
  const Bytes all = low->written();
  EXPECT_EQ(Bytes(all.begin() + static_cast<std::ptrdiff_t>(ended), all.end()), later);
  ASSERT_TRUE(run_async(s.shutdown()));
  // Once direct mode is on, shutdown writes nothing more.
  EXPECT_EQ(low->written().size(), ended + later.size()) << "no end frame after the framing ended";
}

TEST(VisionStream, ShutdownWhilePaddingSendsTheEndFrame) {
  for (bool wrote : {false, true}) {
    auto lower = std::make_unique<FaultStream>(FaultStream::Script{});
    auto* low = lower.get();
    VlessVisionStream s(std::move(lower), nullptr, kId);
    std::size_t before = 0;
    if (wrote) {
      ASSERT_TRUE(run_async(s.write(Bytes(10, 'a'))));
      before = low->written().size();
    }
    ASSERT_TRUE(run_async(s.shutdown()));
    // Without a prior write the end frame must carry the 16-byte id (21 bytes), and after a write
    // it is the 5-byte header alone.
    EXPECT_EQ(low->written().size() - before, wrote ? 5u : 21u);
  }
}

// A write cancelled while its frame hangs below completes once when repeated.
asio::awaitable<IoResult<std::size_t>> cancelled_then_repeated(net::ProxyStream& s, FaultStream& lower, ByteView data) {
  // A zero-second timer races the write, so index 1 means the write was still hanging below when
  // the timer fired and was cancelled.
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer now(ex, std::chrono::seconds(0));
  auto r = co_await (s.write(data) || now.async_wait(asio::use_awaitable));
  if (r.index() != 1) co_return io_fail(IoErrorKind::Other, "the write did not hang");
  lower.release_writes();
  // The repeated write must report all 300 bytes without sending a second frame.
  auto again = co_await s.write(data);
  co_return again;
}

TEST(VisionStream, CancelledWriteRepeatedCompletesOnce) {
  // With write_max 20, hang_after 0 hangs before any byte is written, and 30 hangs inside the
  // frame header and content.
  for (std::size_t hang_after : {std::size_t{0}, std::size_t{30}}) {
    FaultStream::Script script;
    script.hang_writes_after = hang_after;
    script.write_max = 20;
    auto lower = std::make_unique<FaultStream>(script);
    auto* low = lower.get();
    VlessVisionStream s(std::move(lower), nullptr, kId);
    const Bytes data(300, 'q');
    auto n = run_async(cancelled_then_repeated(s, *low, data));
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(*n, 300u);
    auto p = parse_frame(low->written(), true);
    EXPECT_EQ(p.content, 300u) << "one frame, sent once";
    const Bytes w = low->written();
    // The content follows the 16 id bytes and the 5 header bytes, so it occupies offsets 21 to
    // 320.
    EXPECT_EQ(Bytes(w.begin() + 21, w.begin() + 321), data);
  }
}

// Form 1: the lazy request goes out with the first frame, or alone before
// the user-id frame of a first read.
TEST(VisionStream, Form1LazyRequest) {
  const Bytes request{0, 1, 2, 3, 4, 5};
  for (bool read_first : {false, true}) {
    FaultStream::Script script;
    // Two bytes precede the server frame in the inbound script, ahead of the framed reply.
    script.inbound = cat({Bytes{0, 0}, server_frame(Bytes{'o', 'k'}, 1, 4, true)});
    auto lower = std::make_unique<FaultStream>(script);
    auto* low = lower.get();
    // The lazy request wrapper sits above the response stream, so the request reaches the inner
    // stream before any Vision bytes.
    auto lazy = std::make_unique<VlessLazyRequestStream>(request, std::make_unique<VlessResponseStream>(std::move(lower)));
    VlessVisionStream s(std::move(lazy), nullptr, kId);
    Bytes buf(10);
    if (read_first) {
      auto n = run_async(s.read(buf));
      ASSERT_TRUE(n);
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), (Bytes{'o', 'k'}));
    } else {
      ASSERT_EQ(*run_async(s.write(Bytes(40, 'w'))), 40u);
    }
    const Bytes& w = low->written();
    // The written bytes must start with the 6-byte request and then hold the id frame. Its content
    // is empty when a read came first and holds the 40 written bytes otherwise.
    ASSERT_GT(w.size(), request.size() + 21);
    EXPECT_EQ(Bytes(w.begin(), w.begin() + 6), request);
    auto p = parse_frame(ByteView(w).subspan(6), true);
    EXPECT_EQ(p.content, read_first ? 0u : 40u);
    EXPECT_EQ(p.command, 0);
  }
}

}  // namespace
}  // namespace quorb::protocol::vless
