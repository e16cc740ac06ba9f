/*
 * Encodes and decodes SOCKS5 wire pieces without any I/O: fixed replies, the client's request
 * after the greeting, and the UDP datagram header in both directions. Socks5RequestReader is a
 * small state machine in which each feed() takes exactly the wanted() bytes of the current step
 * and sets the next step and byte count until Done. A domain from the client, over TCP or in a UDP
 * datagram, is refused when it is not UTF-8 or holds a control character.
 */
#include "proxy/socks5.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "policy/ip.h"

namespace quorb::proxy {

std::array<std::uint8_t, 10> socks5_reply(std::uint8_t code) { return {kSocks5Version, code, 0, 1, 0, 0, 0, 0, 0, 0}; }

Bytes socks5_bound_reply(ByteView address, std::uint16_t port) {
  // Address type 1 for a four-byte address; any other size is sent as type 4, IPv6.
  Bytes out{kSocks5Version, 0, 0, static_cast<std::uint8_t>(address.size() == 4 ? 1 : 4)};
  put_bytes(out, address);
  put_be16(out, port);
  return out;
}

std::string socks5_ipv4_text(const std::uint8_t* b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

std::string socks5_ipv6_text(const std::uint8_t* b) {
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i) out.push_back(':');
    // Loopback prints as "0:0:0:0:0:0:0:1", unlike the UDP parser, which gives IpAddress's
    // shortened "::1".
    fmt::format_to(std::back_inserter(out), "{:x}", load_be16(b + 2 * i));
  }
  return out;
}

Result<void, std::string> Socks5RequestReader::feed(ByteView bytes) {
  switch (step_) {
    case Step::Methods:  // not examined: only "no authentication" is offered
      step_ = Step::Request;
      wanted_ = 4;
      break;
    case Step::Request:
      // Of the four request bytes, only the command and the address type are used here.
      command_ = bytes[1];
      switch (bytes[3]) {
        case 1: step_ = Step::Ipv4, wanted_ = 4; break;
        case 3: step_ = Step::DomainLength, wanted_ = 1; break;
        case 4: step_ = Step::Ipv6, wanted_ = 16; break;
        default: return std::unexpected(fmt::format("unsupported address type: {}", bytes[3]));
      }
      break;
    case Step::Ipv4:
      host_ = socks5_ipv4_text(bytes.data());
      step_ = Step::Port, wanted_ = 2;
      break;
    case Step::Ipv6:
      host_ = socks5_ipv6_text(bytes.data());
      step_ = Step::Port, wanted_ = 2;
      break;
    case Step::DomainLength:
      // The next step reads exactly as many bytes as this one length byte says, from 0 to 255.
      step_ = Step::Domain, wanted_ = bytes[0];
      break;
    case Step::Domain:
      if (auto bad = check_utf8(as_chars(bytes)))
        return std::unexpected(fmt::format("invalid domain: {}", bad->to_string()));
      // The policy and the resolver must see the same name.
      if (auto at = find_control_char(as_chars(bytes)))
        return std::unexpected(fmt::format("invalid domain: control character at index {}", *at));
      host_.assign(as_chars(bytes));
      step_ = Step::Port, wanted_ = 2;
      break;
    case Step::Port:
      // Big-endian: bytes 0x01 0xBB give port 443.
      port_ = load_be16(bytes.data());
      step_ = Step::Done, wanted_ = 0;
      break;
    case Step::Done: break;
  }
  return {};
}

std::string Socks5RequestReader::read_error(const IoError& error) const {
  std::string_view what = "read SOCKS5 request";
  // The text names the field whose bytes failed to arrive; the fixed request bytes keep the
  // default wording.
  switch (step_) {
    case Step::Methods: what = "read SOCKS5 methods"; break;
    case Step::Request: break;
    case Step::Ipv4: what = "read IPv4 address"; break;
    case Step::DomainLength: what = "read domain length"; break;
    case Step::Domain: what = "read domain"; break;
    case Step::Ipv6: what = "read IPv6 address"; break;
    case Step::Port:
    case Step::Done: what = "read port"; break;
  }
  return fmt::format("failed to {}: {}", what, error.to_string());
}

std::optional<Socks5UdpRequest> parse_socks5_udp_datagram(ByteView d) {
  // The two reserved bytes and the fragment byte must all be zero, so any fragmented datagram is
  // dropped.
  if (d.size() < 4 || d[0] != 0 || d[1] != 0 || d[2] != 0) return std::nullopt;
  Socks5UdpRequest out;
  std::size_t at;
  switch (d[3]) {
    case 1: {
      if (d.size() < 10) return std::nullopt;
      out.host = socks5_ipv4_text(d.data() + 4);
      at = 8;
      break;
    }
    case 3: {
      if (d.size() < 5) return std::nullopt;
      std::size_t n = d[4];
      // The header here is 4 bytes, the length byte, n name bytes and 2 port bytes: 7 + n in all,
      // so n = 11 needs 18 bytes.
      if (d.size() < 7 + n) return std::nullopt;
      std::string_view name = as_chars(d.subspan(5, n));
      if (check_utf8(name) || find_control_char(name)) return std::nullopt;
      out.host.assign(name);
      at = 5 + n;
      break;
    }
    case 4: {
      if (d.size() < 22) return std::nullopt;
      std::array<std::uint8_t, 16> a;
      std::copy_n(d.data() + 4, 16, a.begin());
      // IPv6 targets use IpAddress's text, not the unshortened form socks5_ipv6_text gives a
      // CONNECT target.
      out.host = policy::IpAddress::v6(a).to_string();
      at = 20;
      break;
    }
    default: return std::nullopt;
  }
  out.port = load_be16(d.data() + at);
  // The payload is a view into the datagram and is valid only while that buffer lives.
  out.payload = d.subspan(at + 2);
  return out;
}

Result<Bytes, std::string> encode_socks5_udp_answer(std::string_view host, std::uint16_t port, ByteView payload) {
  Bytes out{0, 0, 0};
  // Room for the largest header, a 255-byte domain, plus the payload, so appending never
  // reallocates.
  out.reserve(4 + 1 + 255 + 2 + payload.size());
  if (auto ip = policy::IpAddress::parse(host)) {
    put_u8(out, ip->is_v4() ? 1 : 4);
    put_bytes(out, ip->octets());
  } else {
    if (host.size() > 255) return std::unexpected(fmt::format("SOCKS5 UDP target host too long: {}", host));
    put_u8(out, 3);
    put_u8(out, static_cast<std::uint8_t>(host.size()));
    put_bytes(out, host);
  }
  put_be16(out, port);
  put_bytes(out, payload);
  return out;
}

}  // namespace quorb::proxy
