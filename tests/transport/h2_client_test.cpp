// The HTTP/2 client against real cleartext peers: a Node.js http2 origin and
// nghttpd.
#include "transport/h2_client.h"
#include "transport/h2_client_test_access.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include <spdlog/spdlog.h>

#include "base/timeout.h"
#include "crypto/hash.h"
#include "h2_test_util.h"
#include "peer_util.h"
#include "support/async_test.h"

namespace quorb::transport {
namespace {
using namespace test;
using quorb::test::run_async;

// Byte i is (offset + i) mod 251, so any slice can be checked against pattern(off, n). A period of
// 251 does not line up with power-of-two frame or window sizes, so a shifted chunk changes the
// content. Example: pattern(250, 3) gives 250, 0, 1.
std::string pattern(std::size_t offset, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((offset + i) % 251);
  return s;
}

H2Request post_request(std::string path) {
  auto r = get_request(std::move(path));
  r.method = "POST";
  return r;
}

// Sends 1 MiB in 10000-byte chunks: 104 full chunks, then 1048576 − 1040000 = 8576 bytes. send
// waits while the bounded channel is full. Closing the channel is what ends the body for
// send_body.
asio::awaitable<void> produce_mebibyte(std::shared_ptr<Channel<Bytes>> chunks) {
  for (std::size_t off = 0; off < (1u << 20); off += 10000) {
    auto s = pattern(off, std::min<std::size_t>(10000, (1u << 20) - off));
    co_await chunks->send(Bytes(s.begin(), s.end()));
  }
  chunks->close();
}

// One Node.js h2 peer serves every test in the suite, and each test opens its own connection to
// it.
class H2NodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = start_node_peer("h2-test-server.mjs"); }
  // Replacing the peer with an empty NodePeer releases the running one when the suite ends rather
  // than at static destruction.
  static void TearDownTestSuite() { peer_ = {}; }
  static std::uint16_t port() { return peer_.port; }
  static NodePeer peer_;
};
NodePeer H2NodeTest::peer_;

TEST_F(H2NodeTest, DuplexEchoStreamsBothWaysAndEchoesTrailers) {
  run_async([]() -> asio::awaitable<void> {
    auto c = co_await h2_connect(port());
    // false leaves the request body open, so data and trailers can follow the headers.
    auto st = co_await c.sender.send_request(post_request("/echo"), false);
    EXPECT_TRUE(st.has_value());
    // The echo of the first chunk arrives while the request body is still open.
    EXPECT_TRUE(co_await st->send.send_data(to_bytes("hello"), false));
    // Only "hello" has been sent, so the head must arrive while the request is still open.
    auto resp = co_await st->response.get();
    EXPECT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, 200);
    auto first = co_await resp->body.data();
    EXPECT_TRUE(first && *first);
    EXPECT_EQ(as_chars(**first), "hello");
    // Gives the chunk's bytes back to flow control; without this the receive window stays smaller
    // by that many bytes.
    resp->body.release_capacity((*first)->size());
    EXPECT_TRUE(co_await st->send.send_data(to_bytes("world"), false));
    H2Headers client_trailers{{std::string("x-client-trailer"), std::string("t1")}};
    // The trailers end the request body, and /echo mirrors them as response trailers after the
    // body.
    EXPECT_TRUE(co_await st->send.send_trailers(std::move(client_trailers)));
    auto rest = co_await read_body(resp->body);
    EXPECT_FALSE(rest.error.has_value());
    EXPECT_EQ(rest.bytes, "world");
    auto trailers = co_await resp->body.trailers();
    EXPECT_TRUE(trailers.has_value());
    EXPECT_EQ(find_header(*trailers, "x-client-trailer"), "t1");
    // A finished body refuses more data.
    auto late = co_await st->send.send_data(to_bytes("late"), false);
    EXPECT_FALSE(late.has_value());
  }());
}

