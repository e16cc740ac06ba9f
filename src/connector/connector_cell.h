#pragma once
// A replaceable outbound: the node's connector, swapped whole by a hot update
// (the local proxy and the TUN engine hold one).
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "connector/proxy_connector.h"

namespace quorb::connector {

using ConnectorPtr = std::shared_ptr<const ProxyConnector>;

// Users take the current value once at their start; a replacement affects
// only later ones.
class ConnectorCell {
 public:
  explicit ConnectorCell(ProxyConnector connector)
      : connector_(std::make_shared<const ProxyConnector>(std::move(connector))) {}

  ConnectorPtr load() const {
    std::shared_lock lock(mutex_);
    return connector_;
  }
  // The previous value is released after the lock.
  void store(ProxyConnector connector) {
    ConnectorPtr next = std::make_shared<const ProxyConnector>(std::move(connector));
    std::unique_lock lock(mutex_);
    connector_.swap(next);
  }

 private:
  mutable std::shared_mutex mutex_;
  ConnectorPtr connector_;
};

}  // namespace quorb::connector
