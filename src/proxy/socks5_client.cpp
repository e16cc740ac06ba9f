/*
 * Implements the client side of SOCKS5 toward an upstream server: it checks the method reply,
 * builds a CONNECT request by name, and parses the server's reply however its bytes are split.
 * Socks5ReplyReader gathers the four-byte head, then either the address and port together or a
 * length byte followed by name and port, into field_. The first error is kept and returned by
 * every later feed. socks5_udp_payload strips the datagram header from a relayed UDP answer.
 */
#include "proxy/socks5_client.h"

#include <algorithm>

namespace quorb::proxy {

bool socks5_no_auth_accepted(ByteView reply) {
  // Accepted only when exactly two bytes arrive: version 5 and method 0.
  return reply.size() == 2 && reply[0] == kSocks5Version && reply[1] == 0;
}

std::optional<Bytes> socks5_connect_request(std::string_view host, std::uint16_t port) {
  if (host.size() > 255) return std::nullopt;
  // The target is always sent as a domain, type 3, even when the host text is an IP literal.
  Bytes out{kSocks5Version, kSocks5CommandConnect, 0, 3, static_cast<std::uint8_t>(host.size())};
  put_bytes(out, as_bytes(host));
  put_be16(out, port);
  return out;
}

// Returns how many bytes it used; it stops at Done, so bytes after the reply stay with the caller.
Result<std::size_t, Socks5ReplyError> Socks5ReplyReader::feed(ByteView bytes) {
  if (error_) return std::unexpected(*error_);
  std::size_t taken = 0;
  while (step_ != Step::Done && taken < bytes.size()) {
    // Example: need_ 4, have_ 1 and 10 bytes offered copy 3 bytes, finish the head, and the loop
    // continues with the next field.
    const std::size_t n = std::min(need_ - have_, bytes.size() - taken);
    std::uint8_t* into = step_ == Step::Head ? head_.data() : field_.data();
    std::copy_n(bytes.data() + taken, n, into + have_);
    have_ += n;
    taken += n;
    if (have_ == need_) {
      if (auto done = field_done(); !done) {
        error_ = done.error();
        return std::unexpected(*error_);
      }
    }
  }
  return taken;
}

Result<void, Socks5ReplyError> Socks5ReplyReader::field_done() {
  switch (step_) {
    case Step::Head:
      if (head_[0] != kSocks5Version) return std::unexpected(Socks5ReplyError{Socks5ReplyError::Kind::BadVersion, head_});
      if (head_[1] != kSocks5ReplySucceeded)
        return std::unexpected(Socks5ReplyError{Socks5ReplyError::Kind::Refused, head_});
      have_ = 0;
      switch (head_[3]) {
        // Each need includes the two port bytes, so the address and port are read as one field.
        case 1: step_ = Step::Address, need_ = 4 + 2; break;
        case 4: step_ = Step::Address, need_ = 16 + 2; break;
        case 3: step_ = Step::DomainLength, need_ = 1; break;
        default: return std::unexpected(Socks5ReplyError{Socks5ReplyError::Kind::UnknownAddressType, head_});
      }
      break;
    case Step::DomainLength:
      // The name goes where the length byte was.
      step_ = Step::Address, need_ = std::size_t{field_[0]} + 2, have_ = 0;
      break;
    case Step::Address:
      step_ = Step::Done;
      break;
    case Step::Done: break;
  }
  return {};
}

ByteView Socks5ReplyReader::address() const {
  if (step_ != Step::Done) return {};
  // Only the name or address bytes; the two port bytes at the end are left out. For an 11-byte
  // domain, need_ is 13 and the address is 11 bytes.
  return ByteView(field_.data(), need_ - 2);
}

std::uint16_t Socks5ReplyReader::port() const { return step_ == Step::Done ? load_be16(field_.data() + need_ - 2) : 0; }

std::optional<ByteView> socks5_udp_payload(ByteView d) {
  if (d.size() < 4 || d[0] != 0 || d[1] != 0 || d[2] != 0) return std::nullopt;
  std::size_t header = 0;
  switch (d[3]) {
    case 1: header = 4 + 4 + 2; break;
    case 4: header = 4 + 16 + 2; break;
    case 3:
      if (d.size() < 5) return std::nullopt;
      // The header is 4 fixed bytes, the length byte, the name and 2 port bytes; a 3-byte name
      // gives 12.
      header = 5 + std::size_t{d[4]} + 2;
      break;
    default: return std::nullopt;
  }
  // Also catches an address header longer than the datagram.
  if (d.size() < header) return std::nullopt;
  return d.subspan(header);
}

}  // namespace quorb::proxy
