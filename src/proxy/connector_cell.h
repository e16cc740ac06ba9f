#pragma once
// The local proxy's replaceable outbound: the node's connector, which the
// sessions dial through directly.
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "connector/proxy_connector.h"

namespace quorb::proxy {

using ConnectorPtr = std::shared_ptr<const connector::ProxyConnector>;

// Sessions take the current value once at their start; a replacement
// affects only later sessions.
class ConnectorCell {
 public:
  explicit ConnectorCell(connector::ProxyConnector connector)
      : connector_(std::make_shared<const connector::ProxyConnector>(std::move(connector))) {}

  ConnectorPtr load() const {
    std::shared_lock lock(mutex_);
    return connector_;
  }
  // The previous value is released after the lock.
  void store(connector::ProxyConnector connector) {
    ConnectorPtr next = std::make_shared<const connector::ProxyConnector>(std::move(connector));
    std::unique_lock lock(mutex_);
    connector_.swap(next);
  }

 private:
  mutable std::shared_mutex mutex_;
  ConnectorPtr connector_;
};

}  // namespace quorb::proxy
