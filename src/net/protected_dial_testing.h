#pragma once
// Test seam of the system resolver: the blocking lookup its threads run.
#include <functional>
#include <memory>
#include <string>

#include "net/protected_dial.h"

namespace quorb::net::testing {

using BlockingLookup = std::function<IoResult<TcpEndpoints>(const std::string& host, const std::string& port)>;

// Lookups submitted from now on run this in place of getaddrinfo; each one
// keeps its copy until its lookup thread has finished with it. Null restores
// getaddrinfo.
void set_blocking_lookup(std::shared_ptr<const BlockingLookup> lookup);

}  // namespace quorb::net::testing
