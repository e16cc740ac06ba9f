/*
 * Turns CoilPath messages into JSON and back. Most messages go through typed record descriptions
 * that require every listed member and refuse unknown keys. GoAway's enumerations travel by name
 * through NamedEnumCodec, because their numbers are not positions. StreamData and Datagram are
 * written by a direct writer. They are read first by a strict parser of exactly that compact form,
 * which falls back to the typed reader for any other spelling. Frame helpers wrap the JSON in
 * frames, check frame types on decode and validate a server hello's fields.
 */
#include "protocol/coilpath/messages.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

#include "json/record.h"
#include "protocol/coilpath/detail/json_support.h"
#include "protocol/coilpath/messages_testing.h"

namespace quorb::protocol::coilpath {

// ---- typed records (read with unknown keys refused) ----

constexpr auto describe(json::Tag<ProtocolVersion>) {
  return json::record<ProtocolVersion>("ProtocolVersion", json::required("current", &ProtocolVersion::current),
                                       json::required("min", &ProtocolVersion::min))
      .deny_unknown_fields();
}

constexpr auto describe(json::Tag<ClientHello>) {
  return json::record<ClientHello>(
             "ClientHello", json::required("version", &ClientHello::version),
             json::required("auth_id", &ClientHello::auth_id), json::required("client_nonce", &ClientHello::client_nonce),
             json::required("timestamp_ms", &ClientHello::timestamp_ms),
             json::required("device_id_hash", &ClientHello::device_id_hash),
             json::required("profile_digest", &ClientHello::profile_digest),
             json::required("capabilities", &ClientHello::capabilities))
      .deny_unknown_fields();
}

constexpr auto describe(json::Tag<ServerHello>) {
  // resume_token is the only member that may be missing; all others must be present.
  return json::record<ServerHello>(
             "ServerHello", json::required("session_id", &ServerHello::session_id),
             json::required("epoch", &ServerHello::epoch), json::required("server_nonce", &ServerHello::server_nonce),
             json::required("initial_connection_window", &ServerHello::initial_connection_window),
             json::required("initial_stream_window", &ServerHello::initial_stream_window),
             json::optional("resume_token", &ServerHello::resume_token).omit_if_empty())
      .deny_unknown_fields();
}

constexpr auto describe(json::Tag<StreamKind>) {
  // Read and written by these names, in declaration order.
  return json::enumeration<StreamKind>("StreamKind", "TcpStream", "UdpDatagram", "Dns", "Control");
}

constexpr auto describe(json::Tag<OpenStreamMeta>) {
  return json::record<OpenStreamMeta>("OpenStreamMeta", json::required("flow_id", &OpenStreamMeta::flow_id),
                                      json::required("kind", &OpenStreamMeta::kind),
                                      json::required("encrypted_target_meta", &OpenStreamMeta::encrypted_target_meta))
      .deny_unknown_fields();
}

namespace {
// Wrapper that puts the metadata under a "meta" key, so open_stream_json writes {"meta":{...}}.
struct OpenStream {
  OpenStreamMeta meta;
};
constexpr auto describe(json::Tag<OpenStream>) {
  return json::record<OpenStream>("OpenStream", json::required("meta", &OpenStream::meta)).deny_unknown_fields();
}
}  // namespace

constexpr auto describe(json::Tag<StreamData>) {
  return json::record<StreamData>("StreamData", json::required("flow_id", &StreamData::flow_id),
                                  json::required("seq", &StreamData::seq),
                                  json::required("payload", &StreamData::payload))
      .deny_unknown_fields();
}

constexpr auto describe(json::Tag<CloseStream>) {
  return json::record<CloseStream>("CloseStream", json::required("flow_id", &CloseStream::flow_id),
                                   json::required("code", &CloseStream::code))
      .deny_unknown_fields();
}

constexpr auto describe(json::Tag<Datagram>) {
  return json::record<Datagram>("Datagram", json::required("flow_id", &Datagram::flow_id),
                                json::required("packet_id", &Datagram::packet_id),
                                json::required("payload", &Datagram::payload))
      .deny_unknown_fields();
}

namespace {

// Paired with kReasonValues by index, so both arrays must keep the same order; GoAwayReason starts
// at 1, so a position-based codec would not fit.
constexpr std::array<std::string_view, 5> kReasonNames = {"Reload", "Maintenance", "Overloaded", "VersionDeprecated",
                                                          "ProtocolError"};
constexpr std::array<GoAwayReason, 5> kReasonValues = {GoAwayReason::Reload, GoAwayReason::Maintenance,
                                                       GoAwayReason::Overloaded, GoAwayReason::VersionDeprecated,
                                                       GoAwayReason::ProtocolError};
// Paired by index with kCodeValues, which copies kAllErrorCodes; reordering either array swaps
// names. The codes are sparse numbers, hence the name-based codec.
constexpr std::array<std::string_view, 12> kCodeNames = {
    "Ok",           "MalformedFrame", "FrameTooLarge",       "UnsupportedFrame", "VersionMismatch", "AuthFailed",
    "ReplayRejected", "ProfileMismatch", "QuotaExceeded", "FlowControlViolation", "SessionClosed", "Internal"};
constexpr std::array<CoilPathErrorCode, 12> kCodeValues = std::to_array(kAllErrorCodes);

using ReasonCodec = NamedEnumCodec<GoAwayReason, kReasonNames, kReasonValues>;
using ErrorCodeCodec = NamedEnumCodec<CoilPathErrorCode, kCodeNames, kCodeValues>;

}  // namespace

constexpr auto describe(json::Tag<GoAway>) {
  // reason and error_code travel as names such as "Maintenance" and "MalformedFrame", not as
  // numbers.
  return json::record<GoAway>("GoAway", json::required("reason", &GoAway::reason).as<ReasonCodec>(),
                              json::required("error_code", &GoAway::error_code).as<ErrorCodeCodec>(),
                              json::required("drain_timeout_ms", &GoAway::drain_timeout_ms))
      .deny_unknown_fields();
}

namespace {

template <class T>
Bytes write_json(const T& msg) {
  const std::string text = json::to_text(msg);
  return Bytes(text.begin(), text.end());
}

template <class T>
std::optional<T> read_json(ByteView bytes) {
  // Any parse failure, including an unknown key, becomes nullopt, and the error detail is dropped.
  auto v = json::from_text<T>(as_chars(bytes));
  if (!v) return std::nullopt;
  return std::move(*v);
}

// ---- the direct StreamData/Datagram path ----

// Decimal texts of 0..255.
struct ByteDigits {
  // Each entry holds up to three digit characters, and in [3] how many of them are valid; 42 is
  // {'4','2',0,2}.
  std::array<std::array<char, 4>, 256> text{};  // digits then length in [3]
  constexpr ByteDigits() {
    for (int i = 0; i < 256; ++i) {
      auto& t = text[static_cast<std::size_t>(i)];
      if (i >= 100) {
        t = {static_cast<char>('0' + i / 100), static_cast<char>('0' + i / 10 % 10), static_cast<char>('0' + i % 10), 3};
      } else if (i >= 10) {
        t = {static_cast<char>('0' + i / 10), static_cast<char>('0' + i % 10), 0, 2};
      } else {
        t = {static_cast<char>('0' + i), 0, 0, 1};
      }
    }
  }
};
// Built at compile time, so put_byte_array does no division per byte.
constexpr ByteDigits kDigits;

void put_text(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

void put_number(Bytes& out, std::uint64_t v) {
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.insert(out.end(), buf, r.ptr);
}

void put_byte_array(Bytes& out, ByteView bytes) {
  const std::size_t start = out.size();
  // Sized for the worst case of three digits plus a comma per byte and two brackets; the buffer is
  // trimmed to what was written afterwards.
  out.resize(start + 2 + 4 * bytes.size());
  std::uint8_t* p = out.data() + start;
  *p++ = '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) *p++ = ',';
    const auto& t = kDigits.text[bytes[i]];
    // All three slots are copied even for shorter numbers; the extra characters are overwritten by
    // the next write or cut by the final resize. {7,200} writes "[7,200]", 7 of the 10 bytes set
    // aside.
    p[0] = static_cast<std::uint8_t>(t[0]);
    p[1] = static_cast<std::uint8_t>(t[1]);
    p[2] = static_cast<std::uint8_t>(t[2]);
    p += t[3];
  }
  *p++ = ']';
  out.resize(static_cast<std::size_t>(p - out.data()));
}

// Three members "a":u64,"b":u64,"payload":[...] in the compact form only;
// anything else is left to the typed-record reader.
class Compact {
 public:
  explicit Compact(ByteView in) : p_(in.data()), end_(in.data() + in.size()) {}

