/*
 * Runs peer programs and one-shot commands as child processes for tests and watches them through
 * /proc. spawn forks and execs each into a process group of its own, and reports a failed chdir or
 * exec back over a close-on-exec pipe. The test process becomes a child subreaper, so helpers a
 * peer started can be reaped with it. PeerProcess sends a peer's output to a log file, polls for
 * readiness (a socket held by a group member, or a log line) while watching for an early exit, and
 * stops the group with SIGTERM, then SIGKILL. run_command captures both output streams under a
 * time limit, and fill_template fills {{NAME}} placeholders.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace quorb::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Interval between readiness checks in wait_until.
constexpr milliseconds kPollStep{20};

std::string errno_text(int err) { return std::strerror(err); }

// Joins with single spaces and no quoting; the result only goes into messages and command_.
std::string join(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

std::string find_program(const std::string& name) {
  // A name that contains a slash is used as given. The search runs in the parent, before fork.
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  // An unset or empty PATH falls back to this list. An empty entry means the current directory, so
  // "/bin::/usr/bin" tries "./name" second.
  std::string path = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t begin = 0;
  // The <= also visits the empty entry after a trailing colon.
  while (begin <= path.size()) {
    std::size_t end = path.find(':', begin);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(begin, end - begin);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    begin = end + 1;
  }
  throw PeerError("program \"" + name + "\" not found in PATH (scripts/setup.sh installs the test peers)");
}

std::vector<std::string> merged_environment(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& entry : overrides) {
    auto eq = entry.find('=');
    // The key keeps its '=', so "PATH=x" removes entries starting with "PATH=" but not "PATHX=".
    // An entry without '=' is its own key, so "FOO" removes both FOO=... and FOOBAR=.... A later
    // override of the same key replaces an earlier one.
    std::string key = entry.substr(0, eq == std::string::npos ? entry.size() : eq + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(key); });
    env.push_back(entry);
  }
  return env;
}

// The pointers point into strings, so that vector must outlive the result and stay unchanged. The
// trailing nullptr is what execve expects.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Orphaned grandchildren of a peer (plugins it started) become our children,
// so stopping a peer can reap its whole group.
void become_subreaper() {
  static std::once_flag once;
  // Runs once per process; prctl's result is not checked.
  std::call_once(once, [] { ::prctl(PR_SET_CHILD_SUBREAPER, 1); });
}

struct SpawnIo {
  int in = -1, out = -1, err = -1;
  // spawn always puts in, out and err onto 0, 1 and 2; keep -1 means no extra descriptor.
  int keep = -1;  // a further descriptor the program inherits as it is
};

// fork + exec into a new process group. The child only makes
// async-signal-safe calls: the test process may have threads.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::filesystem::path& cwd, SpawnIo io) {
  if (argv.empty()) throw PeerError("empty command");
  become_subreaper();
  // All allocation and path lookup happen here, before fork, because the child may only make
  // async-signal-safe calls.
  std::string program = find_program(argv[0]);
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = merged_environment(env);
  std::vector<char*> c_args = c_strings(args);
  std::vector<char*> c_env = c_strings(envs);
  std::string dir = cwd.string();

  // A successful exec closes the child's write end, so the parent reads EOF. A failed chdir or
  // exec sends errno through the pipe instead.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw PeerError("pipe2: " + errno_text(errno));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw PeerError("fork: " + errno_text(err));
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // PR_SET_PDEATHSIG kills the child when its parent dies; the getppid check covers a parent
    // that died before prctl took effect.
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    ::dup2(io.in, 0);
    ::dup2(io.out, 1);
    ::dup2(io.err, 2);
    // Everything else the test process holds closes at exec.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // The keep descriptor is unmarked after the blanket marking, so it survives exec.
    if (io.keep >= 0) ::fcntl(io.keep, F_SETFD, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Ignored signals and the signal mask survive exec, so dispositions and the mask are reset
    // here and the peer does not inherit the test process's.
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int err = 0;
    // An empty dir means the child stays in the current directory; run_command passes one.
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
      err = errno;
    } else {
      ::execve(program.c_str(), c_args.data(), c_env.data());
      err = errno;
    }
    // _exit skips the parent's atexit handlers and stdio buffers, which the child shares as
    // copies.
    ssize_t ignored = ::write(report[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(report[1]);
  int child_err = 0;
  ssize_t n;
  do {
    // read is retried on EINTR. A full int means the child failed; zero bytes (EOF) means exec
    // succeeded.
    n = ::read(report[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    ::waitpid(pid, nullptr, 0);
    throw PeerError("cannot run " + program + ": " + errno_text(child_err));
  }
  return pid;
}

std::string describe_exit(int code, int si_code) {
  // code is an exit code or a signal number, depending on si_code; any si_code other than
  // CLD_EXITED counts as a signal. E.g. code 9 with CLD_KILLED gives "killed by signal 9
  // (SIGKILL)".
  if (si_code == CLD_EXITED) return "exited with code " + std::to_string(code);
  const char* abbrev = ::sigabbrev_np(code);
  return "killed by signal " + std::to_string(code) + " (SIG" + (abbrev ? abbrev : "?") + ")";
}

std::string describe_wait_status(int status) {
  // waitpid is never called with WUNTRACED, so a status that is not an exit is taken as a signal
  // death.
  if (WIFEXITED(status)) return describe_exit(WEXITSTATUS(status), CLD_EXITED);
  return describe_exit(WTERMSIG(status), CLD_KILLED);
}

// Kills what is left of the group of leader (whose zombie keeps the group id
// reserved), reaps leader, then reaps the members that fell to us.
int kill_and_reap_group(pid_t leader) {
  ::kill(-leader, SIGKILL);
  int status = 0;
  // Blocks until the leader exits, retrying on EINTR; status is the leader's, whatever happens to
  // the rest of the group.
  while (::waitpid(leader, &status, 0) < 0 && errno == EINTR) {
  }
  const auto deadline = Clock::now() + milliseconds{2000};
  for (;;) {
    // Members orphaned to us through the subreaper setting are reaped here without blocking.
    while (::waitpid(-leader, nullptr, WNOHANG) > 0) {
    }
    // ESRCH from the probe means no process is left in the group. Otherwise the group is killed
    // again and polled every 5 ms for up to 2 s.
    if (::kill(-leader, 0) != 0 && errno == ESRCH) break;
    if (Clock::now() > deadline) break;
    ::kill(-leader, SIGKILL);
    std::this_thread::sleep_for(milliseconds{5});
  }
  return status;
}

// Exit of pid without reaping it: nullopt while it runs.
std::optional<std::string> peek_exit(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the zombie in place, so the later waitpid in kill_and_reap_group still gets the
  // status. With WNOHANG, si_pid stays 0 while pid is still running.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid != pid) {
    return std::nullopt;
  }
  return describe_exit(info.si_status, info.si_code);
}

std::string tail_lines(const std::string& text, std::size_t lines) {
  std::size_t pos = text.size();
  if (pos > 0 && text[pos - 1] == '\n') --pos;
  std::size_t count = 0;
  while (pos > 0) {
    if (text[pos - 1] == '\n' && ++count == lines) break;
    --pos;
  }
  return text.substr(pos);
}

// Processes whose process group is pgid.
std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> out;
  std::error_code ec;
  // With an error_code, an unreadable /proc gives an empty list instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    // The command name in parentheses may contain spaces or ')', so fields are parsed from the
    // last ')': state, ppid, then pgrp.
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    // A process that vanished meanwhile gives empty text, fails the parse and is skipped.
    if (fields >> state >> ppid >> pgrp && pgrp == pgid) out.push_back(std::stoi(name));
  }
  return out;
}

// Inodes of sockets of pid's network namespace bound to port: TCP in LISTEN
// state, or UDP.
std::vector<std::string> port_inodes(pid_t pid, std::uint16_t port, bool tcp) {
  std::vector<std::string> out;
  // Each member's own /proc/<pid>/net is read, so the sockets are those of its network namespace.
  const std::string base = "/proc/" + std::to_string(pid) + "/net/";
  for (const char* file : tcp ? std::array{"tcp", "tcp6"} : std::array{"udp", "udp6"}) {
    std::ifstream in(base + file);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // The local address is hex, e.g. "0100007F:1F90", and 0x1F90 is port 8080.
      if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
      // 0A is the TCP LISTEN state; UDP has no state filter.
      if (tcp && st != "0A") continue;
      // Inode 0 is skipped. The format matches what readlink gives for a socket descriptor.
      if (inode != "0") out.push_back("socket:[" + inode + "]");
    }
  }
  return out;
}

// The namespace's socket list also holds other processes' sockets, so a port counts only when a
// group member has a descriptor on one of those sockets.
bool group_holds_port(pid_t pgid, std::uint16_t port, bool tcp) {
  for (pid_t member : group_members(pgid)) {
    auto inodes = port_inodes(member, port, tcp);
    if (inodes.empty()) continue;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(member) + "/fd", ec)) {
      std::error_code link_ec;
      auto target = std::filesystem::read_symlink(fd.path(), link_ec).string();
      if (!link_ec && std::find(inodes.begin(), inodes.end(), target) != inodes.end()) return true;
    }
  }
  return false;
}

bool is_placeholder_name(std::string_view name) {
  // A non-empty run of letters, digits and underscores.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

}  // namespace

// Scans left to right, in one pass. A "{{...}}" whose inside is not a valid name, such as "{{ }}",
// is copied as is, and the scan resumes just after its "{{". A valid name missing from values
// throws. A "{{" with no "}}" after it ends the scan, and the rest is copied. Inserted values are
// never rescanned.
std::string fill_template(std::string_view text, const TemplateValues& values) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto open = text.find("{{", pos);
    auto close = open == std::string_view::npos ? open : text.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    auto name = text.substr(open + 2, close - open - 2);
    if (!is_placeholder_name(name)) {
      out.append(text.substr(pos, open + 2 - pos));
      pos = open + 2;
      continue;
    }
    auto value = values.find(name);
    if (value == values.end()) throw PeerError("template placeholder {{" + std::string(name) + "}} has no value");
    out.append(text.substr(pos, open - pos));
    out.append(value->second);
    pos = close + 2;
  }
  out.append(text.substr(pos));
  return out;
}

std::filesystem::path peers_dir() { return QUORB_TEST_PEERS_DIR; }

std::string peer_template(std::string_view relative) { return read_file(peers_dir() / relative); }

PeerProcess::PeerProcess(std::string name) : name_(std::move(name)), dir_("quorb-peer-" + name_) {}

// started is read before stop, which leaves pid_ as it is. The log tail is printed only when the
// current test has failed, and every exception is swallowed because this is a destructor.
PeerProcess::~PeerProcess() {
  const bool started = pid_ > 0;
  try {
    stop();
    if (started && ::testing::Test::HasFailure()) {
      std::fprintf(stderr, "---- peer %s (%s), %s; last lines of its log:\n%s\n----\n", name_.c_str(),
                   command_.c_str(), exit_text_.c_str(), log_tail(40).c_str());
    }
  } catch (...) {
  }
}

std::filesystem::path PeerProcess::log_path() const { return dir_.file(name_ + ".log"); }

std::filesystem::path PeerProcess::write_file(std::string_view file_name, std::string_view text) const {
  return dir_.write(file_name, text);
}

std::filesystem::path PeerProcess::write_config(std::string_view file_name, std::string_view template_path,
                                                const TemplateValues& values) const {
  return write_file(file_name, fill_template(peer_template(template_path), values));
}

void PeerProcess::start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  if (pid_ > 0) throw PeerError("peer " + name_ + " started twice");
  command_ = join(argv);
  // One descriptor serves both stdout and stderr, so O_APPEND makes their writes land at the
  // file's end instead of at a private offset. O_TRUNC empties the log of any earlier run.
  int log = ::open(log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) throw PeerError("cannot create " + log_path().string() + ": " + errno_text(errno));
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  try {
    // The child works on its own copies at 0, 1 and 2, so the parent closes its descriptors either
    // way.
    pid_ = spawn(argv, env, dir_.path(), SpawnIo{null, log, log});
  } catch (...) {
    ::close(log);
    ::close(null);
    throw;
  }
  ::close(log);
  ::close(null);
}

bool PeerProcess::poll_exit() {
  // The exit is recorded once and cached; for an unstarted peer this returns exited_ unchanged.
  if (exited_ || pid_ < 0) return exited_;
  if (auto text = peek_exit(pid_)) {
    exited_ = true;
    exit_text_ = *text;
  }
  return exited_;
}

bool PeerProcess::running() { return pid_ > 0 && !poll_exit(); }

std::string PeerProcess::status() {
  if (pid_ < 0) return "not started";
  return poll_exit() ? exit_text_ : "running";
}

template <class Ready>
void PeerProcess::wait_until(std::string_view what, milliseconds limit, Ready ready) {
  if (pid_ < 0) throw PeerError("peer " + name_ + " was not started");
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (ready()) return;
    std::string failure;
    if (poll_exit()) {
      failure = exit_text_ + " before " + std::string(what);
    } else if (Clock::now() > deadline) {
      failure = "still not " + std::string(what) + " after " + std::to_string(limit.count()) + " ms";
    }
    if (!failure.empty()) {
      throw PeerError("peer " + name_ + " (" + command_ + ") " + failure + "; last lines of its log:\n" +
                      log_tail());
    }
    std::this_thread::sleep_for(kPollStep);
  }
}

void PeerProcess::wait_tcp_listening(std::uint16_t port, milliseconds limit) {
  wait_until("listening on TCP port " + std::to_string(port), limit,
             [&] { return group_holds_port(pid_, port, true); });
}

void PeerProcess::wait_udp_bound(std::uint16_t port, milliseconds limit) {
  wait_until("bound to UDP port " + std::to_string(port), limit,
             [&] { return group_holds_port(pid_, port, false); });
}

std::string PeerProcess::wait_output(std::string_view needle, milliseconds limit) {
  std::string found;
  wait_until("printing \"" + std::string(needle) + "\"", limit, [&] {
    // The whole log is read again on each poll; the first line containing needle is returned.
    std::istringstream log(read_file(log_path()));
    for (std::string line; std::getline(log, line);) {
      if (line.find(needle) != std::string::npos) {
        found = line;
        return true;
      }
    }
    return false;
  });
  return found;
}

void PeerProcess::stop(milliseconds grace) {
  // Does nothing for an unstarted or already reaped peer, so a second call and the destructor's
  // call are harmless.
  if (pid_ < 0 || reaped_) return;
  if (!poll_exit()) {
    ::kill(-pid_, SIGTERM);
    const auto deadline = Clock::now() + grace;
    while (!poll_exit() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds{10});
  }
  // Whatever is left of the group is then killed and reaped. An exit seen earlier keeps its own
  // text; otherwise the text is "stopped: ...".
  int status = kill_and_reap_group(pid_);
  reaped_ = true;
  if (!exited_) {
    exited_ = true;
    exit_text_ = "stopped: " + describe_wait_status(status);
  }
}

std::string PeerProcess::log_tail(std::size_t lines) const {
  std::ifstream in(log_path(), std::ios::binary);
  if (!in) return "(no log)";
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // Only the last 64 KiB are read, so long logs stay cheap; lines are counted within that window.
  const std::streamoff keep = std::min<std::streamoff>(size, 64 * 1024);
  in.seekg(size - keep);
  std::string text(static_cast<std::size_t>(keep), '\0');
  in.read(text.data(), keep);
  return tail_lines(text, lines);
}

CommandResult run_command(const std::vector<std::string>& argv, milliseconds limit, int keep_fd) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw PeerError("pipe2: " + errno_text(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw PeerError("pipe2: " + errno_text(errno));
  }
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = -1;
  try {
    // No environment overrides, and the empty cwd keeps the current directory.
    pid = spawn(argv, {}, {}, SpawnIo{null, out_pipe[1], err_pipe[1], keep_fd});
  } catch (...) {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], null}) ::close(fd);
    throw;
  }
  // The parent's write ends are closed, so EOF arrives once the child and anything that inherited
  // them close theirs.
  for (int fd : {out_pipe[1], err_pipe[1], null}) ::close(fd);

  CommandResult result;
  std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  const auto deadline = Clock::now() + limit;
  bool timed_out = false;
  int open_pipes = 2;
  // Runs until both pipes are closed and the child has exited. Once the pipes are closed, the loop
  // only polls for the exit every 5 ms until the deadline.
  while (open_pipes > 0 || !peek_exit(pid)) {
    if (Clock::now() > deadline) {
      timed_out = true;
      break;
    }
    if (open_pipes == 0) {
      std::this_thread::sleep_for(milliseconds{5});
      continue;
    }
    if (::poll(fds.data(), fds.size(), 50) < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  // Kills any leftover group, for instance after a timeout, and reaps it before any throw.
  int status = kill_and_reap_group(pid);
  if (timed_out) {
    throw PeerError("command (" + join(argv) + ") still running after " + std::to_string(limit.count()) +
                    " ms; stderr:\n" + tail_lines(result.err, 20));
  }
  // A signal death maps to 128 plus the signal number, e.g. SIGKILL gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace quorb::test
