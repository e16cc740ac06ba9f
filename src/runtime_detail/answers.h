#pragma once
// The answers of the runtime-detail exports, as texts: a document built from
// a working set and an optional runtime snapshot, or a document stored in a
// metadata object and rendered again. A failure carries the message for the
// caller's last error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorb::runtime_detail {

enum class DetailProtocol : std::uint8_t { Vless, Trojan, Shadowsocks, AnyTls };

// "vless", "trojan", "shadowsocks", "anytls".
std::string_view protocol_word(DetailProtocol protocol);
// The metadata key that holds the protocol's stored document ("protocol.<word>_runtime_json").
std::string_view stored_document_key(DetailProtocol protocol);

// The pretty document of the protocol's nodes. `runtime_snapshot_json` is
// none when the caller gave no usable text (NULL or not UTF-8); blank text
// and "null" also mean no snapshot.
Result<std::string, std::string> build_runtime_detail_json(DetailProtocol protocol,
                                                           std::string_view working_set_json,
                                                           std::optional<std::string_view> runtime_snapshot_json);

// The stored document rendered again, or the text null when the key is
// missing or its text does not read. Only an unreadable metadata object fails.
Result<std::string, std::string> runtime_detail_from_metadata_json(DetailProtocol protocol,
                                                                   std::string_view metadata_json);

}  // namespace quorb::runtime_detail
