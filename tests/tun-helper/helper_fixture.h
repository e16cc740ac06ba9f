#pragma once
#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "daemon.h"
#include "support/temp_dir.h"

namespace quorb::test {

using Argv = std::vector<std::string>;

// Splits "a b c" into words (expectations of argument vectors without blanks).
Argv words(std::string_view text);

// One reply as the plug-in receives it: text and an attached descriptor.
struct HelperReply {
  bool got_reply = false;  // false: the daemon closed without a reply
  std::string text;
  int fd = -1;  // owned by the caller
};

int connect_unix(const std::string& path);
HelperReply receive_reply(int sock);
// Connects, writes request with one write, receives the reply.
HelperReply helper_exchange(const std::string& path, std::string_view request);

// Inode of an open descriptor.
ino_t inode_of(int fd);
// How many descriptors of this process refer to the fake utun.
int open_fake_utuns();

// The daemon core served on a temp unix socket from a thread, with a fake
// utun opener (a memfd named utun7) and a recording tool seam that answers
// like a small macOS host: a default route via 192.168.1.1 on en0, "Wi-Fi"
// on en0, and a host-route table whose "add" fails for a route it holds.
class HelperDaemon {
 public:
  struct Result {
    int rc = 0;
    std::string out;
  };

  explicit HelperDaemon(int io_timeout_ms = 2000, bool allow_own_uid = true);
  ~HelperDaemon();
  HelperDaemon(const HelperDaemon&) = delete;
  HelperDaemon& operator=(const HelperDaemon&) = delete;

  const std::string& path() const { return path_; }
  HelperReply request(std::string_view text) { return helper_exchange(path_, text); }

  std::vector<Argv> take_calls();
  // Exact argument vector (joined with blanks) → answer.
  void script(const std::string& joined, Result result);
  void set_saved_dns(std::string out) { saved_dns_ = std::move(out); }
  // The next opens fail with this message.
  void fail_open(std::string message) { open_error_ = std::move(message); }
  // Called with each argument vector before it is answered.
  void on_call(std::function<void(const Argv&)> hook) { hook_ = std::move(hook); }
  ino_t last_inode() const { return inode_; }
  int opens() const { return opens_; }

 private:
  static int open_tun(void* ctx, char* ifname, char* err);
  static int run_tool(void* ctx, const char* path, char* const argv[], char* out);
  Result answer(const Argv& argv);

  TempDir dir_{"tun-helper"};
  std::string path_;
  int listen_fd_ = -1;
  th_platform platform_{};
  th_config config_{};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Argv> calls_;
  std::map<std::string, Result> scripted_;
  std::map<std::string, bool> host_routes_;
  std::string saved_dns_ = "There aren't any DNS Servers set on Wi-Fi.\n";
  std::string open_error_;
  std::function<void(const Argv&)> hook_;
  ino_t inode_ = 0;
  int opens_ = 0;
};

}  // namespace quorb::test
