#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace quorb::test {

// A peer that cannot start, dies, or is not ready in time. The message names
// the peer and carries the tail of its log. Thrown from test bodies and
// fixtures, gtest reports it as a failure of the test.
class PeerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using TemplateValues = std::map<std::string, std::string, std::less<>>;

// Replaces every {{NAME}} in text by values[NAME]; inserted text is not
// scanned again. Throws PeerError for a placeholder without a value.
std::string fill_template(std::string_view text, const TemplateValues& values);

// tests/peers/ of the source tree.
std::filesystem::path peers_dir();
// The text of tests/peers/<relative>.
std::string peer_template(std::string_view relative);

inline constexpr std::chrono::milliseconds kPeerReadyLimit{15000};
inline constexpr std::chrono::milliseconds kPeerStopGrace{3000};

// A real peer program run for one test. It gets a temp dir of its own (its
// working directory, holding its configs and its log), runs in a process
// group of its own with stdout and stderr going to the log, and is killed if
// the test process dies. The destructor stops it and reaps every process of
// its group; when the current test has failed it prints the log tail.
// Start peers from the thread that outlives them (the test's main thread):
// the kernel kills the peer when the thread that started it exits.
class PeerProcess {
 public:
  explicit PeerProcess(std::string name);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  const std::string& name() const { return name_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path log_path() const;

  // Writes text as dir()/file_name and returns its path.
  std::filesystem::path write_file(std::string_view file_name, std::string_view text) const;
  // Fills tests/peers/<template_path> with values and writes it as dir()/file_name.
  std::filesystem::path write_config(std::string_view file_name, std::string_view template_path,
                                     const TemplateValues& values) const;

  // Starts argv; argv[0] is looked up in PATH. env entries "NAME=value" are
  // added to (or replace in) the inherited environment. Throws PeerError when
  // the program is missing or cannot be executed. Once per object.
  void start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

  // Wait until a process of the peer's group holds a listening TCP socket /
  // a bound UDP socket on port (any local address). Throws PeerError with the
  // log tail when the peer exits first or the limit passes.
  void wait_tcp_listening(std::uint16_t port, std::chrono::milliseconds limit = kPeerReadyLimit);
  void wait_udp_bound(std::uint16_t port, std::chrono::milliseconds limit = kPeerReadyLimit);
  // Waits until a line of the log contains needle and returns that line.
  std::string wait_output(std::string_view needle, std::chrono::milliseconds limit = kPeerReadyLimit);

  pid_t pid() const { return pid_; }
  // True while the main process has not exited.
  bool running();
  // "running", "exited with code N" or "killed by signal N (SIGNAME)", the
  // latter two after "stopped: " when stop() ended it.
  std::string status();

  // SIGTERM to the group, SIGKILL after grace, then reaps the process and
  // any member of its group. Safe to call again.
  void stop(std::chrono::milliseconds grace = kPeerStopGrace);

  // The last lines of the log.
  std::string log_tail(std::size_t lines = 30) const;

 private:
  bool poll_exit();
  template <class Ready>
  void wait_until(std::string_view what, std::chrono::milliseconds limit, Ready ready);

  std::string name_;
  TempDir dir_;
  std::string command_;
  pid_t pid_ = -1;
  bool exited_ = false;  // the main process exited; it stays a zombie until stop()
  bool reaped_ = false;
  std::string exit_text_;
};

struct CommandResult {
  int exit_code = -1;  // 128 + signal number when killed by a signal
  std::string out;
  std::string err;
};

// Runs argv to completion in its own process group, stdin from /dev/null, and
// collects its output. Throws PeerError when it cannot start or outlives
// limit (it is killed first). keep_fd, when not -1, is inherited under its
// own number.
CommandResult run_command(const std::vector<std::string>& argv,
                          std::chrono::milliseconds limit = std::chrono::milliseconds{30000}, int keep_fd = -1);

}  // namespace quorb::test
