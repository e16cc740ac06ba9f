// AnyTlsStream over bare queues: what it puts into the writer queue.
#include <gtest/gtest.h>

#include <memory>

#include "protocol/anytls/stream.h"
#include "support/async_test.h"

namespace quorb::protocol::anytls {
namespace {

namespace asio = boost::asio;
using test::run_async;

struct Queues {
  std::shared_ptr<detail::FrameChannel> frames = std::make_shared<detail::FrameChannel>(detail::kWriterQueueFrames);
  std::shared_ptr<detail::FrameSender> sender = std::make_shared<detail::FrameSender>(frames);
  std::shared_ptr<detail::SessionState> state = std::make_shared<detail::SessionState>();
  Queues() { state->writer_queue = frames; }

  std::unique_ptr<AnyTlsStream> stream(std::uint32_t id) {
    auto data = std::make_shared<detail::DataChannel>(detail::kStreamQueueChunks);
    state->insert(id, data);
    return std::make_unique<AnyTlsStream>(sender, data, state, id);
  }
  std::vector<AnyTlsFrame> drain() {
    std::vector<AnyTlsFrame> out;
    FrameReader reader;
    while (auto wire = frames->try_receive()) {
      EXPECT_GE(wire->size(), kFrameHeaderSize);
      reader.feed(*wire);
      auto f = reader.next();
      EXPECT_TRUE(f && *f) << "one whole frame per queued unit";
      if (f && *f) out.push_back(std::move(**f));
    }
    return out;
  }
};

IoResult<std::size_t> write(AnyTlsStream& s, Bytes data) {
  return run_async([](AnyTlsStream* st, Bytes d) -> asio::awaitable<IoResult<std::size_t>> {
    co_return co_await st->write(d);
  }(&s, std::move(data)));
}
IoResult<void> shutdown(AnyTlsStream& s) {
  return run_async([](AnyTlsStream* st) -> asio::awaitable<IoResult<void>> { co_return co_await st->shutdown(); }(&s));
}

TEST(AnyTlsStream, DropSendsFinOnlyWhenThereIsRoomAndTheWriteSideIsOpen) {
  Queues q;
  {
    auto s = q.stream(5);
    for (std::size_t i = 0; i < detail::kWriterQueueFrames; ++i) ASSERT_TRUE(write(*s, Bytes{1}));
  }  // dropped with a full queue: no Fin
  auto frames = q.drain();
  ASSERT_EQ(frames.size(), detail::kWriterQueueFrames);
  for (const auto& f : frames) EXPECT_EQ(f.command, static_cast<std::uint8_t>(AnyTlsCommand::Psh));

  { auto s = q.stream(6); }
  frames = q.drain();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(hex_encode(encode_frame(frames[0])), "03000000060000");

  {
    auto s = q.stream(7);
    ASSERT_TRUE(shutdown(*s));
    ASSERT_TRUE(shutdown(*s));  // once closed, nothing more
  }
  frames = q.drain();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].command, static_cast<std::uint8_t>(AnyTlsCommand::Fin));
}

TEST(AnyTlsStream, WritesSplitAtOneFrameAndEmptyWritesSendAnEmptyPsh) {
  Queues q;
  auto s = q.stream(1);
  auto n = write(*s, Bytes(70000, 0x42));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 65535u);
  n = write(*s, Bytes(4465, 0x42));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4465u);
  n = write(*s, Bytes{});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  auto frames = q.drain();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].payload.size(), 65535u);
  EXPECT_EQ(frames[1].payload.size(), 4465u);
  EXPECT_TRUE(frames[2].payload.empty());
}

TEST(AnyTlsStream, ClosedSessionRefusesWritesAndShutdownSendsNothing) {
  Queues q;
  auto s = q.stream(1);
  q.state->close("test reason");
  auto w = write(*s, Bytes{1, 2});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), IoErrorKind::BrokenPipe);
  EXPECT_EQ(w.error().to_string(), "anytls session already closed");
  // Marked closed by the refused write: further writes say so.
  w = write(*s, Bytes{1});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().to_string(), "anytls stream already closed");
  EXPECT_TRUE(shutdown(*s));
  auto other = q.stream(2);
  EXPECT_TRUE(shutdown(*other));
  s.reset();
  other.reset();
  EXPECT_TRUE(q.drain().empty());
  // A stream opened after the close reads the session's end at once.
  auto late = q.stream(3);
  std::array<std::uint8_t, 4> buf{};
  auto r = late->try_read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::ConnectionAborted);
  EXPECT_EQ(r.error().to_string(), "anytls session closed: test reason");
}

}  // namespace
}  // namespace quorb::protocol::anytls
