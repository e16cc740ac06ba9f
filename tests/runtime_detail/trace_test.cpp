/*
 * Checks how MixedListenerTrace reads JSON, using a table of documents each paired with the exact
 * text read_as_text gives back. That text is either the value rendered as compact JSON with every
 * member, or the error message with its position. Two shared strings let rows add members to one
 * entry and compare the result against its full rendering.
 */
#include "runtime_detail/trace.h"

#include <gtest/gtest.h>

#include <string>

#include "outcome.h"

namespace quorb::runtime_detail {
namespace {

using testing::Case;
using testing::read_as_text;

// The five members an entry must have, written without braces, so rows can append more members
// before closing the object.
const std::string kEntry =
    R"("listener_name":"mix","inbound_tag":"inbound:t1","protocol":"trojan","classifier_source":"tls",)"
    R"("candidate_hit":"c1")";
// How that entry renders: the six members it leaves out come back as null, or as false for
// fallback_taken.
const std::string kEntryText =
    R"({"listener_name":"mix","inbound_tag":"inbound:t1","protocol":"trojan","classifier_source":"tls",)"
    R"("candidate_hit":"c1","transport_unwrap":null,"user_resolution":null,"contract_combo":null,)"
    R"("fallback_taken":false,"fallback_target":null,"fallback_behavior":null})";

class TraceTable : public ::testing::TestWithParam<Case> {};

TEST_P(TraceTable, ReadsOrFailsWithTheExactText) {
  EXPECT_EQ(read_as_text<MixedListenerTrace>(GetParam().doc), GetParam().expected);
}

// The rows show that entries is required and may not be null, while both summary lists default to
// empty. An entry in array form needs all eleven values, yet a node summary array takes as few as
// three of its six, and the rest default to zero and empty maps. Counts must be unsigned integers,
// so -1 and 1.5 fail. A repeated count key keeps its last value. A count map rejects null, and so
// does fallback_taken, although fallback_taken may be left out.
INSTANTIATE_TEST_SUITE_P(
    Document, TraceTable,
    ::testing::Values(
        Case{"OnlyEntries", R"({"entries":[]})", R"({"entries":[],"listener_summaries":[],"node_summaries":[]})"},
        Case{"WithoutEntries", R"({"node_summaries":[]})", "missing field `entries` at line 1 column 21"},
        Case{"EntriesNull", R"({"entries":null})", "invalid type: null, expected a sequence at line 1 column 15"},
        Case{"EntryDefaults", R"({"entries":[{)" + kEntry + "}]}",
             R"({"entries":[)" + kEntryText + R"(],"listener_summaries":[],"node_summaries":[]})"},
        Case{"EntryWithoutCandidateHit", R"({"entries":[{"listener_name":"mix","inbound_tag":"i","protocol":"p",)"
                                         R"("classifier_source":"s"}]})",
             "missing field `candidate_hit` at line 1 column 92"},
        Case{"EntryPositionalComplete",
             R"({"entries":[["mix","inbound:t1","trojan","tls","c1",null,null,null,false,null,null]]})",
             R"({"entries":[)" + kEntryText + R"(],"listener_summaries":[],"node_summaries":[]})"},
        Case{"EntryPositionalShort", R"({"entries":[["mix","inbound:t1","trojan","tls"]]})",
             "invalid length 4, expected struct MixedListenerTraceEntry with 11 elements at line 1 column 47"},
        Case{"NodeSummaryFirstThree", R"({"entries":[],"node_summaries":[["n1",{},{"a":1}]]})",
             R"({"entries":[],"listener_summaries":[],"node_summaries":[{"node_id":"n1","user_resolutions":{},)"
             R"("contract_combos":{"a":1},"fallback_success_count":0,"fallback_targets":{},"fallback_behaviors":{}}]})"},
        Case{"NodeSummaryTwo", R"({"entries":[],"node_summaries":[["n1",{}]]})",
             "invalid length 2, expected struct MixedListenerNodeSummary with 6 elements at line 1 column 41"},
        Case{"CandidateHitNegative",
             R"({"entries":[],"listener_summaries":[{"listener_name":"l","candidate_hits":{"a":-1},"transport_unwraps":{}}]})",
             "invalid value: integer `-1`, expected u64 at line 1 column 81"},
        Case{"CandidateHitFraction",
             R"({"entries":[],"listener_summaries":[{"listener_name":"l","candidate_hits":{"a":1.5},"transport_unwraps":{}}]})",
             "invalid type: floating point `1.5`, expected u64 at line 1 column 82"},
        Case{"CandidateHitRepeated",
             R"({"entries":[],"listener_summaries":[{"listener_name":"l","candidate_hits":{"a":1,"a":4},"transport_unwraps":{}}]})",
             R"({"entries":[],"listener_summaries":[{"listener_name":"l","candidate_hits":{"a":4},"transport_unwraps":{}}],)"
             R"("node_summaries":[]})"},
        Case{"ListenerSummaryWithoutUnwraps",
             R"({"entries":[],"listener_summaries":[{"listener_name":"l","candidate_hits":{}}]})",
             "missing field `transport_unwraps` at line 1 column 77"},
        Case{"CountMapNull", R"({"entries":[],"node_summaries":[{"node_id":"n","user_resolutions":null}]})",
             "invalid type: null, expected a map at line 1 column 70"},
        Case{"FallbackTakenNull", R"({"entries":[{)" + kEntry + R"(,"fallback_taken":null}]})",
             "invalid type: null, expected a boolean at line 1 column 150"}),
    testing::case_name);

}  // namespace
}  // namespace quorb::runtime_detail
