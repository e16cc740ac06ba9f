#pragma once
// The runtime snapshot of one server instance: its handle, state and text
// metadata, and one handle, state and protocol per node. Read only; of a
// snapshot the builders consult the instance's metadata alone.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace quorb::runtime_detail {

enum class SnapshotState : std::uint8_t { Pending, Starting, Running, Reloading, Stopped, Failed };

constexpr auto describe(json::Tag<SnapshotState>) {
  return json::enumeration<SnapshotState>("SnapshotState", "Pending", "Starting", "Running", "Reloading",
                                          "Stopped", "Failed");
}

struct NodeHandle {
  std::string instance_id;
  std::string node_id;

  bool operator==(const NodeHandle&) const = default;
};

constexpr auto describe(json::Tag<NodeHandle>) {
  return json::record<NodeHandle>("NodeHandle", json::required("instance_id", &NodeHandle::instance_id),
                                  json::required("node_id", &NodeHandle::node_id));
}

struct NodeSnapshot {
  NodeHandle handle;
  SnapshotState state = SnapshotState::Pending;
  std::optional<std::string> protocol;

  bool operator==(const NodeSnapshot&) const = default;
};

constexpr auto describe(json::Tag<NodeSnapshot>) {
  return json::record<NodeSnapshot>("NodeSnapshot", json::required("handle", &NodeSnapshot::handle),
                                    json::required("state", &NodeSnapshot::state),
                                    json::optional("protocol", &NodeSnapshot::protocol));
}

struct InstanceSnapshot {
  std::string handle;
  SnapshotState state = SnapshotState::Pending;
  // Values are texts only; documents travel in it as JSON text.
  std::map<std::string, std::string> metadata;

  bool operator==(const InstanceSnapshot&) const = default;
};

constexpr auto describe(json::Tag<InstanceSnapshot>) {
  return json::record<InstanceSnapshot>("InstanceSnapshot", json::required("handle", &InstanceSnapshot::handle),
                                        json::required("state", &InstanceSnapshot::state),
                                        json::required("metadata", &InstanceSnapshot::metadata));
}

struct RuntimeSnapshot {
  InstanceSnapshot instance;
  std::vector<NodeSnapshot> nodes;

  // The whole document; the error's display text ends in the position.
  static json::Result<RuntimeSnapshot> from_json(std::string_view text);

  bool operator==(const RuntimeSnapshot&) const = default;
};

constexpr auto describe(json::Tag<RuntimeSnapshot>) {
  return json::record<RuntimeSnapshot>("RuntimeSnapshot", json::required("instance", &RuntimeSnapshot::instance),
                                       json::required("nodes", &RuntimeSnapshot::nodes));
}

}  // namespace quorb::runtime_detail
