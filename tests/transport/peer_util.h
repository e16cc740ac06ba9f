#pragma once
// Peers of the transport tests on top of the harness.
#include <memory>
#include <string>
#include <vector>

#include "support/free_port.h"
#include "support/process.h"

namespace quorb::transport::test {

struct NodePeer {
  std::unique_ptr<quorb::test::PeerProcess> process;
  std::uint16_t port = 0;
};

// A Node.js script of tests/peers/ that takes its port as first argument.
inline NodePeer start_node_peer(const std::string& script) {
  NodePeer peer{std::make_unique<quorb::test::PeerProcess>(script), quorb::test::free_tcp_port()};
  peer.process->start({"node", (quorb::test::peers_dir() / script).string(), std::to_string(peer.port)});
  peer.process->wait_tcp_listening(peer.port);
  return peer;
}

}  // namespace quorb::transport::test
