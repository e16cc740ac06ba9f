// The mobile service's steering exports: groups, outbound selection (by hand
// and by URL-test latency), URL tests, proxy mode, rule sets, the UDP bridge
// reset and the route decision for a domain.
#include <fmt/format.h>

#include "base/named_runtime.h"
#include "ffi/ffi_support.h"
#include "ffi/log_setup.h"
#include "ffi/mobile_envelope.h"
#include "ffi/mobile_handle.h"
#include "json/record.h"
#include "quorb/quorb.h"

namespace {

using namespace quorb;
using namespace quorb::ffi;
using service::QuorbError;

// The text returned by control_answer when the handle is NULL, before any service method is
// reached.
constexpr std::string_view kControlNullHandle = "mobile service handle is null";

// Every group answer carries tag, selected_outbound and available_outbounds. The "outbounds" key
// is added only when that list is non-empty, so the key is left out rather than sent as an empty
// array. Both the active-groups listing and the answer to a manual selection use this shape.
json::Value group_snapshot_value(const service::ActiveGroupSnapshot& g) {
  json::Value v = json::Value::object();
  v["tag"] = g.tag;
  v["selected_outbound"] = g.selected_outbound;
  v["available_outbounds"] = g.available_outbounds;
  if (!g.outbounds.empty()) v["outbounds"] = json::to_value(g.outbounds);
  return v;
}

// Gives {"results": [...], "tested_at_ms": ...}, with results in the run's order, each converted
// by service::url_test_result_value. Both the test-all and auto-select exports answer this way.
json::Value url_test_all_response_value(const service::UrlTestRun& run) {
  json::Value results = json::Value::array();
  for (const auto& r : run.results) results.push_back(service::url_test_result_value(r));
  return json::Value{{"results", std::move(results)}, {"tested_at_ms", run.tested_at_ms}};
}

// Recursive, so the JSON nesting follows the trace tree node for node. A leaf still gets
// "children": [] rather than no key.
json::Value rule_trace_value(const policy::MatchTrace& t) {
  json::Value children = json::Value::array();
  for (const auto& c : t.children) children.push_back(rule_trace_value(c));
  return json::Value{{"label", t.label}, {"matched", t.matched}, {"children", std::move(children)}};
}

// "action" is a one-key object {kind: name} when the action has a payload, and otherwise just the
// kind's name as a string. The absent rule ids and trace become JSON null, so every key is present
// in every answer.
json::Value route_decision_value(const policy::RouteDecision& d) {
  json::Value v = json::Value::object();
  v["mode"] = std::string(service::proxy_mode_variant_name(d.mode));
  if (d.action.has_payload()) {
    v["action"] = json::Value{{std::string(policy::name_of(d.action.kind)), d.action.name}};
  } else {
    v["action"] = std::string(policy::name_of(d.action.kind));
  }
  v["matched_rule_id"] = d.matched_rule_id ? json::Value(*d.matched_rule_id) : json::Value(nullptr);
  v["matched_rule_set_id"] = d.matched_rule_set_id ? json::Value(*d.matched_rule_set_id) : json::Value(nullptr);
  v["explanation"] = d.explanation;
  v["trace"] = d.trace ? rule_trace_value(*d.trace) : json::Value(nullptr);
  v["compile_errors"] = d.compile_errors;
  return v;
}

// Clears the last error, answers a NULL handle, runs the answer and wraps
// it: data, or the error envelope, or the serialisation failure.
template <class F>
char* control_answer(QuorbMobileService* handle, F&& answer) {
  // Logging is set up before anything else, so even the NULL-handle answer below runs with it in
  // place.
  ensure_mobile_logging();
  clear_last_error();
  // Checked outside mobile_guarded, so handle->service is only ever dereferenced for a non-NULL
  // handle.
  if (!handle) return mobile_invalid_argument_response(kControlNullHandle);
  return mobile_guarded([&] {
    Result<json::Value, QuorbError> r = answer(*handle->service);
    // The service's own error goes out in the error envelope with no data; a success goes out as
    // data.
    if (!r) return mobile_json_response(std::nullopt, std::move(r.error()));
    return mobile_data_response(std::move(*r));
  });
}

// A blocking export on a library thread could deadlock: refused with the
// text of the other blocking exports, nothing changed.
std::optional<QuorbError> refused_blocking() {
  // Only library runtime threads are refused; an app thread gets none and goes on to the blocking
  // call.
  if (!NamedRuntime::on_runtime_thread()) return std::nullopt;
  return QuorbError::new_owned("runtime.blocking_call", std::string(kBlockingFromRuntimeThread), "mobile.cabi");
}

// A C caller's 0 becomes "not given": timeout_ms 0 gives nullopt, while 5000 gives 5000.
std::optional<std::uint64_t> nonzero(std::uint64_t v) { return v == 0 ? std::nullopt : std::optional(v); }

// Owning copy. NULL and invalid UTF-8 both become none, so a bad url or tag is passed on as an
// absent one rather than rejected.
std::optional<std::string> text_arg(const char* p) {
  auto v = c_str_arg(p);
  if (!v) return std::nullopt;
  return std::string(*v);
}

}  // namespace

