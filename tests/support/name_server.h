#pragma once
#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace quorb::test {

// A name server on UDP <address>:53, run by a thread of its own. A query for
// one of the answered names gets its IPv4 address (A) or an empty answer
// (any other type); a query for any other name is read and never answered.
// Stops on destruction.
class StandInNameServer {
 public:
  StandInNameServer(std::string address, std::map<std::string, std::string> answered);
  ~StandInNameServer();
  StandInNameServer(const StandInNameServer&) = delete;
  StandInNameServer& operator=(const StandInNameServer&) = delete;

  const std::string& address() const { return address_; }
  // Names asked for that got no answer, so far.
  std::size_t silent_names_seen() const;

 private:
  void run();

  std::string address_;
  std::map<std::string, std::string> answered_;
  int socket_ = -1;
  int wake_ = -1;
  mutable std::mutex mutex_;
  std::set<std::string> silent_;
  std::thread thread_;
};

// This process's lookups go to a stand-in that answers `answered` only: a
// private mount namespace with its own resolv.conf (a resolver time-out far
// beyond any test's) and a hosts file naming localhost alone. Must be made
// before any thread starts: threads keep the mount namespace they started in.
struct PrivateNameServer {
  explicit PrivateNameServer(std::map<std::string, std::string> answered = {});
  StandInNameServer server;
  TempDir dir{"quorb-lookup"};
};

// A per-process loopback address (127.83.x.y) for a stand-in server on a
// well-known port, so that tests running side by side do not collide.
std::string process_loopback_address();

}  // namespace quorb::test
