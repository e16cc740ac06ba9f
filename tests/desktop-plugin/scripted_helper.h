#pragma once
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace quorb::test {

// What the scripted server does with one connection that sent a request.
struct ScriptedReply {
  std::string text;
  int fd_count = 0;      // memfds named "scripted-fd" sent with the text
  bool silent = false;   // close without a reply
  bool stall = false;    // keep the connection open without a reply
};

// A unix-socket server on a temp path that answers requests from a queue
// (a close reply once the queue is empty) and records what it received.
// It points QUORB_TUNHELPER_SOCKET at itself while it lives.
class ScriptedHelper {
 public:
  ScriptedHelper();
  ~ScriptedHelper();
  ScriptedHelper(const ScriptedHelper&) = delete;
  ScriptedHelper& operator=(const ScriptedHelper&) = delete;

  void push(ScriptedReply reply);
  // Requests in order; a connection that closed without sending gives "".
  std::vector<std::string> requests();
  const std::string& path() const { return path_; }
  // Waits until n connections are done with (the server's descriptors closed).
  void wait_served(std::size_t n);

 private:
  void serve();

  TempDir dir_{"scripted-helper"};
  std::string path_;
  int listen_fd_ = -1;
  std::mutex mutex_;
  std::deque<ScriptedReply> replies_;
  std::vector<std::string> requests_;
  std::vector<int> stalled_;
  std::condition_variable served_cv_;
  std::size_t served_ = 0;
  std::thread thread_;
};

// Descriptors of this process that refer to a memfd named name.
int open_memfds(const std::string& name);

}  // namespace quorb::test