TEST_F(H2NodeTest, DownloadLargerThanBothWindowsFlowsWithManualRelease) {
  // 6 MiB plus an odd remainder overruns both the stream and connection windows and ends partway
  // through a frame.
  static constexpr std::size_t kSize = 6 * 1024 * 1024 + 12345;
  run_async([]() -> asio::awaitable<void> {
    auto c = co_await h2_connect(port());
    // true ends the request with its headers, because a GET carries no body.
    auto st = co_await c.sender.send_request(get_request(fmt::format("/download?size={}", kSize)), true);
    EXPECT_TRUE(st.has_value());
    auto resp = co_await st->response.get();
    EXPECT_TRUE(resp.has_value());
    auto body = co_await read_body(resp->body);
    EXPECT_FALSE(body.error.has_value());
    EXPECT_EQ(body.bytes.size(), kSize);
    EXPECT_TRUE(body.bytes == pattern(0, kSize));
  }());
}

TEST_F(H2NodeTest, ServerTrailersFollowTheBody) {
  run_async([]() -> asio::awaitable<void> {
    auto c = co_await h2_connect(port());
    auto st = co_await c.sender.send_request(get_request("/trailers"), true);
    auto resp = co_await st->response.get();
    EXPECT_TRUE(resp.has_value());
    auto body = co_await read_body(resp->body);
    EXPECT_EQ(body.bytes, "abc");
    // Trailers are read only after read_body has finished, since they follow the last DATA frame.
    auto trailers = co_await resp->body.trailers();
    EXPECT_TRUE(trailers.has_value());
    EXPECT_EQ(find_header(*trailers, "x-checksum"), "123");
  }());
}

TEST_F(H2NodeTest, StreamedBodyFromChannelAndClientTrailersReachServer) {
  run_async([]() -> asio::awaitable<void> {
    auto c = co_await h2_connect(port());
    auto req = get_request("/digest");
    req.method = "POST";
    auto st = co_await c.sender.send_request(req, false);
    EXPECT_TRUE(st.has_value());
    // 1 MiB from a bounded chunk queue, then the body ends.
    auto chunks = std::make_shared<Channel<Bytes>>(4);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, produce_mebibyte(chunks), asio::detached);
    // send_body drains the channel while produce_mebibyte fills it concurrently, and finishes when
    // the channel is closed.
    auto sent = co_await st->send.send_body(*chunks);
    EXPECT_TRUE(sent.has_value());
    auto resp = co_await st->response.get();
    auto body = co_await read_body(resp->body);
    // The peer reports the byte count and SHA-256 of what it received, so matching the local
    // digest checks both order and content.
    auto digest = hex_encode(crypto::hash(crypto::HashAlg::Sha256, as_bytes(pattern(0, 1u << 20))));
    EXPECT_NE(body.bytes.find(fmt::format("\"bytes\":{}", 1u << 20)), std::string::npos) << body.bytes;
    EXPECT_NE(body.bytes.find(digest), std::string::npos) << body.bytes;

    // Trailers end a body of their own.
    auto st2 = co_await c.sender.send_request(req, false);
    EXPECT_TRUE(co_await st2->send.send_data(to_bytes("abc"), false));
    H2Headers grpc_trailers{{std::string("grpc-status"), std::string("0")}};
    EXPECT_TRUE(co_await st2->send.send_trailers(std::move(grpc_trailers)));
    auto resp2 = co_await st2->response.get();
    auto body2 = co_await read_body(resp2->body);
    EXPECT_NE(body2.bytes.find("\"bytes\":3"), std::string::npos) << body2.bytes;
    EXPECT_NE(body2.bytes.find("\"grpc-status\":\"0\""), std::string::npos) << body2.bytes;
  }());
}

// flush() completes once the bytes queued before it went out in DATA frames
// and were written below, with nothing queued after them.
TEST_F(H2NodeTest, FlushCompletesOnceTheQueuedBytesAreWritten) {
  run_async([]() -> asio::awaitable<void> {
    auto c = co_await h2_connect(port());
    auto st = co_await c.sender.send_request(post_request("/echo"), false);
    EXPECT_TRUE(st.has_value());
    for (const char* piece : {"ping", "pong"}) {
      EXPECT_TRUE(co_await st->send.send_data(to_bytes(piece), false));
      // The timeout turns a flush that never completes into a failed expectation after 5 s instead
      // of a hung test. The outer result says it finished in time; the inner one says whether the
      // flush succeeded.
      auto flushed = co_await with_timeout(st->send.flush(), std::chrono::seconds(5));
      EXPECT_TRUE(flushed.has_value()) << "flush still waiting after " << piece;
      if (flushed) {
        EXPECT_TRUE(flushed->has_value());
      }
    }
  }());
}