extern "C" {

// Serialised whole through json::to_value, with no runtime-thread check, unlike the selection and
// URL-test exports.
char* quorb_mobile_service_groups_json(QuorbMobileService* handle) {
  return control_answer(handle, [](service::QuorbMobileService& s) -> Result<json::Value, QuorbError> {
    return json::to_value(s.groups());
  });
}

char* quorb_mobile_service_active_groups_json(QuorbMobileService* handle) {
  return control_answer(handle, [](service::QuorbMobileService& s) -> Result<json::Value, QuorbError> {
    json::Value out = json::Value::array();
    for (const auto& g : s.active_groups()) out.push_back(group_snapshot_value(g));
    return out;
  });
}

char* quorb_mobile_service_select_outbound_json(QuorbMobileService* handle, const char* tag) {
  // The tag is validated before the runtime-thread refusal, so a bad tag reports an invalid
  // argument even on a library thread. The answer is the group snapshot returned by the selection.
  return control_answer(handle, [tag](service::QuorbMobileService& s) -> Result<json::Value, QuorbError> {
    auto text = c_str_arg(tag);
    if (!text) return std::unexpected(QuorbError::new_owned("ffi.invalid_argument", "tag is null or invalid UTF-8", "mobile.cabi"));
    if (auto refused = refused_blocking()) return std::unexpected(std::move(*refused));
    auto snapshot = s.select_outbound(*text);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    return group_snapshot_value(*snapshot);
  });
}

char* quorb_mobile_service_auto_select_outbound_json(QuorbMobileService* handle, const char* url, uint64_t timeout_ms,
                                                      uint64_t concurrency) {
  // Capturing by reference is sound here because control_answer runs the lambda before returning.
  return control_answer(handle, [&](service::QuorbMobileService& s) -> Result<json::Value, QuorbError> {
    if (auto refused = refused_blocking()) return std::unexpected(std::move(*refused));
    auto run = s.url_test_all(text_arg(url), nonzero(timeout_ms), nonzero(concurrency));
    if (!run) return std::unexpected(std::move(run.error()));
    // The selection's result is discarded. A failed or skipped selection still answers with the
    // test run, and the caller only learns the choice by reading the groups again.
    if (auto tag = service::auto_select_choice(run->results)) (void)s.select_outbound(*tag);
    return url_test_all_response_value(*run);
  });
}

char* quorb_mobile_service_url_test_all_json(QuorbMobileService* handle, const char* url, uint64_t timeout_ms,
                                             uint64_t concurrency) {
  // The same run as auto-select, but it leaves every selection as it was.
  return control_answer(handle, [&](service::QuorbMobileService& s) -> Result<json::Value, QuorbError> {
    if (auto refused = refused_blocking()) return std::unexpected(std::move(*refused));
    auto run = s.url_test_all(text_arg(url), nonzero(timeout_ms), nonzero(concurrency));
    if (!run) return std::unexpected(std::move(run.error()));
    return url_test_all_response_value(*run);
  });
}

char* quorb_mobile_service_url_test_json(QuorbMobileService* handle, const char* tag, const char* url,
                                         uint64_t timeout_ms) {
  return control_answer(handle, [&](service::QuorbMobileService& s) -> Result<json::Value, QuorbError> {
    if (auto refused = refused_blocking()) return std::unexpected(std::move(*refused));
    // Tag and URL are both optional here; a NULL tag reaches the service as none instead of
    // failing the way select_outbound does.
    auto result = s.url_test_one(text_arg(tag), text_arg(url), nonzero(timeout_ms));
    if (!result) return std::unexpected(std::move(result.error()));
    return service::url_test_result_value(*result);
  });
}

char* quorb_mobile_service_set_proxy_mode_json(QuorbMobileService* handle, const char* mode) {
  return control_answer(handle, [mode](service::QuorbMobileService& s) -> Result<json::Value, QuorbError> {
    auto text = c_str_arg(mode);
    if (!text) return std::unexpected(QuorbError::new_owned("ffi.invalid_argument", "mode is null or invalid UTF-8", "mobile.cabi"));
    if (auto refused = refused_blocking()) return std::unexpected(std::move(*refused));
    auto set = s.set_proxy_mode(*text);
    if (!set) return std::unexpected(std::move(set.error()));
    // Reports the mode as the service parsed it, by variant name, not the text the caller passed.
    return json::Value{{"mode", std::string(service::proxy_mode_variant_name(*set))}};
  });
}

char* quorb_mobile_service_apply_rule_set_json(QuorbMobileService* handle, const char* rule_set_json) {
  return control_answer(handle, [rule_set_json](service::QuorbMobileService& s) -> Result<json::Value, QuorbError> {
    auto text = c_str_arg(rule_set_json);
    if (!text) {
      return std::unexpected(
          QuorbError::new_owned("ffi.invalid_argument", "rule_set_json is null or invalid UTF-8", "mobile.cabi"));
    }
    // Parsing happens before the runtime-thread refusal, so malformed JSON is reported even on a
    // library thread. The parser's message is embedded in the error text.
    auto set = policy::RuleSet::from_json(*text);
    if (!set) {
      return std::unexpected(QuorbError::new_owned(
          "ffi.invalid_argument", fmt::format("invalid rule set JSON: {}", set.error().to_string()), "mobile.cabi"));
    }
    if (auto refused = refused_blocking()) return std::unexpected(std::move(*refused));
    // The service answers with the identifier of the rule set it stored, which is returned to the
    // caller.
    auto id = s.apply_rule_set(std::move(*set));
    if (!id) return std::unexpected(std::move(id.error()));
    return json::Value{{"rule_set_id", *id}};
  });
}

char* quorb_mobile_service_rule_set_count_json(QuorbMobileService* handle) {
  return control_answer(handle, [](service::QuorbMobileService& s) -> Result<json::Value, QuorbError> {
    // A plain read with no runtime-thread check.
    return json::Value{{"rule_set_count", s.active_rule_set_count()}};
  });
}

char* quorb_mobile_service_reset_udp_bridge_cache_json(QuorbMobileService* handle) {
  return control_answer(handle, [](service::QuorbMobileService& s) -> Result<json::Value, QuorbError> {
    auto r = s.reset_udp_bridge_cache();
    if (!r) return std::unexpected(std::move(r.error()));
    // Forwards all three fields of the service's reset answer, so a request that was not accepted
    // still answers as data with its reason.
    return json::Value{{"accepted", r->accepted}, {"running", r->running}, {"reason", r->reason}};
  });
}

char* quorb_mobile_service_test_rule_json(QuorbMobileService* handle, const char* domain) {
  return control_answer(handle, [domain](service::QuorbMobileService& s) -> Result<json::Value, QuorbError> {
    auto text = c_str_arg(domain);
    if (!text) return std::unexpected(QuorbError::new_owned("ffi.invalid_argument", "domain is null or invalid UTF-8", "mobile.cabi"));
    // test_rule yields a decision directly and cannot fail; only the domain argument can be
    // rejected.
    return route_decision_value(s.test_rule(*text));
  });
}

}  // extern "C"
