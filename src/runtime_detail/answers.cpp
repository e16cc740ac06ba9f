/*
 * Turns runtime-detail inputs into pretty JSON text for one of four protocols.
 * build_runtime_detail_json reads a working set and an optional runtime snapshot, passes the
 * snapshot's instance metadata to the protocol's builder and renders the result.
 * runtime_detail_from_metadata_json instead reads a document stored as text under the protocol's
 * metadata key and renders it again. Every failure comes back as a message string, not an
 * exception.
 */
#include "runtime_detail/answers.h"

#include <exception>

#include <fmt/format.h>

#include "base/utf8.h"
#include "runtime_detail/builders.h"
#include "runtime_detail/documents.h"
#include "runtime_detail/snapshot.h"
#include "runtime_detail/working_set.h"

namespace quorb::runtime_detail {
namespace {

using Answer = Result<std::string, std::string>;

// The pretty text of a document; a writer failure becomes the serialisation message.
template <class Doc>
Answer render_doc(DetailProtocol protocol, const Doc& doc) {
  // Exceptions thrown while writing are caught here, so they reach the caller as a message naming
  // the protocol.
  try {
    return to_pretty_json(doc);
  } catch (const std::exception& e) {
    return fail(fmt::format("failed to serialize {} runtime detail: {}", protocol_word(protocol), e.what()));
  }
}

// The stored document under the protocol's key, rendered again; null when
// it is missing or fails to read.
template <class Doc>
Answer render_stored(DetailProtocol protocol, const StringMap& metadata) {
  const auto it = metadata.find(std::string(stored_document_key(protocol)));
  if (it != metadata.end()) {
    // A stored text that does not read as the protocol's document gives null, the same as a
    // missing key, not an error.
    if (auto doc = Doc::from_json(it->second)) return render_doc(protocol, *doc);
  }
  return std::string("null");
}

// No text, blank text and null all mean no snapshot; e.g. " null\n" trims to null and skips the
// snapshot read.
bool means_no_snapshot(std::optional<std::string_view> text) {
  if (!text) return true;
  const std::string_view trimmed = trim_white_space(*text);
  return trimmed.empty() || trimmed == "null";
}

}  // namespace

std::string_view protocol_word(DetailProtocol protocol) {
  switch (protocol) {
    case DetailProtocol::Vless:
      return "vless";
    case DetailProtocol::Trojan:
      return "trojan";
    case DetailProtocol::Shadowsocks:
      return "shadowsocks";
    case DetailProtocol::AnyTls:
      // AnyTls leaves the switch and takes the return below it, which also covers any value
      // outside the enumeration; the other switches here follow the same pattern.
      break;
  }
  return "anytls";
}

std::string_view stored_document_key(DetailProtocol protocol) {
  switch (protocol) {
    case DetailProtocol::Vless:
      return "protocol.vless_runtime_json";
    case DetailProtocol::Trojan:
      return "protocol.trojan_runtime_json";
    case DetailProtocol::Shadowsocks:
      return "protocol.shadowsocks_runtime_json";
    case DetailProtocol::AnyTls:
      break;
  }
  return "protocol.anytls_runtime_json";
}

Answer build_runtime_detail_json(DetailProtocol protocol, std::string_view working_set_json,
                                 std::optional<std::string_view> runtime_snapshot_json) {
  auto ws = WorkingSet::from_json(working_set_json);
  if (!ws) return fail(fmt::format("invalid working set json: {}", ws.error().to_string()));
  std::optional<RuntimeSnapshot> snapshot;
  if (!means_no_snapshot(runtime_snapshot_json)) {
    auto read = RuntimeSnapshot::from_json(*runtime_snapshot_json);
    if (!read) return fail(fmt::format("invalid runtime snapshot json: {}", read.error().to_string()));
    snapshot = std::move(*read);
  }
  // Without a snapshot the builders get a null metadata pointer.
  const StringMap* metadata = snapshot ? &snapshot->instance.metadata : nullptr;
  switch (protocol) {
    case DetailProtocol::Vless:
      return render_doc(protocol, build_vless_runtime_detail(*ws, metadata));
    case DetailProtocol::Trojan:
      return render_doc(protocol, build_trojan_runtime_detail(*ws, metadata));
    case DetailProtocol::Shadowsocks:
      return render_doc(protocol, build_shadowsocks_runtime_detail(*ws, metadata));
    case DetailProtocol::AnyTls:
      break;
  }
  return render_doc(protocol, build_anytls_runtime_detail(*ws, metadata));
}

Answer runtime_detail_from_metadata_json(DetailProtocol protocol, std::string_view metadata_json) {
  // Only a metadata text that does not read as a string map fails here.
  auto metadata = json::from_text<StringMap>(metadata_json);
  if (!metadata) return fail(fmt::format("invalid metadata json: {}", metadata.error().to_string()));
  switch (protocol) {
    case DetailProtocol::Vless:
      return render_stored<VlessRuntimeDetail>(protocol, *metadata);
    case DetailProtocol::Trojan:
      return render_stored<TrojanRuntimeDetail>(protocol, *metadata);
    case DetailProtocol::Shadowsocks:
      return render_stored<ShadowsocksRuntimeDetail>(protocol, *metadata);
    case DetailProtocol::AnyTls:
      break;
  }
  return render_stored<AnyTlsRuntimeDetail>(protocol, *metadata);
}

}  // namespace quorb::runtime_detail
