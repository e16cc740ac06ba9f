/*
 * Keeps a malloc'd last-error string per thread, checks C string arguments for NULL and UTF-8, and
 * makes malloc'd copies of returned strings and bytes. Those copies are released with free through
 * free_c_string and free_bytes. It also creates the shared client runtime once, on first use, for
 * every later caller.
 */
#include "ffi/ffi_support.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/utf8.h"

namespace quorb::ffi {
namespace {

struct CStringFree {
  void operator()(char* p) const { std::free(p); }
};
// thread_local, so each thread reads only the error its own last export set. The deleter uses free
// to match heap_copy's malloc.
thread_local std::unique_ptr<char, CStringFree> t_last_error;

char* heap_copy(std::string_view text) {
  char* p = static_cast<char*>(std::malloc(text.size() + 1));
  if (!p) return nullptr;
  std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}

std::once_flag g_runtime_once;
NamedRuntime* g_runtime = nullptr;  // never released

}  // namespace

void set_last_error(std::string_view message) {
  // A message with an embedded NUL would read back truncated, so it clears the error instead.
  if (message.find('\0') != std::string_view::npos) {
    t_last_error.reset();
    return;
  }
  t_last_error.reset(heap_copy(message));
}

void clear_last_error() { t_last_error.reset(); }

const char* last_error() { return t_last_error.get(); }

void set_internal_error(const std::exception* e) noexcept {
  if (e) {
    try {
      set_last_error(fmt::format("internal error: {}", e->what()));
      return;
    } catch (...) {
    }
  }
  set_last_error("internal error");
}

bool is_valid_utf8(std::string_view text) { return !check_utf8(text); }

std::optional<std::string_view> c_str_arg(const char* s) {
  if (!s) return std::nullopt;
  std::string_view v(s);
  if (!is_valid_utf8(v)) return std::nullopt;
  return v;
}

char* to_c_string(std::string_view text) {
  char* p;
  if (text.find('\0') == std::string_view::npos) {
    p = heap_copy(text);
  } else {
    std::string cleaned;
    cleaned.reserve(text.size());
    for (char c : text)
      if (c != '\0') cleaned += c;
    p = heap_copy(cleaned);
  }
  // A failed allocation answers with the fixed text "(invalid string)" instead of NULL.
  return p ? p : heap_copy("(invalid string)");
}

void free_c_string(char* s) { std::free(s); }

std::uint8_t* to_c_bytes(ByteView data) {
  // Empty data still allocates one byte, so the result is not NULL.
  auto* p = static_cast<std::uint8_t*>(std::malloc(data.empty() ? 1 : data.size()));
  if (p && !data.empty()) std::memcpy(p, data.data(), data.size());
  return p;
}

void free_bytes(std::uint8_t* buf, std::size_t len) {
  if (!buf || len == 0) return;
  std::free(buf);
}

NamedRuntime& ensure_ffi_runtime() {
  // call_once makes concurrent first callers share a single runtime; the pointer is set before any
  // of them returns.
  std::call_once(g_runtime_once, [] { g_runtime = new NamedRuntime("quorb-ffi-rt", 2); });
  return *g_runtime;
}

bool ffi_runtime_created() { return g_runtime != nullptr; }

}  // namespace quorb::ffi
