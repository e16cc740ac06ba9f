/*
 * Looks up the local proxy's logger on the first call and keeps that reference.
 */
#include "proxy/log.h"

#include "base/log.h"

namespace quorb::proxy {

spdlog::logger& local_proxy_log() {
  static const auto& logger = held_logger(kLocalProxyLogTarget);
  return *logger;
}

}  // namespace quorb::proxy
