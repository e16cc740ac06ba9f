#pragma once
#include "base/bytes.h"

namespace quorb::protocol::shadowsocks::detail {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_utf8(ByteView text);

}  // namespace quorb::protocol::shadowsocks::detail