// A receive wait that times out takes nothing: the head and the chunk it
// waited for go to the next wait.
TEST_F(H2NodeTest, CancelledReceiveWaitsLeaveHeadAndDataForTheNext) {
  run_async([]() -> asio::awaitable<void> {
    using std::chrono::milliseconds;
    auto c = co_await h2_connect(port());
    // /digest answers once the request body has ended.
    auto digest = co_await c.sender.send_request(post_request("/digest"), false);
    EXPECT_TRUE(digest.has_value());
    // /digest cannot answer yet, so the get times out after 100 ms; valid() then shows that the
    // cancelled wait left the response pending.
    EXPECT_FALSE(co_await with_timeout(digest->response.get(), milliseconds(100)));
    EXPECT_TRUE(digest->response.valid());
    // true ends the body, which lets /digest answer, so the next get returns the head that the
    // earlier wait missed.
    EXPECT_TRUE(co_await digest->send.send_data(to_bytes("x"), true));
    auto head = co_await digest->response.get();
    EXPECT_TRUE(head && head->status == 200);

    auto echo = co_await c.sender.send_request(post_request("/echo"), false);
    auto resp = co_await echo->response.get();
    EXPECT_TRUE(resp.has_value());
    for (const char* word : {"one", "two"}) {
      // The word has not been sent yet, so this wait times out; the data() call after the send
      // must still deliver the whole word.
      EXPECT_FALSE(co_await with_timeout(resp->body.data(), milliseconds(100)));
      EXPECT_TRUE(co_await echo->send.send_data(to_bytes(word), false));
      auto chunk = co_await resp->body.data();
      EXPECT_TRUE(chunk && *chunk);
      EXPECT_EQ(as_chars(**chunk), word);
      resp->body.release_capacity((*chunk)->size());
    }
  }());
}

TEST_F(H2NodeTest, StatusWithoutBody) {
  // Each status gets a fresh connection, and both bodies must end cleanly and empty.
  for (int status : {204, 404}) {
    run_async([status]() -> asio::awaitable<void> {
      auto c = co_await h2_connect(port());
      auto st = co_await c.sender.send_request(get_request(fmt::format("/status/{}", status)), true);
      auto resp = co_await st->response.get();
      EXPECT_TRUE(resp.has_value());
      EXPECT_EQ(resp->status, status);
      auto body = co_await read_body(resp->body);
      EXPECT_FALSE(body.error.has_value());
      EXPECT_EQ(body.bytes, "");
    }());
  }
}

TEST_F(H2NodeTest, ResetMidStreamFailsTheBodyButNotTheConnection) {
  run_async([]() -> asio::awaitable<void> {
    auto c = co_await h2_connect(port());
    auto st = co_await c.sender.send_request(get_request("/reset-mid"), true);
    auto resp = co_await st->response.get();
    EXPECT_TRUE(resp.has_value());
    // /reset-mid sends 1000 bytes and then resets the stream. The body keeps those bytes and
    // reports a Reset error instead of failing the whole connection.
    auto body = co_await read_body(resp->body);
    EXPECT_EQ(body.bytes.size(), 1000u);
    EXPECT_TRUE(body.error.has_value());
    if (body.error) {
      EXPECT_EQ(body.error->kind(), H2Error::Kind::Reset);
      EXPECT_EQ(body.error->to_string(), "stream error received: INTERNAL_ERROR");
    }
    // The connection goes on.
    auto st2 = co_await c.sender.send_request(get_request("/trailers"), true);
    // A new stream on c that succeeds shows the reset affected only its own stream.
    auto resp2 = co_await st2->response.get();
    EXPECT_EQ((co_await read_body(resp2->body)).bytes, "abc");
  }());
}

