/*
 * Checks how RuntimeSnapshot reads a JSON document, using a table of documents each paired with
 * the exact text expected back. The helpers at the top build documents by pasting in raw JSON
 * fragments, so a row can bring in any malformed or alternative form. Each row goes through
 * read_as_text, which gives either the value written back as compact JSON or the error message
 * with its line and column. A last test reads through from_json and checks the fields directly.
 */
#include "runtime_detail/snapshot.h"

#include <gtest/gtest.h>

#include <string>

#include "outcome.h"

namespace quorb::runtime_detail {
namespace {

using testing::Case;
using testing::read_as_text;

// Pastes instance and nodes in unchanged, with no quoting or checks, so a fragment can be an
// array, a number or broken text; nodes defaults to an empty list.
std::string snapshot(const std::string& instance, const std::string& nodes = "[]") {
  return R"({"instance":)" + instance + R"(,"nodes":)" + nodes + "}";
}
// Fixes the handle and the Running state. With "{}" the result is 70 characters long, so the "x"
// that FollowedByText appends sits at column 71, the column its error names.
std::string with_metadata(const std::string& metadata) {
  return snapshot(R"({"handle":"h","state":"Running","metadata":)" + metadata + "}");
}
// Wraps the node fragment as the only element of the node list, under an instance with empty
// metadata.
std::string with_node(const std::string& node) {
  return snapshot(R"({"handle":"h","state":"Running","metadata":{}})", "[" + node + "]");
}

class SnapshotTable : public ::testing::TestWithParam<Case> {};

TEST_P(SnapshotTable, ReadsOrFailsWithTheExactText) {
  EXPECT_EQ(read_as_text<RuntimeSnapshot>(GetParam().doc), GetParam().expected);
}

// In the rows, a node handle may be an object or a two-element array, and a state may be a name or
// a one-member object holding null; both are case-exact. Metadata values must be strings, a
// repeated key keeps its last value, and keys come out sorted. Unknown members are skipped. An
// instance or node may be an array in member order, but a node array needs all three values even
// when protocol is null. In StateLowerCase the instance opens at column 13, so the quoted
// "running" ends at column 43, where the error points.
INSTANTIATE_TEST_SUITE_P(
    Document, SnapshotTable,
    ::testing::Values(
        Case{"Complete", with_metadata("{}"),
             R"({"instance":{"handle":"h","state":"Running","metadata":{}},"nodes":[]})"},
        Case{"NodeProtocolNullOrAbsent",
             snapshot(R"({"handle":"h","state":"Failed","metadata":{}})",
                      R"([{"handle":{"instance_id":"i","node_id":"n"},"state":"Stopped","protocol":null},)"
                      R"({"handle":["i","m"],"state":{"Stopped":null}}])"),
             R"({"instance":{"handle":"h","state":"Failed","metadata":{}},"nodes":[)"
             R"({"handle":{"instance_id":"i","node_id":"n"},"state":"Stopped","protocol":null},)"
             R"({"handle":{"instance_id":"i","node_id":"m"},"state":"Stopped","protocol":null}]})"},
        Case{"StateLowerCase", snapshot(R"({"handle":"h","state":"running","metadata":{}})"),
             "unknown variant `running`, expected one of `Pending`, `Starting`, `Running`, `Reloading`, `Stopped`, "
             "`Failed` at line 1 column 43"},
        Case{"StateObjectWithTwoMembers", snapshot(R"({"handle":"h","state":{"Stopped":null,"x":1},"metadata":{}})"),
             "expected value at line 1 column 49"},
        Case{"StateNumber", snapshot(R"({"handle":"h","state":3,"metadata":{}})"),
             "expected value at line 1 column 35"},
        Case{"MetadataKeyRepeated", with_metadata(R"({"k":"1","a":"x","k":"2"})"),
             R"({"instance":{"handle":"h","state":"Running","metadata":{"a":"x","k":"2"}},"nodes":[]})"},
        Case{"MetadataNumber", with_metadata(R"({"k":5})"),
             "invalid type: integer `5`, expected a string at line 1 column 61"},
        Case{"MetadataNumberAsText", with_metadata(R"({"k":"5"})"),
             R"({"instance":{"handle":"h","state":"Running","metadata":{"k":"5"}},"nodes":[]})"},
        Case{"UnknownMembers",
             R"({"x":[{}],"instance":{"handle":"h","pid":7,"state":"Running","metadata":{}},"nodes":[],"y":null})",
             R"({"instance":{"handle":"h","state":"Running","metadata":{}},"nodes":[]})"},
        Case{"InstanceWithoutMetadata", snapshot(R"({"handle":"h","state":"Running"})"),
             "missing field `metadata` at line 1 column 44"},
        Case{"InstancePositional", snapshot(R"(["h","Pending",{"k":"v"}])"),
             R"({"instance":{"handle":"h","state":"Pending","metadata":{"k":"v"}},"nodes":[]})"},
        Case{"NodePositionalShort", with_node(R"([["i","n"],"Running"])"),
             "invalid length 2, expected struct NodeSnapshot with 3 elements at line 1 column 89"},
        Case{"NodePositional", with_node(R"([["i","n"],"Running",null])"),
             R"({"instance":{"handle":"h","state":"Running","metadata":{}},"nodes":[)"
             R"({"handle":{"instance_id":"i","node_id":"n"},"state":"Running","protocol":null}]})"},
        Case{"HandleWithoutNodeId", with_node(R"({"handle":{"instance_id":"i"},"state":"Running"})"),
             "missing field `node_id` at line 1 column 97"},
        Case{"WithoutNodes", R"({"instance":{"handle":"h","state":"Running","metadata":{}}})",
             "missing field `nodes` at line 1 column 59"},
        Case{"NotARecord", "null", "invalid type: null, expected struct RuntimeSnapshot at line 1 column 4"},
        Case{"FollowedByText", with_metadata("{}") + "x", "trailing characters at line 1 column 71"}),
    testing::case_name);

// A metadata value that holds escaped JSON comes back unescaped and is kept as plain text.
TEST(RuntimeSnapshot, FromJsonKeepsTheMetadata) {
  auto s = RuntimeSnapshot::from_json(with_metadata(R"({"protocol.vless_runtime_json":"{\"nodes\":[]}"})"));
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->instance.metadata.at("protocol.vless_runtime_json"), R"({"nodes":[]})");
  EXPECT_EQ(s->instance.state, SnapshotState::Running);
}

}  // namespace
}  // namespace quorb::runtime_detail
