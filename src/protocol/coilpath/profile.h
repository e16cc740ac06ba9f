#pragma once
// CoilPath profile documents: strict reading, ordered validation, the
// compiled profile with the SHA-256 digest of the canonical JSON, and the
// carrier error type.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "protocol/coilpath/frame.h"
#include "protocol/coilpath/messages.h"

namespace quorb::protocol::coilpath {

enum class ProfileCarrierType : std::uint8_t { H2, H3, Wss, Http11Connect };
enum class PaddingMode : std::uint8_t { Random, MtuAlign, FixedOverhead };
enum class ProfileTlsFingerprint : std::uint8_t { Chrome, Firefox, Safari, Random, None };

struct SniPoolEntry {
  std::string server_name;
  std::string connect_host;
  std::vector<std::string> spki_pins;
};

struct SniFixed {
  std::string server_name;
};
struct SniDirectPool {
  std::vector<SniPoolEntry> pool;
};
struct SniTransparentForward {
  std::vector<std::string> upstream;
  std::uint64_t timeout_ms = 5000;
  bool cache_static = false;
};
// Tagged by its "mode" member: "fixed", "direct_pool", "transparent_forward".
using SniPolicy = std::variant<SniFixed, SniDirectPool, SniTransparentForward>;

struct PaddingPolicy {
  bool enabled = false;
  std::uint16_t min_len = 0;
  std::uint16_t max_len = 0;
  std::uint16_t target_mtu = 1400;
  PaddingMode mode = PaddingMode::Random;
  bool skip_bulk_transfer = false;
};

struct CarrierProfile {
  ProfileCarrierType carrier_type = ProfileCarrierType::H2;
  std::string path;
  std::string content_type;
  std::vector<std::string> alpn;
  SniPolicy sni;
  std::vector<std::string> spki_pins;
  PaddingPolicy padding;
  bool zero_rtt = false;
  ProfileTlsFingerprint tls_fingerprint = ProfileTlsFingerprint::None;
};

struct CompiledProfile {
  std::string path;
  std::string content_type;
  std::vector<std::string> alpn;
  std::vector<std::string> sni_authorities;
  std::vector<std::string> spki_pins;  // carrier and pool pins, sorted, unique
  Bytes32 profile_digest{};
};

class ProfileCompileError {
 public:
  enum class Kind : std::uint8_t { Invalid, CarrierNotH2, AlpnMissingH2 };
  static ProfileCompileError invalid(const CoilPathError& e) { return {Kind::Invalid, e.to_string()}; }
  static ProfileCompileError carrier_not_h2() { return {Kind::CarrierNotH2, {}}; }
  static ProfileCompileError alpn_missing_h2() { return {Kind::AlpnMissingH2, {}}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }  // Invalid only
  std::string to_string() const;

 private:
  ProfileCompileError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

struct ProfileDocument {
  std::uint32_t version = 0;
  CarrierProfile carrier;

  // Any reading failure: {MalformedFrame, "profile json decoding failed"}.
  static CoilPathResult<ProfileDocument> from_json(ByteView bytes);
  Result<CompiledProfile, ProfileCompileError> compile() const;
  // Compact, fixed key order, defaults written out (zero_rtt and tls_fingerprint only when set).
  std::string canonical_json() const;
};

CoilPathResult<void> validate_server_name(std::string_view name);
CoilPathResult<void> validate_spki_pins(const std::vector<std::string>& pins);
bool is_http_token(std::string_view text);

// The error of a CoilPath carrier.
class CoilPathIngressError {
 public:
  enum class Kind : std::uint8_t {
    Profile,
    Tls,
    Http2,
    Protocol,
    MissingPeerCertificate,
    PeerCertificateParse,
    SpkiPinMismatch,
    AlpnMismatch,
    NoSniAuthority,
    HttpStatus,
    Bridge,
  };

  static CoilPathIngressError profile(ProfileCompileError e);
  static CoilPathIngressError tls(std::string text) { return {Kind::Tls, std::move(text)}; }
  static CoilPathIngressError http2(std::string text) { return {Kind::Http2, std::move(text)}; }
  static CoilPathIngressError protocol(CoilPathError e);
  static CoilPathIngressError bridge(std::string text) { return {Kind::Bridge, std::move(text)}; }
  static CoilPathIngressError http_status(std::uint16_t status);
  static CoilPathIngressError of(Kind kind) { return {kind, {}}; }

  Kind kind() const { return kind_; }
  // The Bridge or error text; the protocol error of Protocol.
  const std::string& text() const { return text_; }
  const CoilPathError& protocol_error() const { return protocol_; }
  std::uint16_t status() const { return status_; }
  std::string to_string() const;
  // Whether a carrier that gave this error should be dropped.
  bool is_retryable() const;

 private:
  CoilPathIngressError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  CoilPathError protocol_{};
  std::uint16_t status_ = 0;
};

template <class T>
using IngressResult = Result<T, CoilPathIngressError>;

}  // namespace quorb::protocol::coilpath
