#pragma once
// VMess user ids, security names, the AEAD header key derivation and the
// sealed request header (sans-I/O).
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "net/target_address.h"
#include "protocol/vmess/error.h"

namespace quorb::protocol::vmess {

using net::put_vmess_address;

using VmessUuid = std::array<std::uint8_t, 16>;
using VmessKey = std::array<std::uint8_t, 16>;

// Body security of a node.
class VmessSecurity {
 public:
  enum Value : std::uint8_t { Auto = 0, Aes128Gcm = 1, Chacha20Poly1305 = 2, None = 3 };

  constexpr VmessSecurity(Value v = Auto) : value_(v) {}
  constexpr operator Value() const { return value_; }

  // Trimmed and lower-cased: "" / "auto", "aes-128-gcm" / "aes128-gcm",
  // "chacha20-poly1305" / "chacha20-ietf-poly1305", "none".
  static VmessResult<VmessSecurity> parse(std::string_view text);

  // The security the body runs with: Auto becomes Aes128Gcm.
  constexpr VmessSecurity effective() const { return value_ == Auto ? Aes128Gcm : value_; }
  // The code in the request header: 3 AES-128-GCM (also Auto), 4 ChaCha20-Poly1305, 5 none.
  constexpr std::uint8_t header_code() const {
    switch (value_) {
      case Chacha20Poly1305: return 4;
      case None: return 5;
      default: return 3;
    }
  }

 private:
  Value value_;
};

inline constexpr std::uint8_t kVmessCommandTcp = 1;
inline constexpr std::uint8_t kVmessCommandUdp = 2;

struct VmessSettings {
  std::string name;
  VmessUuid uuid{};
  VmessSecurity security;
};

struct VmessRequest {
  Bytes payload;  // must be empty: payload goes through VmessAuthStream
  net::TargetAddress target = net::TargetAddress::ipv4({0, 0, 0, 0});
  std::uint16_t port = 0;
};

struct VmessHandshake {
  Bytes bytes;  // the sealed request, sent first
  VmessKey request_key{};
  VmessKey request_iv{};
  VmessKey response_key{};  // SHA-256(request_key)[0..16)
  VmessKey response_iv{};   // SHA-256(request_iv)[0..16)
  std::uint8_t response_auth = 0;
};

// Drops every '-', then exactly 32 hex digits (either case).
VmessResult<VmessUuid> parse_vmess_uuid(std::string_view text);

// The VMess AEAD KDF: nested HMAC-SHA-256 keyed with "VMess AEAD KDF" and then
// each path element (one to three), applied to `key`.
std::array<std::uint8_t, 32> vmess_kdf(ByteView key, std::initializer_list<ByteView> path);

// MD5(uuid || "c48619fe-8f02-49e0-b9e9-edf763e17e21").
VmessKey vmess_command_key(const VmessUuid& uuid);

VmessResult<VmessHandshake> vmess_encode_request(const VmessSettings& settings, std::uint8_t command,
                                                 const net::TargetAddress& target, std::uint16_t port,
                                                 ByteView payload);
VmessResult<VmessHandshake> vmess_build_tcp_request(const VmessSettings& settings, const VmessRequest& request);
VmessResult<VmessHandshake> vmess_build_udp_request(const VmessSettings& settings, const VmessRequest& request);

}  // namespace quorb::protocol::vmess
