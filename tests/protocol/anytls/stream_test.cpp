// AnyTlsStream over bare queues: what it puts into the writer queue.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "protocol/anytls/stream.h"
#include "support/async_test.h"

namespace quorb::protocol::anytls {
namespace {

namespace asio = boost::asio;
using test::run_async;

// Shares one bounded frame channel of kWriterQueueFrames slots between a sender and the session
// state, so every stream built here writes into a queue the test can drain and inspect.
struct Queues {
  std::shared_ptr<detail::FrameChannel> frames = std::make_shared<detail::FrameChannel>(detail::kWriterQueueFrames);
  std::shared_ptr<detail::FrameSender> sender = std::make_shared<detail::FrameSender>(frames);
  std::shared_ptr<detail::SessionState> state = std::make_shared<detail::SessionState>();
  // Points the session at the same channel the sender feeds, so session and streams use one writer
  // queue.
  Queues() { state->writer_queue = frames; }

  // Registers a fresh inbox under id before building the stream. Later, state->find(id) returns
  // the very inbox the stream reads from.
  std::unique_ptr<AnyTlsStream> stream(std::uint32_t id) {
    auto inbox = std::make_shared<detail::Inbox>();
    state->insert(id, inbox);
    return std::make_unique<AnyTlsStream>(sender, inbox, state, id);
  }
  // Pops every queued unit without waiting and feeds each to one reader. Each unit must hold at
  // least a header and decode to exactly one whole frame; a unit that does not is reported and
  // left out.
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

// Runs the stream's coroutine write to completion. The stream pointer and data are coroutine
// parameters, so they live in the coroutine frame for the whole await.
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
    // Exactly kWriterQueueFrames one-byte writes fill the queue, each as one Psh frame, leaving no
    // room for a Fin when the stream drops.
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
    // The second shutdown still succeeds but queues nothing. Dropping the closed stream adds no
    // second Fin either.
    ASSERT_TRUE(shutdown(*s));  // once closed, nothing more
  }
  frames = q.drain();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].command, static_cast<std::uint8_t>(AnyTlsCommand::Fin));
}

TEST(AnyTlsStream, WritesSplitAtOneFrameAndEmptyWritesSendAnEmptyPsh) {
  Queues q;
  auto s = q.stream(1);
  // A write takes at most 65535 bytes, one frame's payload. The caller must send the other 70000 -
  // 65535 = 4465 bytes in a second write.
  auto n = write(*s, Bytes(70000, 0x42));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 65535u);
  n = write(*s, Bytes(4465, 0x42));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4465u);
  // An empty write still queues a Psh frame with no payload and returns 0.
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
  // The session is closed before the stream has written anything.
  q.state->close("test reason");
  auto w = write(*s, Bytes{1, 2});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), IoErrorKind::BrokenPipe);
  EXPECT_EQ(w.error().to_string(), "anytls session already closed");
  // Marked closed by the refused write: further writes say so.
  w = write(*s, Bytes{1});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().to_string(), "anytls stream already closed");
  // Shutdown reports success on a closed session, both for the refused stream and for a stream
  // opened after the close.
  EXPECT_TRUE(shutdown(*s));
  auto other = q.stream(2);
  EXPECT_TRUE(shutdown(*other));
  s.reset();
  other.reset();
  // Dropping both streams queues no Fin, so the writer queue stays empty after the close.
  EXPECT_TRUE(q.drain().empty());
  // A stream opened after the close reads the session's end at once.
  auto late = q.stream(3);
  std::array<std::uint8_t, 4> buf{};
  // try_read does not wait: the ending is already set on the new inbox, so the error carries the
  // close reason at once.
  auto r = late->try_read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::ConnectionAborted);
  EXPECT_EQ(r.error().to_string(), "anytls session closed: test reason");
}


IoResult<std::size_t> read(AnyTlsStream& s, MutableByteView buf) {
  return run_async([](AnyTlsStream* st, MutableByteView b) -> asio::awaitable<IoResult<std::size_t>> {
    co_return co_await st->read(b);
  }(&s, buf));
}
std::string text(ByteView b) { return std::string(b.begin(), b.end()); }
// A void helper so ASSERT_EQ can stop the test if the inbox refuses the chunk.
void push(detail::Inbox& inbox, std::string_view data) {
  Bytes chunk(data.begin(), data.end());
  ASSERT_EQ(inbox.push(chunk), detail::Inbox::Push::Queued);
}

