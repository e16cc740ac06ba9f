/*
 * Starts the local REALITY server script under node with Vision on, a fresh X25519 key pair and a
 * free port, and blocks until the process prints "listening". The members are declared key, port,
 * process, so all three are set before the constructor body builds the command line from them.
 * Tests dial the node with the public half of the key and afterwards read its log to see which
 * connections it counted and how it answered each one.
 */
#pragma once
// The REALITY stand-in with Vision on, for one test: its key, port, process
// and log.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "crypto/key_exchange.h"
#include "support/free_port.h"
#include "support/process.h"

namespace quorb::test {

inline std::string reality_key_text(ByteView key) { return base64_encode(key, Base64Alphabet::UrlSafe, false); }

struct RealityVisionNode {
  crypto::X25519KeyPair key = crypto::x25519_generate();
  std::uint16_t port = free_tcp_port();
  PeerProcess process{"reality-vision"};

  RealityVisionNode(std::string_view uuid, std::vector<std::string> extra) {
    std::vector<std::string> argv{"node", (peers_dir() / "reality-server.mjs").string(), "--port",
                                  std::to_string(port), "--private-key=" + reality_key_text(key.private_key),
                                  "--short-ids", "a1b2", "--server-names", "www.example.com", "--vision", "--uuid",
                                  std::string(uuid)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process.start(argv);
    // Dialling any earlier could reach a port that nothing has bound yet.
    process.wait_output("listening");
  }
  std::string log() const {
    std::ifstream in(process.log_path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

}  // namespace quorb::test
