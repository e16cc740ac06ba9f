#pragma once
// ProxyStream: the bidirectional asynchronous byte stream that every
// protocol and transport layer implements. Layers own the layer below as a
// std::unique_ptr<ProxyStream>. One read and one write may be in flight at
// the same time.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.h"
#include "base/io_error.h"

namespace quorb::net {

class ProxyStream {
 public:
  virtual ~ProxyStream() = default;

  // Reads at least one byte into buf; 0 means end of stream.
  virtual boost::asio::awaitable<IoResult<std::size_t>> read(MutableByteView buf) = 0;
  // Writes a prefix of data (at least one byte unless data is empty).
  //
  // The pending-write contract. A sealing layer takes a whole unit (a prefix
  // of data) at once and reports its size only when the unit's bytes are all
  // below. When such a write is cancelled after the unit was taken, the unit
  // stays pending: the next write must repeat the same bytes (data starting
  // with the unit's bytes), and it then completes the pending unit and
  // reports the unit's size, taking nothing new. A next write with other
  // bytes is refused with InvalidInput (pending_unit_mismatch()) instead of
  // reporting the old count for new bytes. flush() and shutdown() first
  // finish the pending unit and then forget it. PendingUnit keeps what a
  // layer needs for this.
  virtual boost::asio::awaitable<IoResult<std::size_t>> write(ByteView data) = 0;
  virtual boost::asio::awaitable<IoResult<void>> flush() = 0;
  // Ends the writing side.
  virtual boost::asio::awaitable<IoResult<void>> shutdown() = 0;
  // Writes a prefix of the concatenated buffers. By default the first
  // non-empty buffer alone.
  virtual boost::asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const ByteView> bufs);
  // Whether write_vectored gathers several buffers at once.
  virtual bool is_write_vectored() const { return false; }

  // Readiness, for readers that hold no buffer while the peer is quiet:
  // wait_readable completes once try_read would not report would-block
  // (bytes ready in this layer or below, end of stream, or an error; now and
  // then without, so a reader waits again on would-block), and
  // try_read reads what is ready without waiting: at least one byte, 0 at end
  // of stream, or an error of kind WouldBlock. A layer answers from its own
  // buffered bytes first, then asks the stream below. Neither may be in
  // flight together with read().
  virtual boost::asio::awaitable<IoResult<void>> wait_readable() = 0;
  virtual IoResult<std::size_t> try_read(MutableByteView buf) = 0;

  // Copy-free relaying, for a layer that keeps its bytes in a buffer of its
  // own. ready_in_place: the bytes ready now where they lie (one or two
  // views, valid until the next call on this stream), and consume_in_place
  // for the count used of them. room_in_place: room for up to want bytes in
  // the layer's write buffer (valid the same way), and commit_in_place for
  // the count written there. Empty views when the layer has no such path,
  // nothing is ready or there is no room: try_read and write tell why.
  virtual std::pair<ByteView, ByteView> ready_in_place() { return {}; }
  virtual void consume_in_place(std::size_t) {}
  virtual std::pair<MutableByteView, MutableByteView> room_in_place(std::size_t) { return {}; }
  virtual void commit_in_place(std::size_t) {}
  // Without waiting, for a layer over a socket: a gathering write of what
  // the socket takes now (WouldBlock when it takes nothing) and a scattering
  // read (as try_read). None when the layer has no such path; with no
  // buffers, 0 without touching the socket where it has.
  virtual std::optional<IoResult<std::size_t>> try_write_gather(std::span<const ByteView>) { return std::nullopt; }
  virtual std::optional<IoResult<std::size_t>> try_read_scatter(std::span<const MutableByteView>) {
    return std::nullopt;
  }
};

using ProxyStreamPtr = std::unique_ptr<ProxyStream>;

// The unit of a cancelled write, for a sealing layer: kept (a copy, only
// while a write is cancelled) so that the repeat can be checked.
class PendingUnit {
 public:
  // The write that took unit was cancelled before the unit was all below.
  void keep(ByteView unit) { bytes_.assign(unit.begin(), unit.end()); }
  bool pending() const { return !bytes_.empty(); }
  // Whether data repeats the pending unit.
  bool repeated_by(ByteView data) const;
  void clear() { Bytes().swap(bytes_); }

 private:
  Bytes bytes_;
};

// InvalidInput: "write repeated with other bytes than its pending unit".
IoError pending_unit_mismatch();

// Writes all of data; write-zero when the stream accepts nothing.
boost::asio::awaitable<IoResult<void>> write_all(ProxyStream& s, ByteView data);
// Whether a try_read error only means that nothing is ready yet.
inline bool would_block(const IoResult<std::size_t>& r) { return !r && r.error().kind() == IoErrorKind::WouldBlock; }
// Fills buf completely; unexpected-eof when the stream ends first.
boost::asio::awaitable<IoResult<void>> read_exact(ProxyStream& s, MutableByteView buf);

}  // namespace quorb::net
