#include "proxy/log.h"

#include "base/log.h"

namespace quorb::proxy {

// Never destroyed: runtime threads may still log while the process exits.
spdlog::logger& local_proxy_log() {
  static const auto* logger = new std::shared_ptr<spdlog::logger>(named_logger(kLocalProxyLogTarget));
  return **logger;
}

}  // namespace quorb::proxy
