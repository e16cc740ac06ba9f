#pragma once
// SOCKS5 for the local proxy without I/O: the request after the greeting,
// replies, and the UDP datagram header.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/io_error.h"
#include "base/result.h"

namespace quorb::proxy {

inline constexpr std::uint8_t kSocks5Version = 5;
inline constexpr std::uint8_t kSocks5CommandConnect = 1;
inline constexpr std::uint8_t kSocks5CommandUdpAssociate = 3;

inline constexpr std::uint8_t kSocks5ReplySucceeded = 0;
inline constexpr std::uint8_t kSocks5ReplyFailure = 1;
inline constexpr std::uint8_t kSocks5ReplyNotAllowed = 2;
inline constexpr std::uint8_t kSocks5ReplyCommandNotSupported = 7;

// 05 code 00 01 0.0.0.0:0
std::array<std::uint8_t, 10> socks5_reply(std::uint8_t code);
// 05 00 00 and the relay address: 01 + 4 bytes or 04 + 16 bytes, then the port.
Bytes socks5_bound_reply(ByteView address, std::uint16_t port);

// The host text of a CONNECT target: dotted IPv4; IPv6 as eight lower-case
// hex groups without zero-run shortening.
std::string socks5_ipv4_text(const std::uint8_t* bytes);
std::string socks5_ipv6_text(const std::uint8_t* bytes);

// Reads the rest of a SOCKS5 negotiation after the version and method-count
// bytes, one field at a time: the caller reads exactly wanted() bytes and
// passes them to feed(). After the methods the caller answers 05 00.
class Socks5RequestReader {
 public:
  enum class Step { Methods, Request, Ipv4, DomainLength, Domain, Ipv6, Port, Done };

  explicit Socks5RequestReader(std::uint8_t method_count) : wanted_(method_count) {}

  Step step() const { return step_; }
  std::size_t wanted() const { return wanted_; }
  // An error text ends the session (bad address type, domain not UTF-8).
  Result<void, std::string> feed(ByteView bytes);
  // The session's error text when reading the current step's bytes failed.
  std::string read_error(const IoError& error) const;

  std::uint8_t command() const { return command_; }
  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }

 private:
  Step step_ = Step::Methods;
  std::size_t wanted_;
  std::uint8_t command_ = 0;
  std::string host_;
  std::uint16_t port_ = 0;
};

// A datagram from the client to the UDP relay.
struct Socks5UdpRequest {
  std::string host;  // dotted IPv4, shortened IPv6 (::1), or the domain
  std::uint16_t port = 0;
  ByteView payload;
};

// None for a datagram the relay drops: too short, reserved bytes not zero, a
// fragment, an unknown address type, a domain that is not UTF-8.
std::optional<Socks5UdpRequest> parse_socks5_udp_datagram(ByteView datagram);

// 00 00 00, the target (an IP literal as type 1 or 4, else a domain), the
// port and the payload. The error text when a domain exceeds 255 bytes.
Result<Bytes, std::string> encode_socks5_udp_answer(std::string_view host, std::uint16_t port, ByteView payload);

}  // namespace quorb::proxy
