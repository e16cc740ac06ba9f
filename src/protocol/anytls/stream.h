#pragma once
// AnyTlsStream: one stream of an AnyTLS session as a ProxyStream. It meets
// the session only through the writer queue, its inbox and the shared
// session state, so it may run on any runtime.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "net/proxy_stream.h"
#include "protocol/anytls/session.h"

namespace quorb::protocol::anytls {

class AnyTlsStream final : public net::ProxyStream {
 public:
  AnyTlsStream(std::shared_ptr<detail::FrameSender> sender, std::shared_ptr<detail::Inbox> inbox,
               std::shared_ptr<detail::SessionState> session, std::uint32_t stream_id);
  // Queues a Fin without waiting unless the write side is finished already.
  ~AnyTlsStream() override;

  // Buffered bytes first; then end of stream after Fin or an empty Psh; once
  // the session has closed, connection-aborted "anytls session closed: {}".
  boost::asio::awaitable<IoResult<std::size_t>> read(MutableByteView buf) override;
  // One Psh of at most 65535 bytes per call.
  boost::asio::awaitable<IoResult<std::size_t>> write(ByteView data) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  // Sends Fin; reading goes on.
  boost::asio::awaitable<IoResult<void>> shutdown() override;
  boost::asio::awaitable<IoResult<void>> wait_readable() override;
  IoResult<std::size_t> try_read(MutableByteView buf) override;

  std::uint32_t stream_id() const { return stream_id_; }

 private:
  // Takes what the inbox holds once the chunks taken before are read out:
  // false when it holds nothing yet.
  bool refill();
  std::size_t copy_out(MutableByteView buf);
  std::optional<IoResult<std::size_t>> buffered_result(MutableByteView buf);

  std::shared_ptr<detail::FrameSender> sender_;
  std::shared_ptr<detail::Inbox> inbox_;
  std::shared_ptr<detail::SessionState> session_;
  std::vector<Bytes> chunks_;  // taken from the inbox, read in order
  std::size_t chunk_index_ = 0;
  std::size_t chunk_pos_ = 0;
  std::optional<IoError> read_error_;
  std::uint32_t stream_id_;
  detail::InboxEnd end_ = detail::InboxEnd::None;
  bool closed_ = false;
  bool shutdown_started_ = false;
};

}  // namespace quorb::protocol::anytls