TEST_F(H2NodeTest, TwoConcurrentRequestsOnOneConnection) {
  run_async([]() -> asio::awaitable<void> {
    auto c = co_await h2_connect(port());
    // The server answers neither until both wait.
    auto a = co_await c.sender.send_request(get_request("/barrier?n=2"), true);
    auto b = co_await c.sender.send_request(get_request("/barrier?n=2"), true);
    // b's head is awaited first, so heads are not delivered in request order. The body texts show
    // a reached the server's barrier first.
    auto rb = co_await b->response.get();
    auto ra = co_await a->response.get();
    EXPECT_TRUE(ra.has_value() && rb.has_value());
    auto ba = co_await read_body(ra->body);
    auto bb = co_await read_body(rb->body);
    EXPECT_EQ(ba.bytes, "released 0 of 2");
    EXPECT_EQ(bb.bytes, "released 1 of 2");
  }());
}

TEST_F(H2NodeTest, DroppingEveryHandleOfAnOpenStreamResetsIt) {
  run_async([]() -> asio::awaitable<void> {
    auto c = co_await h2_connect(port());
    {
      auto req = get_request("/echo");
      req.method = "POST";
      auto st = co_await c.sender.send_request(req, false);
      EXPECT_TRUE(co_await st->send.send_data(to_bytes("x"), false));
      auto resp = co_await st->response.get();
      EXPECT_TRUE(resp.has_value());
    }
    auto st = co_await c.sender.send_request(get_request("/last-reset"), true);
    auto resp = co_await st->response.get();
    EXPECT_EQ((co_await read_body(resp->body)).bytes, "8");  // CANCEL
  }());
}

TEST_F(H2NodeTest, DroppingSenderAndStreamsEndsTheConnectionCleanly) {
  run_async([]() -> asio::awaitable<void> {
    auto c = co_await h2_connect(port());
    // A copy of ended, so the end signal stays reachable after the sender is cleared.
    auto ended = c.ended;
    {
      auto st = co_await c.sender.send_request(get_request("/trailers"), true);
      auto resp = co_await st->response.get();
      EXPECT_EQ((co_await read_body(resp->body)).bytes, "abc");
      // The sender is cleared while the stream is still in scope, so the connection ends only
      // after both are gone at the end of the block.
      c.sender = {};
    }
    // An outer value holding an inner value means the connection ended without an error.
    auto r = co_await ended->receive();
    EXPECT_TRUE(r.has_value());
    EXPECT_TRUE(r->has_value());
  }());
}

TEST_F(H2NodeTest, StoppedConnectionTaskFailsOpenStreamsAndRefusesNewOnes) {
  run_async([]() -> asio::awaitable<void> {
    auto hs = co_await h2_client_handshake(co_await dial_loopback(port()));
    EXPECT_TRUE(hs.has_value());
    // The connection runs as an explicit task so the test can stop it. stop() fails the pending
    // /barrier stream with "connection stopped" and makes can_open_streams false.
    auto task = spawn_h2_connection_task(std::move(hs->connection));
    EXPECT_TRUE(hs->sender.can_open_streams());
    auto st = co_await hs->sender.send_request(get_request("/barrier?n=2"), true);  // answered only in pairs
    EXPECT_TRUE(st.has_value());
    task.stop();
    auto resp = co_await st->response.get();
    EXPECT_FALSE(resp.has_value());
    if (!resp) {
      EXPECT_EQ(resp.error().to_string(), "connection stopped");
    }
    EXPECT_FALSE(hs->sender.can_open_streams());
    auto next = co_await hs->sender.send_request(get_request("/trailers"), true);
    EXPECT_FALSE(next.has_value());
  }());
}

TEST_F(H2NodeTest, GoAwayFromThePeerStopsNewStreams) {
  run_async([]() -> asio::awaitable<void> {
    auto c = co_await h2_connect(port());
    EXPECT_TRUE(c.sender.can_open_streams());
    auto st = co_await c.sender.send_request(get_request("/goaway"), true);
    auto resp = co_await st->response.get();
    EXPECT_EQ((co_await read_body(resp->body)).bytes, "bye");
    // wait_end returns once the peer's GOAWAY has ended the connection, and only then is
    // can_open_streams checked.
    auto end = co_await c.wait_end();
    EXPECT_TRUE(end.has_value());
    EXPECT_FALSE(c.sender.can_open_streams());
  }());
}

