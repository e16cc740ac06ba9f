#pragma once
// The mobile service handle behind QuorbMobileService*, shared by the files
// of the mobile exports.
#include <memory>

#include "service/mobile_service.h"

struct QuorbMobileService {
  std::unique_ptr<quorb::service::QuorbMobileService> service;
};