  // Matches s exactly at the cursor and advances only on a match.
  bool lit(std::string_view s) {
    if (static_cast<std::size_t>(end_ - p_) < s.size() || !std::equal(s.begin(), s.end(), p_)) return false;
    p_ += s.size();
    return true;
  }
  bool number(std::uint64_t& v) {
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    // Refuses a leading zero such as "01", as JSON does; a lone "0" passes.
    if (*p_ == '0' && p_ + 1 != end_ && p_[1] >= '0' && p_[1] <= '9') return false;
    const auto r = std::from_chars(reinterpret_cast<const char*>(p_), reinterpret_cast<const char*>(end_), v);
    // from_chars fails on a value above 2^64-1, and that also sends the input to the typed reader.
    if (r.ec != std::errc()) return false;
    p_ = reinterpret_cast<const std::uint8_t*>(r.ptr);
    return true;
  }
  bool bytes(Bytes& out) {
    if (!lit("[")) return false;
    // Each element takes at least two characters (a digit and a separator), so half the remaining
    // input bounds the count.
    out.reserve(static_cast<std::size_t>(end_ - p_) / 2);
    if (lit("]")) return true;
    for (;;) {
      unsigned v = 0;
      int n = 0;
      // Reads up to four digits, so that a fourth digit marks the number as too long here rather
      // than at the separator test.
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9' && n < 4) {
        v = v * 10 + static_cast<unsigned>(*p_++ - '0');
        ++n;
      }
      // Rejects no digits, more than three digits, values above 255 and leading zeros. p_[-n] is
      // the first digit read, so "07" fails while "0" passes.
      if (n == 0 || n > 3 || v > 255 || (n > 1 && p_[-n] == '0')) return false;
      out.push_back(static_cast<std::uint8_t>(v));
      if (lit("]")) return true;
      if (!lit(",")) return false;
    }
  }
  bool at_end() const { return p_ == end_; }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

struct Triple {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  Bytes payload;
};

// Accepts only the exact form {"<a>":N,"<b>":N,"payload":[...]} with no whitespace and nothing
// after the brace, such as {"flow_id":1,"seq":2,"payload":[9]}. A failure here is not an error:
// callers fall back to the typed reader.
std::optional<Triple> parse_compact_triple(ByteView in, std::string_view a_key, std::string_view b_key) {
  Compact c(in);
  Triple t;
  if (c.lit("{\"") && c.lit(a_key) && c.lit("\":") && c.number(t.a) && c.lit(",\"") && c.lit(b_key) &&
      c.lit("\":") && c.number(t.b) && c.lit(",\"payload\":") && c.bytes(t.payload) && c.lit("}") && c.at_end()) {
    return t;
  }
  return std::nullopt;
}

Bytes triple_json(std::string_view a_key, std::uint64_t a, std::string_view b_key, std::uint64_t b, ByteView payload) {
  Bytes out;
  // An estimate: the fixed keys, two numbers of up to 20 digits each, and four characters per
  // payload byte.
  out.reserve(48 + 4 * payload.size());
  put_text(out, "{\"");
  put_text(out, a_key);
  put_text(out, "\":");
  put_number(out, a);
  put_text(out, ",\"");
  put_text(out, b_key);
  put_text(out, "\":");
  put_number(out, b);
  put_text(out, ",\"payload\":");
  put_byte_array(out, payload);
  out.push_back('}');
  return out;
}

}  // namespace

// version keeps its defaults, current 1 and min 1.
ClientHello ClientHello::from_identity(const CoilPathSessionIdentity& id) {
  ClientHello h;
  h.auth_id = id.auth_id;
  h.client_nonce = id.client_nonce;
  h.timestamp_ms = id.timestamp_ms;
  h.device_id_hash = id.device_id_hash;
  h.profile_digest = id.profile_digest;
  h.capabilities = id.capabilities;
  return h;
}

Bytes client_hello_json(const ClientHello& hello) { return write_json(hello); }
Bytes open_stream_json(const OpenStreamMeta& meta) { return write_json(OpenStream{meta}); }
Bytes close_stream_json(const CloseStream& msg) { return write_json(msg); }
Bytes server_hello_json(const ServerHello& hello) { return write_json(hello); }
Bytes goaway_json(const GoAway& msg) { return write_json(msg); }

Bytes stream_data_json(std::uint64_t flow_id, std::uint64_t seq, ByteView payload) {
  // Keys go out in the order flow_id, seq, payload, which is the order parse_compact_triple
  // expects.
  return triple_json("flow_id", flow_id, "seq", seq, payload);
}

Bytes datagram_json(std::uint64_t flow_id, std::uint64_t packet_id, ByteView payload) {
  return triple_json("flow_id", flow_id, "packet_id", packet_id, payload);
}

std::optional<StreamData> parse_stream_data(ByteView json) {
  // The compact parse covers what stream_data_json writes; whitespace, another key order or any
  // other spelling goes to the typed reader.
  if (auto t = parse_compact_triple(json, "flow_id", "seq")) return StreamData{t->a, t->b, std::move(t->payload)};
  return read_json<StreamData>(json);
}

std::optional<Datagram> parse_datagram(ByteView json) {
  if (auto t = parse_compact_triple(json, "flow_id", "packet_id")) return Datagram{t->a, t->b, std::move(t->payload)};
  return read_json<Datagram>(json);
}

Bytes stream_data_json_generic(const StreamData& msg) { return write_json(msg); }
std::optional<StreamData> parse_stream_data_generic(ByteView json) { return read_json<StreamData>(json); }
std::optional<CloseStream> parse_close_stream(ByteView json) { return read_json<CloseStream>(json); }
std::optional<ServerHello> parse_server_hello(ByteView json) { return read_json<ServerHello>(json); }
std::optional<GoAway> parse_goaway(ByteView json) { return read_json<GoAway>(json); }

CoilPathResult<CoilPathFrame> encode_client_hello_frame(const ClientHello& hello, std::uint64_t sequence) {
  // A client hello is always sent with stream id 0.
  return CoilPathFrame::make(CoilPathFrameType::ClientHello, 0, sequence, client_hello_json(hello));
}

CoilPathResult<CoilPathFrame> encode_open_stream_frame(const OpenStreamMeta& meta, std::uint64_t sequence) {
  // The frame's stream id is the flow id.
  return CoilPathFrame::make(CoilPathFrameType::OpenStream, meta.flow_id, sequence, open_stream_json(meta));
}

CoilPathResult<ServerHello> decode_server_hello_frame(const CoilPathFrame& frame) {
  // A wrong frame type gives UnsupportedFrame; a payload that does not parse gives MalformedFrame.
  if (frame.frame_type != CoilPathFrameType::ServerHello) {
    return fail(CoilPathError{"expected server hello frame", CoilPathErrorCode::UnsupportedFrame});
  }
  auto hello = parse_server_hello(frame.payload_view());
  if (!hello) return fail(CoilPathError{"server hello payload decoding failed", CoilPathErrorCode::MalformedFrame});
  return std::move(*hello);
}

CoilPathResult<void> require_nonzero_16(const Bytes16& value, std::string_view message) {
  // Only an all-zero value is refused; one non-zero byte anywhere passes. The caller's message
  // becomes the error text.
  if (std::ranges::any_of(value, [](std::uint8_t b) { return b != 0; })) return {};
  return fail(CoilPathError{message, CoilPathErrorCode::MalformedFrame});
}

CoilPathResult<void> validate_server_hello(const ServerHello& hello) {
  const auto malformed = [](std::string_view m) { return fail(CoilPathError{m, CoilPathErrorCode::MalformedFrame}); };
  // Checks run in order and the first failure is returned, so a hello with a zero session id and a
  // zero epoch reports only the session id.
  if (auto r = require_nonzero_16(hello.session_id, "session id"); !r) return r;
  if (hello.epoch == 0) return malformed("server hello epoch must be non-zero");
  if (auto r = require_nonzero_16(hello.server_nonce, "server nonce"); !r) return r;
  if (hello.initial_connection_window == 0 || hello.initial_stream_window == 0) {
    return malformed("server hello initial windows must be non-zero");
  }
  // An absent token passes; a present one must be 1 to 4096 bytes.
  if (hello.resume_token && (hello.resume_token->empty() || hello.resume_token->size() > kMaxResumeToken)) {
    return malformed("invalid resume token length");
  }
  return {};
}

CoilPathResult<GoAway> decode_goaway_frame(const CoilPathFrame& frame) {
  if (frame.frame_type != CoilPathFrameType::GoAway) {
    return fail(CoilPathError{"expected goaway frame", CoilPathErrorCode::UnsupportedFrame});
  }
  auto msg = parse_goaway(frame.payload_view());
  if (!msg) return fail(CoilPathError{"goaway payload decoding failed", CoilPathErrorCode::MalformedFrame});
  return *msg;
}

CoilPathResult<std::vector<Datagram>> decode_datagram_frames(std::vector<CoilPathFrame> frames) {
  std::vector<Datagram> out;
  for (const auto& f : frames) {
    // Frames of other types are skipped without error.
    if (f.frame_type != CoilPathFrameType::Datagram) continue;
    auto d = parse_datagram(f.payload_view());
    if (!d) return fail(CoilPathError{"datagram payload decoding failed", CoilPathErrorCode::MalformedFrame});
    // The datagram payload limit is 1200 bytes, well below the frame limit. One bad datagram fails
    // the whole call, and those already decoded are dropped.
    if (d->payload.size() > COILPATH_MAX_DATAGRAM_PAYLOAD) {
      return fail(CoilPathError{"datagram payload too large", CoilPathErrorCode::FrameTooLarge});
    }
    out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace quorb::protocol::coilpath
