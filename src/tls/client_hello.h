#pragma once
// The ClientHello: its extension record, the extension order, the browser
// template and the encoder.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "tls/constants.h"

namespace quorb::tls {

struct KeyShareEntry {
  std::uint16_t group = 0;
  Bytes key_exchange;
};

// The extensions of one ClientHello being built. Typed fields are written in
// their wire form; raw_extensions are written as given and replace a typed
// field of the same type.
struct ClientHelloExtensions {
  std::optional<std::string> server_name;  // a DNS name
  bool status_request = false;             // OCSP, no responders, no extensions
  std::optional<std::vector<std::uint16_t>> supported_groups;
  std::optional<Bytes> ec_point_formats;
  std::optional<std::vector<std::uint16_t>> signature_algorithms;
  std::optional<std::vector<Bytes>> alpn;
  std::optional<std::vector<Bytes>> application_settings;
  bool signed_certificate_timestamp_request = false;
  std::optional<Bytes> padding;
  bool extended_master_secret = false;
  std::optional<std::vector<std::uint16_t>> supported_versions;
  std::optional<Bytes> cookie;
  std::optional<Bytes> psk_key_exchange_modes;
  std::optional<std::vector<KeyShareEntry>> key_shares;

  // A block of types written together, in this order, after the others.
  std::vector<std::uint16_t> contiguous_extensions;
  std::vector<std::pair<std::uint16_t, Bytes>> raw_extensions;

  // The types in the order they are written; a type of the contiguous block
  // that is absent is listed but writes nothing.
  std::vector<std::uint16_t> order() const;
  // The types actually written, in order.
  std::vector<std::uint16_t> written_types() const;
  // The extensions block: a 16-bit length and the extensions.
  void encode(Bytes& out) const;

  bool has(std::uint16_t type) const;

 private:
  bool typed_present(std::uint16_t type) const;
  void encode_typed(std::uint16_t type, Bytes& out) const;
};

struct ClientHelloPayload {
  std::array<std::uint8_t, 32> random{};
  Bytes session_id;
  std::vector<std::uint16_t> cipher_suites;
  ClientHelloExtensions extensions;

  // The handshake message: type, 24-bit length and body.
  Bytes encode() const;
};

// Offset of the legacy session id inside an encoded ClientHello message
// (type, length, version, random, session id length).
inline constexpr std::size_t kClientHelloSessionIdOffset = 4 + 2 + 32 + 1;

// The browser template (profile byte 1): application settings mirroring ALPN,
// the SCT request, empty padding, a GREASE extension and the fixed order.
void apply_browser_template(ClientHelloExtensions& ext);

}  // namespace quorb::tls
