#pragma once
// The rules every export follows at the C boundary: the per-thread last
// error, string arguments, returned strings and byte buffers, and the client
// runtime.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/bytes.h"
#include "base/named_runtime.h"

namespace quorb::ffi {

// Replaces the thread's last error. A message holding a NUL leaves it empty.
void set_last_error(std::string_view message);
void clear_last_error();
const char* last_error();

// The last error of an export whose body threw: "internal error: <what>", or
// "internal error" when it threw something else.
void set_internal_error(const std::exception* e) noexcept;

// Clears the last error and runs an export's body; anything thrown becomes
// on_failure with the internal error set.
template <class R, class Body>
R guarded(R on_failure, Body&& body) noexcept {
  clear_last_error();
  try {
    return body();
  } catch (const std::exception& e) {
    set_internal_error(&e);
  } catch (...) {
    set_internal_error(nullptr);
  }
  return on_failure;
}

// NULL or invalid UTF-8 gives none; otherwise the bytes up to the first NUL.
std::optional<std::string_view> c_str_arg(const char* s);

// A new heap string owned by the caller (released by quorb_free_string).
// NUL characters are removed; never NULL.
char* to_c_string(std::string_view text);
void free_c_string(char* s);

// A new heap buffer of exactly data.size() bytes (released by quorb_free_bytes).
std::uint8_t* to_c_bytes(ByteView data);
void free_bytes(std::uint8_t* buf, std::size_t len);

// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view text);

// The client-handle runtime "quorb-ffi-rt" (2 workers), created on first use.
NamedRuntime& ensure_ffi_runtime();
// Whether it has been created (for tests).
bool ffi_runtime_created();

// The text stored when a blocking export is called from a library thread.
inline constexpr std::string_view kBlockingFromRuntimeThread =
    "blocking call from a library runtime thread is not allowed";
// The last error of a blocking export that could not run its task.
inline std::string_view block_on_text(BlockOnError e) {
  return e == BlockOnError::RuntimeThread ? kBlockingFromRuntimeThread : std::string_view("internal task failed");
}

// Runs the work of a blocking export on `rt` and waits for it. From one of the
// library's own threads (the event callback, say) it would deadlock: it is
// refused instead, with the last error set, and none is returned.
template <class T>
std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> block_on_export(NamedRuntime& rt,
                                                                              boost::asio::awaitable<T> task) {
  auto r = rt.block_on(std::move(task));
  if (!r) {
    set_last_error(block_on_text(r.error()));
    return std::nullopt;
  }
  if constexpr (std::is_void_v<T>) {
    return true;
  } else {
    return std::move(*r);
  }
}

}  // namespace quorb::ffi