TEST_F(H2NodeTest, PeerClosingTcpMidStreamFailsTheReadAndTheCarrierTaskLogsIt) {
  // Collects log lines for the whole test, including those the carrier task writes after the
  // coroutine above has finished.
  LogCapture log;
  run_async([]() -> asio::awaitable<void> {
    auto hs = co_await h2_client_handshake(co_await dial_loopback(port()));
    EXPECT_TRUE(hs.has_value());
    // The carrier task is not kept by the test. It logs how the connection ended, at debug level,
    // which the check below matches.
    spawn_h2_carrier_task(std::move(hs->connection));
    auto st = co_await hs->sender.send_request(get_request("/close-mid"), true);
    auto resp = co_await st->response.get();
    EXPECT_TRUE(resp.has_value());
    auto body = co_await read_body(resp->body);
    EXPECT_EQ(body.bytes.size(), 1000u);
    EXPECT_TRUE(body.error.has_value());
  }());
  auto lines = log.wait_for("h2 client carrier connection ended");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[debug] h2 client carrier connection ended: connection closed with open streams"),
            std::string::npos)
      << lines[0];
}

// A carrier connection with an open stream whose peer goes away after the
// process tore its loggers down (as static destruction does at exit).
asio::awaitable<void> carrier_outlives_the_loggers() {
  auto ex = co_await asio::this_coro::executor;
  // The server side is a raw accepted socket that is never written to, so the stream can never get
  // an answer.
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket server(ex);
  auto accepted = acceptor.async_accept(server, asio::use_awaitable);
  auto hs = co_await h2_client_handshake(co_await dial_loopback(acceptor.local_endpoint().port()));
  co_await std::move(accepted);
  // Inside the death test each failing step exits with its own code (3, 4, 5), so EXPECT_EXIT's
  // code check shows which step went wrong.
  if (!hs) std::_Exit(3);
  spawn_h2_carrier_task(std::move(hs->connection));
  auto st = co_await hs->sender.send_request(get_request("/"), true);
  if (!st) std::_Exit(4);
  // The loggers are torn down before the peer goes away, so the carrier task ends after
  // spdlog::shutdown, which is the case under test.
  spdlog::shutdown();
  // Closing the server socket ends the TCP connection and should fail the open stream; a response
  // instead exits with 5.
  server.close();
  auto resp = co_await st->response.get();
  if (resp) std::_Exit(5);
}

TEST(H2CarrierTask, EndingAfterTheLoggersAreGoneLogsNothingThroughThem) {
  // The threadsafe style re-executes the test binary for the child instead of forking the threads
  // that are already running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs its own io_context and exits 0 only if io.run() returns, that is, if the
  // carrier task ended without crashing. The empty regex accepts any stderr.
  EXPECT_EXIT(
      {
        asio::io_context io;
        asio::co_spawn(io, carrier_outlives_the_loggers(), asio::detached);
        io.run();  // until the carrier task has ended too
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// A peer that never grants window beyond the initial 65535 bytes: the
// request body may queue up to the send buffer, then a writer waits.
TEST(H2SendQueue, WriterWaitsOnceTheSendBufferIsFull) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = acceptor.local_endpoint().port();
    asio::ip::tcp::socket server(ex);
    auto accepted = acceptor.async_accept(server, asio::use_awaitable);
    H2ClientSettings settings;
    settings.max_send_buffer = 256 * 1024;
    auto c = co_await h2_connect(port, settings);
    co_await std::move(accepted);
    auto req = get_request("/sink");
    req.method = "POST";
    auto st = co_await c.sender.send_request(req, false);
    constexpr std::size_t kChunk = 16384;
    std::size_t accepted_bytes = 0;
    for (int i = 0; i < 100; ++i) {
      // Each 16 KiB send gets 1 s. A timeout means the writer is waiting for buffer space, and it
      // ends the loop. Nothing reads the server socket, so no window update ever arrives.
      auto sent = co_await with_timeout(st->send.send_data(Bytes(kChunk, 0x55), false), std::chrono::seconds(1));
      if (!sent) break;
      EXPECT_TRUE(sent->has_value());
      accepted_bytes += kChunk;
    }
    // Queue bound plus what the peer's initial window took, plus the chunk that crossed the bound.
    EXPECT_LE(accepted_bytes, settings.max_send_buffer + 65535 + kChunk);
    // Example: 262144 + 65535 + 16384 = 344063 bytes allows at most 20 accepted chunks (327680
    // bytes). The lower bound needs at least 16 chunks before the writer waits.
    EXPECT_GE(accepted_bytes, settings.max_send_buffer);
  }());
}

