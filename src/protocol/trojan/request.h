#pragma once
// Trojan client codec (sans-I/O): the password key, the request, UDP packets,
// and the synthetic transport preambles a request is wrapped in.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "net/target_address.h"
#include "transport/transport_config.h"

namespace quorb::protocol::trojan {

using transport::TransportKind;
using transport::TrojanTransportConfig;

class TrojanError {
 public:
  enum class Kind : std::uint8_t {
    TruncatedPayload,          // address part cut short
    TruncatedUdpFrame,         // "payload length" or "frame separator"
    UdpFrameSeparator,         // the two bytes found instead of CR LF
    UdpPayloadLengthMismatch,  // expected, got
    UnsupportedAddressType,
    InvalidDomainEncoding,
    DomainTooLong,       // a domain that does not fit its length byte
    UdpPayloadTooLarge,  // a datagram that does not fit its length field
  };

  explicit TrojanError(Kind kind) : kind_(kind) {}
  static TrojanError truncated_payload(std::string part) { return {Kind::TruncatedPayload, std::move(part)}; }
  static TrojanError truncated_udp_frame(std::string part) { return {Kind::TruncatedUdpFrame, std::move(part)}; }
  static TrojanError udp_frame_separator(std::uint8_t a, std::uint8_t b) { return {Kind::UdpFrameSeparator, {}, a, b}; }
  static TrojanError udp_payload_length_mismatch(std::size_t expected, std::size_t got) {
    return {Kind::UdpPayloadLengthMismatch, {}, expected, got};
  }
  static TrojanError unsupported_address_type(std::uint8_t t) { return {Kind::UnsupportedAddressType, {}, t}; }
  static TrojanError domain_too_long(std::size_t len) { return {Kind::DomainTooLong, {}, len}; }
  static TrojanError udp_payload_too_large(std::size_t len) { return {Kind::UdpPayloadTooLarge, {}, len}; }

  Kind kind() const { return kind_; }
  std::string to_string() const;
  bool operator==(const TrojanError&) const = default;

 private:
  TrojanError(Kind kind, std::string text, std::size_t a = 0, std::size_t b = 0)
      : kind_(kind), text_(std::move(text)), a_(a), b_(b) {}
  Kind kind_;
  std::string text_;
  std::size_t a_ = 0;
  std::size_t b_ = 0;
};

template <class T>
using TrojanResult = Result<T, TrojanError>;

inline constexpr std::uint8_t kTrojanCommandConnect = 0x01;
inline constexpr std::uint8_t kTrojanCommandUdp = 0x03;

// Lower-case hex of SHA-224 over the password bytes (56 characters).
std::string trojan_password_hash(std::string_view password);

// SOCKS5 form: type (1 IPv4, 3 domain, 4 IPv6), address, big-endian port. A
// domain over 255 bytes is refused.
TrojanResult<Bytes> encode_trojan_address(const net::TargetAddress& target, std::uint16_t port);

// key CR LF command address CR LF payload.
TrojanResult<Bytes> trojan_encode_request(std::string_view password_key, std::uint8_t command,
                                          const net::TargetAddress& target, std::uint16_t port, ByteView payload);

struct TrojanSettings {
  std::string password_key;  // trojan_password_hash of the password
  std::optional<TrojanTransportConfig> transport;
};

struct TrojanHandshake {
  Bytes request;                // the plain request
  Bytes wire;                   // what is sent: the request in its synthetic preamble
  std::string transport_label;  // "tcp", "ws", ... with "+tls"
};

// Errors of the builders are texts.
Result<TrojanHandshake, std::string> trojan_build_tcp_request(const TrojanSettings& settings,
                                                              const net::TargetAddress& target, std::uint16_t port,
                                                              ByteView payload);
Result<TrojanHandshake, std::string> trojan_apply_transport(const TrojanSettings& settings, Bytes request);
Result<Bytes, std::string> trojan_wrap_synthetic_transport(const TrojanTransportConfig& config, ByteView request);

// address, payload length, CR LF, payload. A payload over 65535 bytes is refused.
TrojanResult<Bytes> trojan_encode_udp_packet(const net::TargetAddress& target, std::uint16_t port, ByteView payload);

struct TrojanUdpPacket {
  net::TargetAddress source;
  std::uint16_t port = 0;
  Bytes payload;
};

// One whole reply datagram from the node.
TrojanResult<TrojanUdpPacket> trojan_decode_udp_packet(ByteView packet);

}  // namespace quorb::protocol::trojan
