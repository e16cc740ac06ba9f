#pragma once
// Outbound nodes on loopback for the local proxy tests, each reached through
// a real connector: a raw-target node that relays every stream to one port,
// a node that never accepts, connectors refused before any I/O, and a
// Shadowsocks node that answers UDP datagrams.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "connector/proxy_connector.h"

namespace quorb::proxy::test {

// Reads the raw-target header of each connection, records its target
// ("host:port") and relays the rest to 127.0.0.1:to_port, in both
// directions; a reset on one side resets the other.
class RawTargetNode {
 public:
  explicit RawTargetNode(std::uint16_t to_port);
  ~RawTargetNode();
  RawTargetNode(const RawTargetNode&) = delete;
  RawTargetNode& operator=(const RawTargetNode&) = delete;

  std::uint16_t port() const { return port_; }
  // A "rawtcp-target" connector to this node.
  connector::ProxyConnector connector() const;
  std::vector<std::string> targets() const;

 private:
  void accept_loop();
  void serve(int client);
  bool keep(int fd);

  std::uint16_t to_port_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A "rawtcp-target" connector to a listener whose accept queue is full:
// the node drops every SYN, so a dial waits until it is cancelled.
connector::ProxyConnector hanging_node();

// Refused before any I/O: "config error: HTTPUpgrade transport is parsed
// but not supported by the live relay yet".
connector::ProxyConnector unsupported_node();
inline constexpr std::string_view kUnsupportedNodeError =
    "config error: HTTPUpgrade transport is parsed but not supported by the live relay yet";

// A "rawtcp-target" connector to a closed port on 127.0.0.1.
connector::ProxyConnector refusing_node();

// A Shadowsocks (aes-128-gcm) node on 127.0.0.1 answering each UDP datagram
// with kUdpAnswerPrefix followed by its payload; records "udp host:port".
class ShadowsocksUdpNode {
 public:
  static constexpr std::string_view kUdpAnswerPrefix = "via-node:";
  ShadowsocksUdpNode();
  ~ShadowsocksUdpNode();
  ShadowsocksUdpNode(const ShadowsocksUdpNode&) = delete;
  ShadowsocksUdpNode& operator=(const ShadowsocksUdpNode&) = delete;

  std::uint16_t port() const { return port_; }
  connector::ProxyConnector connector() const;
  std::vector<std::string> targets() const;

 private:
  void loop();

  int socket_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::thread thread_;
};

// A Shadowsocks 2022 node whose key does not decode: every dial fails with
// "handshake failed: shadowsocks crypto error: invalid aead-2022 key
// encoding", a UDP exchange before any I/O.
connector::ProxyConnector bad_key_shadowsocks_node();

}  // namespace quorb::proxy::test
