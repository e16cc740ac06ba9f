#pragma once
// The DER certificates of the built-in trust anchors (generated at build
// time from the system CA bundle).
#include <span>

#include "base/bytes.h"

namespace quorb::tls::detail {

std::span<const ByteView> builtin_trust_anchor_ders();

}  // namespace quorb::tls::detail
