#pragma once
// Errors travel as std::expected<T, E>; E is the module's own error type.
#include <expected>

namespace quorb {

template <class T, class E>
using Result = std::expected<T, E>;

template <class E>
auto fail(E&& e) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(e));
}

}  // namespace quorb
