#pragma once
// The client side of SOCKS5 without I/O, as the TUN's bridges speak it to the
// local proxy: the greeting without authentication, CONNECT and UDP
// ASSOCIATE requests, the server's reply, and the payload of a relayed
// datagram.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "proxy/socks5.h"

namespace quorb::proxy {

// 05 01 00: one method offered, "no authentication".
inline constexpr std::array<std::uint8_t, 3> kSocks5NoAuthGreeting = {kSocks5Version, 1, 0};
// 05 03 00 01 0.0.0.0:0: the client's own address is not known in advance.
inline constexpr std::array<std::uint8_t, 10> kSocks5UdpAssociateRequest = {
    kSocks5Version, kSocks5CommandUdpAssociate, 0, 1, 0, 0, 0, 0, 0, 0};

// The server's answer to the greeting (2 bytes): true for 05 00.
bool socks5_no_auth_accepted(ByteView method_reply);

// 05 01 00 03, the host as a domain name, the port; none when the host is
// longer than 255 bytes.
std::optional<Bytes> socks5_connect_request(std::string_view host, std::uint16_t port);

struct Socks5ReplyError {
  enum class Kind {
    BadVersion,          // the version byte is not 05
    Refused,             // the reply code is not 00 ("succeeded")
    UnknownAddressType,  // not 01, 03 or 04
  };
  Kind kind;
  std::array<std::uint8_t, 4> head;  // 05, reply code, reserved, address type
};

// Reads a reply to CONNECT or UDP ASSOCIATE: the 4-byte head, then the bound
// address (01: 4 bytes, 04: 16 bytes, 03: a length byte and the name) and
// port. Bytes may come in pieces of any size; a caller that reads exactly
// wanted() bytes each time never reads past the reply.
class Socks5ReplyReader {
 public:
  enum class Step { Head, DomainLength, Address, Done };

  Step step() const { return step_; }
  // Bytes still missing from the current field (0 when done).
  std::size_t wanted() const { return need_ - have_; }
  // Takes bytes up to the end of the reply and says how many it took. After
  // an error the reader takes nothing more and repeats the error.
  Result<std::size_t, Socks5ReplyError> feed(ByteView bytes);

  // The head; complete from the step after Head on.
  const std::array<std::uint8_t, 4>& head() const { return head_; }
  std::uint8_t address_type() const { return head_[3]; }
  // The bound address (4 or 16 bytes, or the name) and port, once Done.
  ByteView address() const;
  std::uint16_t port() const;

 private:
  Result<void, Socks5ReplyError> field_done();

  Step step_ = Step::Head;
  std::optional<Socks5ReplyError> error_;
  std::size_t need_ = 4;
  std::size_t have_ = 0;
  std::array<std::uint8_t, 4> head_{};
  // The longest address field: a 255-byte name and the port.
  std::array<std::uint8_t, 257> field_{};
};

// The payload of a datagram from the relay: 00 00, fragment 00, the source
// address (01, 03 or 04) and port, then the payload. None when it is cut,
// fragmented or of an unknown address type.
std::optional<ByteView> socks5_udp_payload(ByteView datagram);

}  // namespace quorb::proxy