class H2NghttpdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps concurrent runs from sharing a docroot.
    docroot_ = std::filesystem::temp_directory_path() / fmt::format("quorb-nghttpd-{}", ::getpid());
    std::filesystem::create_directories(docroot_);
    // big.bin holds pattern(0, kBig), so a download can be compared with pattern directly.
    std::ofstream(docroot_ / "big.bin", std::ios::binary) << pattern(0, kBig);
    port_ = quorb::test::free_tcp_port();
    peer_ = std::make_unique<quorb::test::PeerProcess>("nghttpd");
    // --echo-upload makes the peer send request bodies back, and --trailer adds the x-origin
    // trailer that the download test checks.
    peer_->start({"nghttpd", "--no-tls", "-a", "127.0.0.1", "-d", docroot_.string(), "-b", "40",
                  "--trailer=x-origin: nghttpd", "--echo-upload", std::to_string(port_)});
    peer_->wait_tcp_listening(port_);
  }
  static void TearDownTestSuite() {
    peer_.reset();
    std::filesystem::remove_all(docroot_);
  }
  // Large enough that the stream and connection windows must be refilled many times during one
  // download.
  static constexpr std::size_t kBig = 5 * 1024 * 1024 + 777777;
  static std::unique_ptr<quorb::test::PeerProcess> peer_;
  static std::uint16_t port_;
  static std::filesystem::path docroot_;
};
std::unique_ptr<quorb::test::PeerProcess> H2NghttpdTest::peer_;
std::uint16_t H2NghttpdTest::port_ = 0;
std::filesystem::path H2NghttpdTest::docroot_;

TEST_F(H2NghttpdTest, PaddedDownloadBeyondTheWindowsWithTrailers) {
  run_async([]() -> asio::awaitable<void> {
    auto c = co_await h2_connect(port_);
    auto st = co_await c.sender.send_request(get_request("/big.bin"), true);
    auto resp = co_await st->response.get();
    EXPECT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, 200);
    auto body = co_await read_body(resp->body);
    EXPECT_FALSE(body.error.has_value());
    EXPECT_EQ(body.bytes.size(), kBig);
    EXPECT_TRUE(body.bytes == pattern(0, kBig));
    auto trailers = co_await resp->body.trailers();
    EXPECT_EQ(find_header(*trailers, "x-origin"), "nghttpd");
  }());
}

// Two downloads, each beyond the connection window: while the second one's
// unread data holds part of that window, the first still completes, since
// its released bytes return to the connection window as well.
TEST_F(H2NghttpdTest, TwoConcurrentDownloadsShareTheConnectionWindow) {
  run_async([]() -> asio::awaitable<void> {
    auto c = co_await h2_connect(port_);
    auto a = co_await c.sender.send_request(get_request("/big.bin"), true);
    auto b = co_await c.sender.send_request(get_request("/big.bin"), true);
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    auto ra = co_await a->response.get();
    auto rb = co_await b->response.get();
    EXPECT_TRUE(ra && rb);
    if (!ra || !rb) co_return;
    // a's body is read to the end before b's is touched, while b's unread data still holds part of
    // the connection window.
    for (auto* r : {&*ra, &*rb}) {
      auto body = co_await read_body(r->body);
      EXPECT_FALSE(body.error.has_value());
      EXPECT_EQ(body.bytes.size(), kBig);
      EXPECT_TRUE(body.bytes == pattern(0, kBig));
    }
  }());
}

