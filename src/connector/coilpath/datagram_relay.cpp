/*
 * Relays each UDP datagram as one HTTP/2 POST on a carrier cached in the relay.
 * coilpath_relay_datagram takes carrier_lock to reuse or dial the carrier, then runs exchange
 * outside the lock, so several datagrams can share one carrier at once. exchange builds a body of
 * client hello, open-stream and datagram frames with request_body and sends it with post. It then
 * checks the reply's status, any GoAway and the leading server hello before decoding the answer
 * datagrams. Each failure carries both the carrier error and a UdpExchangeError kind, and
 * retryable failures drop the cached carrier.
 */
#include "connector/coilpath/datagram_relay.h"

#include <atomic>

#include <fmt/format.h>

#include "protocol/coilpath/frame.h"
#include "protocol/coilpath/messages.h"

namespace quorb::connector::coilpath {
namespace {

using pc::CoilPathError;
using pc::CoilPathErrorCode;
using pc::CoilPathFrameType;
using pc::CoilPathIngressError;

// Process-wide packet counter. fetch_add returns the old value, so the first datagram gets id 1.
std::atomic<std::uint64_t> g_packet_id{1};

template <class T>
pc::IngressResult<T> protocol_error(CoilPathError e) {
  return fail(CoilPathIngressError::protocol(e));
}

template <class T>
pc::IngressResult<T> http2_error(const transport::H2Error& e) {
  return fail(CoilPathIngressError::http2(e.to_string()));
}

std::unexpected<net::UdpExchangeError> failure(net::UdpExchangeError::Kind kind, std::string text) {
  return std::unexpected(net::UdpExchangeError(kind, std::move(text)));
}

// {:g} prints the shortest form, for example a 10-second limit as 10 and 2.5 seconds as 2.5.
std::string seconds_text(std::chrono::steady_clock::duration d) {
  return fmt::format("{:g}", std::chrono::duration<double>(d).count());
}

// The three request frames, joined.
pc::IngressResult<Bytes> request_body(const CoilPathLocalProxySettings& settings, Bytes target_meta,
                                      std::uint64_t packet_id, const Bytes& payload) {
  // The hello, the open-stream and the datagram frames are numbered 1, 2 and 3, and the
  // open-stream and datagram frames both use flow 1.
  const auto hello = pc::encode_client_hello_frame(
      pc::ClientHello::from_identity(coilpath_local_proxy_identity(settings)), 1);
  if (!hello) return protocol_error<Bytes>(hello.error());
  const auto open = pc::encode_open_stream_frame({1, pc::StreamKind::UdpDatagram, std::move(target_meta)}, 2);
  if (!open) return protocol_error<Bytes>(open.error());
  // The size is checked before the datagram frame is built, so an oversized payload reports
  // FrameTooLarge, which kind_of maps to ErrorKind::FrameTooLarge.
  if (payload.size() > pc::COILPATH_MAX_DATAGRAM_PAYLOAD) {
    return protocol_error<Bytes>({"datagram payload too large", CoilPathErrorCode::FrameTooLarge});
  }
  const auto datagram =
      pc::CoilPathFrame::make(CoilPathFrameType::Datagram, 1, 3, pc::datagram_json(1, packet_id, payload));
  if (!datagram) return protocol_error<Bytes>(datagram.error());
  Bytes body;
  // Each frame is encoded under the general payload limit and appended in order: hello,
  // open-stream, datagram.
  for (const auto* f : {&*hello, &*open, &*datagram}) {
    auto enc = pc::coilpath_encode_frame(*f, pc::COILPATH_MAX_PAYLOAD_LEN);
    if (!enc) return protocol_error<Bytes>(enc.error());
    put_bytes(body, **enc);
  }
  return body;
}

struct Reply {
  std::uint16_t status = 0;
  Bytes body;
};

boost::asio::awaitable<pc::IngressResult<Reply>> post(CarrierPtr carrier, Bytes body) {
  auto request = coilpath_carrier_request(*carrier);
  if (!request) co_return fail(std::move(request.error()));
  // The request is opened without ending the stream, so the whole body can follow as one DATA send
  // that ends it.
  auto stream = co_await carrier->sender.send_request(std::move(*request), false);
  if (!stream) co_return http2_error<Reply>(stream.error());
  auto sent = co_await stream->send.send_data(std::move(body), true);
  if (!sent) co_return http2_error<Reply>(sent.error());
  auto response = co_await stream->response.get();
  if (!response) co_return http2_error<Reply>(response.error());
  Reply out{response->status, {}};
  for (;;) {
    auto chunk = co_await response->body.data();
    if (!chunk) {
      // With a non-200 status, a body read error only stops the loop, because the status is what
      // the caller reports.
      if (out.status != 200) break;  // the status is reported either way
      co_return http2_error<Reply>(chunk.error());
    }
    if (!*chunk) break;
    // Each chunk's size is released so the flow-control window reopens and the node can keep
    // sending. Bodies of non-200 replies are read and released but dropped.
    response->body.release_capacity((*chunk)->size());
    if (out.status == 200) put_bytes(out.body, **chunk);
  }
  co_return out;
}

using ErrorKind = net::UdpExchangeError::Kind;

// A failed exchange: the carrier's error and what it means for the datagram.
struct ExchangeFailure {
  CoilPathIngressError error;
  ErrorKind kind;
};

// For example, a protocol error with FrameTooLarge becomes ErrorKind::FrameTooLarge and other
// protocol errors become Malformed. A non-200 status becomes Refused, HTTP/2 and TLS errors become
// Io, and anything else becomes Failed.
ErrorKind kind_of(const CoilPathIngressError& e) {
  switch (e.kind()) {
    case CoilPathIngressError::Kind::Protocol:
      return e.protocol_error().code == CoilPathErrorCode::FrameTooLarge ? ErrorKind::FrameTooLarge : ErrorKind::Malformed;
    case CoilPathIngressError::Kind::HttpStatus: return ErrorKind::Refused;
    case CoilPathIngressError::Kind::Http2:
    case CoilPathIngressError::Kind::Tls: return ErrorKind::Io;
    default: return ErrorKind::Failed;
  }
}

std::unexpected<ExchangeFailure> exchange_failure(CoilPathIngressError e) {
  const ErrorKind kind = kind_of(e);
  return std::unexpected(ExchangeFailure{std::move(e), kind});
}

boost::asio::awaitable<Result<std::vector<pc::Datagram>, ExchangeFailure>> exchange(
    CarrierPtr carrier, std::shared_ptr<CoilPathDatagramRelay> relay, Bytes target_meta, std::uint64_t packet_id,
    Bytes payload) {
  auto body = request_body(relay->settings, std::move(target_meta), packet_id, payload);
  if (!body) co_return exchange_failure(body.error());
  auto reply = co_await post(carrier, std::move(*body));
  if (!reply) co_return exchange_failure(reply.error());
  if (reply->status != 200) co_return exchange_failure(CoilPathIngressError::http_status(reply->status));
  auto frames = pc::coilpath_split_frames(reply->body, pc::COILPATH_MAX_PAYLOAD_LEN);
  if (!frames) co_return exchange_failure(CoilPathIngressError::protocol(frames.error()));
  // Only the first GoAway is inspected. An Ok GoAway ends the scan and the reply is still
  // processed; any other code fails as FrameTooLarge or Refused.
  for (const auto& f : *frames) {
    if (f.frame_type != CoilPathFrameType::GoAway) continue;
    auto goaway = pc::decode_goaway_frame(f);
    if (!goaway) co_return exchange_failure(CoilPathIngressError::protocol(goaway.error()));
    if (goaway->error_code != CoilPathErrorCode::Ok) {
      const ErrorKind kind =
          goaway->error_code == CoilPathErrorCode::FrameTooLarge ? ErrorKind::FrameTooLarge : ErrorKind::Refused;
      co_return std::unexpected(ExchangeFailure{
          CoilPathIngressError::bridge(fmt::format("server goaway: {}", pc::error_code_label(goaway->error_code))),
          kind});
    }
    break;
  }
  // An empty reply, including a 200 with no body, fails as a missing server hello.
  if (frames->empty()) {
    co_return exchange_failure(
        CoilPathIngressError::protocol({"missing server hello frame", CoilPathErrorCode::MalformedFrame}));
  }
  // The server hello must be the first frame and must pass validation before any datagram is
  // decoded.
  auto hello = pc::decode_server_hello_frame(frames->front());
  if (!hello) co_return exchange_failure(CoilPathIngressError::protocol(hello.error()));
  if (auto valid = pc::validate_server_hello(*hello); !valid)
    co_return exchange_failure(CoilPathIngressError::protocol(valid.error()));
  // All frames are passed on, and decode_datagram_frames decides which of them become datagrams.
  auto datagrams = pc::decode_datagram_frames(std::move(*frames));
  if (!datagrams) co_return exchange_failure(CoilPathIngressError::protocol(datagrams.error()));
  co_return std::move(*datagrams);
}

}  // namespace

boost::asio::awaitable<net::UdpExchangeResult> coilpath_relay_datagram(
    std::shared_ptr<CoilPathDatagramRelay> relay, std::string host, std::uint16_t port, Bytes payload) {
  Bytes target_meta = coilpath_target_meta(relay->settings.target_meta, host, port);
  // Each call takes its own id, even when it later fails before sending.
  const std::uint64_t packet_id = g_packet_id.fetch_add(1);

  CarrierPtr carrier;
  {
    // The lock is held through the dial, so concurrent callers wait for one dial and then share
    // its carrier instead of dialling their own.
    auto guard = co_await relay->carrier_lock.lock();
    if (!guard) co_return failure(ErrorKind::Cancelled, "relay CoilPath datagram: cancelled");
    // A carrier whose connection can no longer open streams is not reused.
    if (relay->carrier && !relay->carrier->sender.can_open_streams()) relay->carrier.reset();
    if (!relay->carrier) {
      auto config = build_coilpath_ingress_client_config(relay->settings, relay->settings.ca_cert_path);
      if (!config) co_return failure(ErrorKind::Failed, fmt::format("create CoilPath H2/TLS client: {}", config.error().to_string()));
      auto dialled = co_await coilpath_connect_with_timeout(relay->dial, *config, relay->settings.server_host,
                                                            relay->settings.server_port, relay->connect_limit);
      // No value means the time limit passed, while a value holding an error means the dial
      // failed.
      if (!dialled) {
        co_return failure(ErrorKind::TimedOut, fmt::format("connect CoilPath datagram carrier timed out after {}s",
                                                           seconds_text(relay->connect_limit)));
      }
      if (!*dialled) co_return failure(ErrorKind::Unreachable, fmt::format("connect CoilPath datagram carrier: {}", dialled->error()));
      relay->carrier = std::move(**dialled);
    }
    // The local copy keeps the carrier alive for this exchange even if another caller resets the
    // cached pointer.
    carrier = relay->carrier;
  }

  auto datagrams = co_await exchange(carrier, relay, std::move(target_meta), packet_id, std::move(payload));
  if (!datagrams) {
    // Only retryable errors drop the carrier. The cached pointer is reset only if it still holds
    // this carrier, since another caller may already have replaced it, while this carrier's task
    // is stopped either way.
    if (datagrams.error().error.is_retryable()) {
      auto guard = co_await relay->carrier_lock.lock();
      if (relay->carrier == carrier) relay->carrier.reset();
      carrier->task.stop();
    }
    co_return failure(datagrams.error().kind,
                      fmt::format("relay CoilPath datagram: {}", datagrams.error().error.to_string()));
  }
  // Only the first answer datagram's payload is returned, and a reply with no datagrams is
  // Malformed.
  if (datagrams->empty()) co_return failure(ErrorKind::Malformed, "CoilPath datagram response was empty");
  co_return std::move(datagrams->front().payload);
}

}  // namespace quorb::connector::coilpath