// Chunks that wait when the data ends are read first, across chunk
// boundaries; then the ending, again on every later read.
TEST(AnyTlsInbox, WaitingDataIsReadBeforeEachEnding) {
  struct Case {
    const char* name;
    // Applies one of three endings: a Fin on the inbox, a failure on the inbox, or a session-wide
    // close.
    void (*end)(Queues&, detail::Inbox&);
    const char* error;  // nullptr: end of stream
  };
  const Case cases[] = {
      {"fin", [](Queues&, detail::Inbox& i) { i.end(); }, nullptr},
      {"refused", [](Queues&, detail::Inbox& i) { i.fail(IoError(IoErrorKind::ConnectionAborted, "no route")); },
       "no route"},
      {"session closed", [](Queues& q, detail::Inbox&) { q.state->close("peer went away"); },
       "anytls session closed: peer went away"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Queues q;
    auto s = q.stream(3);
    auto inbox = q.state->find(3);
    ASSERT_TRUE(inbox);
    push(*inbox, "abc");
    push(*inbox, "defgh");
    c.end(q, *inbox);
    Bytes late{1};
    // Once any ending is set, a new push is dropped rather than queued.
    EXPECT_EQ(inbox->push(late), detail::Inbox::Push::Dropped) << "refused once the data has ended";
    std::array<std::uint8_t, 4> buf{};
    // A 4-byte read takes all of "abc" plus "d" from the next chunk, crossing the chunk boundary.
    auto r = read(*s, buf);
    ASSERT_TRUE(r);
    EXPECT_EQ(text(ByteView(buf).first(*r)), "abcd");
    // The rest of "defgh" is already held by the stream, so a non-waiting read returns "efgh".
    r = s->try_read(buf);  // the rest is taken already: no wait
    ASSERT_TRUE(r);
    EXPECT_EQ(text(ByteView(buf).first(*r)), "efgh");
    // Two more reads show the ending repeats: 0 bytes for a Fin, otherwise the same error each
    // time.
    for (int again = 0; again < 2; ++again) {
      r = read(*s, buf);
      if (!c.error) {
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, 0u);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), IoErrorKind::ConnectionAborted);
        EXPECT_EQ(r.error().to_string(), c.error);
      }
    }
  }
}

// A read parked on an empty inbox: cancelled, it says so and leaves no wait
// behind; the next read is woken by the producer's wake from another thread.
TEST(AnyTlsInbox, ParkedReadIsCancelledOrWoken) {
  Queues q;
  auto s = q.stream(1);
  auto inbox = q.state->find(1);
  auto ex = test::test_runtime().executor();
  std::array<std::uint8_t, 16> buf{};
  asio::cancellation_signal signal;
  // The read is bound to a cancellation slot, and its result arrives through a future.
  auto cancelled = asio::co_spawn(ex, s->read(buf), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  // The signal is re-posted every 5 ms until the read finishes, since a single emit could fire
  // before the read has parked. Posting runs each emit on the executor rather than on this thread.
  while (cancelled.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    asio::post(ex, [&signal] { signal.emit(asio::cancellation_type::terminal); });
  }
  auto r = cancelled.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::Interrupted);
  EXPECT_EQ(r.error().to_string(), "operation cancelled");

  // A fresh read must park again. The push and wake come from the test thread.
  auto woken = asio::co_spawn(ex, s->read(buf), asio::use_future);
  push(*inbox, "after");
  inbox->wake();
  r = woken.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(text(ByteView(buf).first(*r)), "after");
}

// A full inbox holds the producer until the stream takes the chunks, or
// until the stream goes; then its data is dropped.
TEST(AnyTlsInbox, FullInboxHoldsTheProducerUntilReadOrGone) {
  Queues q;
  auto s = q.stream(1);
  auto inbox = q.state->find(1);
  auto fill = [&] {
    // kStreamQueueChunks pushes of one byte fill the inbox, so the next push returns Full. The
    // refused chunk is not moved from, so the producer can retry it.
    for (std::size_t i = 0; i < detail::kStreamQueueChunks; ++i) push(*inbox, "x");
    Bytes more{1};
    EXPECT_EQ(inbox->push(more), detail::Inbox::Push::Full);
    EXPECT_EQ(more.size(), 1u) << "a refused chunk stays with the producer";
  };
  auto ex = test::test_runtime().executor();
  fill();
  // The producer waits for room. The read below must complete this wait.
  auto room = asio::co_spawn(ex, inbox->wait_room(), asio::use_future);
  std::array<std::uint8_t, 64> buf{};
  auto r = read(*s, buf);
  ASSERT_TRUE(r);
  // Each chunk is one byte and the buffer is 64, so one read returns every waiting chunk.
  EXPECT_EQ(*r, detail::kStreamQueueChunks);  // every waiting chunk in one read
  EXPECT_TRUE(room.get());

  fill();
  room = asio::co_spawn(ex, inbox->wait_room(), asio::use_future);
  // Dropping the stream also releases the waiting producer. Later pushes are dropped and the id
  // leaves the session table.
  s.reset();
  EXPECT_TRUE(room.get());
  Bytes late{1};
  EXPECT_EQ(inbox->push(late), detail::Inbox::Push::Dropped);
  EXPECT_FALSE(q.state->find(1)) << "a dropped stream leaves the session's table";
}

// A read parked when its runtime goes is dropped with it, not leaked.
TEST(AnyTlsInbox, ParkedReadGoesWithItsRuntime) {
  Queues q;
  auto s = q.stream(1);
  {
    std::array<std::uint8_t, 8> buf{};
    std::promise<void> parked;
    NamedRuntime rt("anytls-inbox-t", 1);
    asio::co_spawn(rt.executor(),
                   [](AnyTlsStream* st, MutableByteView b, std::promise<void>* p) -> asio::awaitable<void> {
                     // The promise is set before the read is awaited. The wait below therefore
                     // shows only that the coroutine has started on the runtime's single thread.
                     p->set_value();
                     (void)co_await st->read(b);
                   }(s.get(), buf, &parked),
                   asio::detached);
    parked.get_future().wait();
  }
  auto inbox = q.state->find(1);
  // The stream stays usable afterwards: a push and wake from this thread feed a new read that
  // returns the 1 byte.
  push(*inbox, "z");
  inbox->wake();
  std::array<std::uint8_t, 8> buf{};
  auto r = read(*s, buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
}

}  // namespace
}  // namespace quorb::protocol::anytls