TEST_F(H2NghttpdTest, MissingFileIs404AndUploadIsEchoed) {
  run_async([]() -> asio::awaitable<void> {
    auto c = co_await h2_connect(port_);
    auto st = co_await c.sender.send_request(get_request("/missing"), true);
    auto resp = co_await st->response.get();
    EXPECT_EQ(resp->status, 404);
    (void)co_await read_body(resp->body);

    auto req = get_request("/upload");
    req.method = "POST";
    auto up = co_await c.sender.send_request(req, false);
    std::string sent = pattern(7, 300000);
    // 300000 bytes in 70000-byte pieces: four full pieces and a last one of 20000, which substr
    // clamps.
    for (std::size_t off = 0; off < sent.size(); off += 70000)
      EXPECT_TRUE(co_await up->send.send_data(to_bytes(std::string_view(sent).substr(off, 70000)), false));
    // An empty final write only sets end of stream, after which the peer echoes the upload.
    EXPECT_TRUE(co_await up->send.send_data({}, true));
    auto echoed = co_await up->response.get();
    EXPECT_EQ(echoed->status, 200);
    auto body = co_await read_body(echoed->body);
    EXPECT_TRUE(body.bytes == sent);
  }());
}

// Request bodies written a byte at a time, a frame and a byte at a time, and
// in one piece of several write batches reach the peer as the same bytes.
// DATA payload bypasses nghttp2's frame buffer, which sits on pages of its
// own: however much went out, only its first page (frame headers) is touched,
// and once the connection has nothing to send that page is given back.
TEST_F(H2NghttpdTest, UploadsOfEveryWriteSizeArriveWholeAndTouchOnlyTheFrameBuffersFirstPage) {
  struct Case {
    std::size_t write;
    std::size_t total;
  };
  // Single bytes; 16385 bytes, one more than a 16384-byte frame, so each write splits into a full
  // frame plus one byte; and one 300000-byte write. The byte-by-byte total is kept small because
  // each byte is its own send.
  static constexpr Case kCases[] = {{1, 3000}, {16385, 100000}, {300000, 300000}};
  run_async([]() -> asio::awaitable<void> {
    for (const Case& k : kCases) {
      SCOPED_TRACE(fmt::format("writes of {} bytes", k.write));
      auto c = co_await h2_connect(port_);
      auto up = co_await c.sender.send_request(post_request("/upload"), false);
      EXPECT_TRUE(up.has_value());
      // The offset differs per case, so each case sends different bytes.
      const std::string sent = pattern(k.write, k.total);
      for (std::size_t off = 0; off < sent.size(); off += k.write)
        EXPECT_TRUE(co_await up->send.send_data(to_bytes(std::string_view(sent).substr(off, k.write)), false));
      EXPECT_TRUE(co_await up->send.send_data({}, true));
      auto echoed = co_await up->response.get();
      EXPECT_TRUE(echoed.has_value());
      auto body = co_await read_body(echoed->body);
      EXPECT_FALSE(body.error.has_value());
      EXPECT_EQ(body.bytes.size(), sent.size());
      EXPECT_TRUE(body.bytes == sent);
      // h2_mapped_memory reports the frame buffer's mapped and resident size. At least 16384 bytes
      // must be mapped, but no more than one page may be resident, since only the frame headers
      // are written there.
      auto memory = co_await h2_mapped_memory(c.sender);
      EXPECT_GE(memory.mapped, 16384u);
      EXPECT_LE(memory.resident, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
      // The writer goes idle after its last window update.
      for (int i = 0; i < 500 && memory.resident > 0; ++i) {
        // Polls every 10 ms, up to 500 times (5 s), for that page to be given back. Each case uses
        // its own connection, so the measurements stay apart.
        co_await sleep_for(std::chrono::milliseconds(10));
        memory = co_await h2_mapped_memory(c.sender);
      }
      EXPECT_EQ(memory.resident, 0u);
    }
  }());
}

}  // namespace
}  // namespace quorb::transport
