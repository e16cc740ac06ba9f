#pragma once
// The library's error of a failed policy, protocol or TUN step, with its
// display text ("protocol error: ...").
#include <cstdint>
#include <string>

namespace quorb::config {

class SdkError {
 public:
  enum class Kind : std::uint8_t { Policy, Protocol, Tun };
  SdkError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  static SdkError policy(std::string t) { return {Kind::Policy, std::move(t)}; }
  static SdkError protocol(std::string t) { return {Kind::Protocol, std::move(t)}; }
  static SdkError tun(std::string t) { return {Kind::Tun, std::move(t)}; }

  Kind kind() const { return kind_; }
  std::string to_string() const;
  // The display text alone, the error released.
  std::string into_message() && { return to_string(); }

 private:
  Kind kind_;
  std::string text_;
};

}  // namespace quorb::config
