/*
 * Reads and writes the four top-level runtime-detail documents as JSON text through the record
 * descriptions declared with their types. Each from_json passes the whole text to the JSON layer
 * and returns its Result unchanged, and each to_pretty_json renders with one shared indent.
 */
#include "runtime_detail/documents.h"

namespace quorb::runtime_detail {
namespace {

// Indent width per nesting level for all four writers; changing it changes the output of every
// document at once.
constexpr int kIndent = 2;

}  // namespace

json::Result<AnyTlsRuntimeDetail> AnyTlsRuntimeDetail::from_json(std::string_view text) {
  return json::from_text<AnyTlsRuntimeDetail>(text);
}

json::Result<TrojanRuntimeDetail> TrojanRuntimeDetail::from_json(std::string_view text) {
  return json::from_text<TrojanRuntimeDetail>(text);
}

json::Result<ShadowsocksRuntimeDetail> ShadowsocksRuntimeDetail::from_json(std::string_view text) {
  return json::from_text<ShadowsocksRuntimeDetail>(text);
}

json::Result<VlessRuntimeDetail> VlessRuntimeDetail::from_json(std::string_view text) {
  return json::from_text<VlessRuntimeDetail>(text);
}

std::string to_pretty_json(const AnyTlsRuntimeDetail& doc) { return json::to_text(doc, kIndent); }
std::string to_pretty_json(const TrojanRuntimeDetail& doc) { return json::to_text(doc, kIndent); }
std::string to_pretty_json(const ShadowsocksRuntimeDetail& doc) { return json::to_text(doc, kIndent); }
std::string to_pretty_json(const VlessRuntimeDetail& doc) { return json::to_text(doc, kIndent); }

}  // namespace quorb::runtime_detail
