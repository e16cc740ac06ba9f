// The runtime-detail exports: pure functions on the calling thread that
// touch nothing but its last error.
#include <optional>
#include <string>

#include "ffi/ffi_support.h"
#include "quorb/quorb.h"
#include "runtime_detail/answers.h"

namespace quorb::ffi {
namespace {

using runtime_detail::DetailProtocol;

// On failure the text becomes the thread's last error and NULL is returned. On success the caller
// gets a new heap string it must release.
char* answer_or_null(const Result<std::string, std::string>& answer) {
  if (!answer) {
    set_last_error(answer.error());
    return nullptr;
  }
  return to_c_string(*answer);
}

// The working set is required. The runtime snapshot is optional: NULL or invalid UTF-8 reaches the
// builder as none rather than failing. Anything thrown inside ends as NULL with "internal error:
// ..." set by guarded.
char* build_export(DetailProtocol protocol, const char* working_set_json, const char* runtime_snapshot_json) {
  return guarded<char*>(nullptr, [&]() -> char* {
    const auto ws = c_str_arg(working_set_json);
    if (!ws) {
      set_last_error("working_set_json is null or invalid UTF-8");
      return nullptr;
    }
    return answer_or_null(runtime_detail::build_runtime_detail_json(protocol, *ws, c_str_arg(runtime_snapshot_json)));
  });
}

// Only the metadata is required. Any failure leaves NULL with the last error set.
char* from_metadata_export(DetailProtocol protocol, const char* metadata_json) {
  return guarded<char*>(nullptr, [&]() -> char* {
    const auto metadata = c_str_arg(metadata_json);
    if (!metadata) {
      set_last_error("metadata_json is null or invalid UTF-8");
      return nullptr;
    }
    return answer_or_null(runtime_detail::runtime_detail_from_metadata_json(protocol, *metadata));
  });
}

}  // namespace
}  // namespace quorb::ffi

extern "C" {

// Each of the eight exports differs only in the DetailProtocol it forwards.
char* quorb_build_vless_runtime_detail_json(const char* working_set_json, const char* runtime_snapshot_json) {
  return quorb::ffi::build_export(quorb::ffi::DetailProtocol::Vless, working_set_json, runtime_snapshot_json);
}

char* quorb_build_trojan_runtime_detail_json(const char* working_set_json, const char* runtime_snapshot_json) {
  return quorb::ffi::build_export(quorb::ffi::DetailProtocol::Trojan, working_set_json, runtime_snapshot_json);
}

char* quorb_build_shadowsocks_runtime_detail_json(const char* working_set_json, const char* runtime_snapshot_json) {
  return quorb::ffi::build_export(quorb::ffi::DetailProtocol::Shadowsocks, working_set_json, runtime_snapshot_json);
}

char* quorb_build_anytls_runtime_detail_json(const char* working_set_json, const char* runtime_snapshot_json) {
  return quorb::ffi::build_export(quorb::ffi::DetailProtocol::AnyTls, working_set_json, runtime_snapshot_json);
}

char* quorb_vless_runtime_detail_from_metadata_json(const char* metadata_json) {
  return quorb::ffi::from_metadata_export(quorb::ffi::DetailProtocol::Vless, metadata_json);
}

char* quorb_trojan_runtime_detail_from_metadata_json(const char* metadata_json) {
  return quorb::ffi::from_metadata_export(quorb::ffi::DetailProtocol::Trojan, metadata_json);
}

char* quorb_shadowsocks_runtime_detail_from_metadata_json(const char* metadata_json) {
  return quorb::ffi::from_metadata_export(quorb::ffi::DetailProtocol::Shadowsocks, metadata_json);
}

char* quorb_anytls_runtime_detail_from_metadata_json(const char* metadata_json) {
  return quorb::ffi::from_metadata_export(quorb::ffi::DetailProtocol::AnyTls, metadata_json);
}

}  // extern "C"
