#pragma once
// What the local proxy needs from the outbound node: a stream to a target
// through the node, the same with a first payload, one UDP exchange through
// the node, and the node's name and address for messages. The outbound
// connector implements it; sessions hold it by shared pointer.
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.h"
#include "net/connector_error.h"
#include "net/proxy_stream.h"

namespace quorb::proxy {

class ProxyUpstream {
 public:
  virtual ~ProxyUpstream() = default;

  // "shadowsocks", "trojan", "vless", ...: the protocol of ConnectionEstablished events.
  virtual std::string protocol_name() const = 0;
  // The node's server host and port as configured.
  virtual std::string server() const = 0;
  virtual std::uint16_t server_port() const = 0;

  // A stream carrying the target's bytes through the node. No time limit of
  // its own; cancellation ends the attempt.
  virtual boost::asio::awaitable<net::ConnectorResult<net::ProxyStreamPtr>> connect_stream(std::string host,
                                                                                           std::uint16_t port) = 0;
  // As connect_stream, with payload reaching the target before any later
  // byte. An empty payload is connect_stream. By default the payload is
  // written and flushed once the stream is open; protocols that can carry
  // it in their request header override this.
  virtual boost::asio::awaitable<net::ConnectorResult<net::ProxyStreamPtr>> connect_with_initial_payload(
      std::string host, std::uint16_t port, Bytes payload);
  // Sends one datagram to the target through the node and returns the
  // payload of one answer; applies its own time limits.
  virtual boost::asio::awaitable<net::ConnectorResult<Bytes>> relay_udp(std::string host, std::uint16_t port,
                                                                        Bytes payload) = 0;
};

using ProxyUpstreamPtr = std::shared_ptr<ProxyUpstream>;

// The proxy's replaceable outbound. Sessions take the current value once at
// their start; a replacement affects only later sessions.
class ConnectorCell {
 public:
  explicit ConnectorCell(ProxyUpstreamPtr upstream) : upstream_(std::move(upstream)) {}

  ProxyUpstreamPtr load() const {
    std::shared_lock lock(mutex_);
    return upstream_;
  }
  // The previous value is released after the lock.
  void store(ProxyUpstreamPtr upstream) {
    std::unique_lock lock(mutex_);
    upstream_.swap(upstream);
  }

 private:
  mutable std::shared_mutex mutex_;
  ProxyUpstreamPtr upstream_;
};

}  // namespace quorb::proxy
