/*
 * Drives the privileged TUN helper daemon from the plug-in. It makes sure the daemon answers,
 * running its installer with administrator rights if it does not. It then builds a create request
 * from the TUN options and server list and keeps the returned descriptor and reply fields in
 * state_. Later it sends the close request and clears that state. closeUtun and the utun part of
 * snapshot work only from state_, so they act on a device only after a successful
 * createUtunWithHelper. Request values pass through helperValue and helperList, runCapture
 * launches the installer and collects its output, and snapshot adds memory and thread figures read
 * from /proc and glibc.
 */
#include "tun_manager.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "helper_protocol.h"
#include "quorb_macos.h"
#include "quorb_macos_detail.h"

extern char** environ;

namespace quorb::plugin {
namespace {

// Characters a helper value may hold: ASCII letters, digits and TH_VALUE_PUNCT; any other
// character makes helperValue fail.
constexpr std::string_view kAllowed = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789" TH_VALUE_PUNCT;
constexpr const char* kInstaller = "install_tun_helper.sh";

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\r\v\f";
  auto first = s.find_first_not_of(blanks);
  // An all-blank input yields an empty view, which helperValue accepts as an absent value.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::string system_text(int err) { return std::strerror(err); }

// Reads what is there now (fd is non-blocking); false at end of data.
bool drain(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A zero read is end of data and gives false; EAGAIN means the pipe is empty for now but still
    // open, so true keeps it polled; any other read error also gives false so the caller stops
    // reading.
    return n < 0 && errno == EAGAIN;
  }
}

// Reply for a fresh create: ok and helper are fixed true, and dnsService becomes a null value when
// it is absent or empty.
ChannelMap utun_dictionary(const UtunState& s) {
  return ChannelMap{{"ok", true},
                    {"fd", s.fd},
                    {"name", s.name},
                    {"mtu", s.mtu},
                    {"routes", string_list(s.routes)},
                    {"dnsApplied", s.dnsApplied},
                    {"dnsServers", string_list(s.dnsServers)},
                    {"dnsService", s.dnsService && !s.dnsService->empty() ? ChannelValue(*s.dnsService) : ChannelValue()},
                    {"pinnedHosts", string_list(s.pinnedHosts)},
                    {"helper", true}};
}

// Linux stand-ins for the task queries: /proc/self/statm, /proc/self/task
// and glibc's mallinfo2.
ChannelMap process_figures() {
  ChannelMap out;
  // statm's first two fields are total and resident size in pages, so both are scaled by the page
  // size; e.g. 2500 resident pages of 4096 bytes give an rssBytes of 10240000.
  long page = ::sysconf(_SC_PAGESIZE);
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  if (statm >> size >> resident) {
    out["rssBytes"] = static_cast<std::int64_t>(resident * static_cast<std::uint64_t>(page));
    out["virtualSizeBytes"] = static_cast<std::int64_t>(size * static_cast<std::uint64_t>(page));
  } else {
    // errno may be 0 when the stream failed without a system error, so EIO is reported instead.
    out["taskInfoError"] = errno != 0 ? errno : EIO;
  }
  std::error_code ec;
  std::int64_t threads = 0;
  // Each entry under /proc/self/task is one thread; the error_code overloads keep a failing
  // directory from throwing and end the loop at the first error.
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++threads;
  if (ec) out["threadInfoError"] = ec.value();
  else out["threadCount"] = threads;
  // Bytes in use in the arenas and in mmapped chunks. glibc keeps no count of
  // in-use arena chunks, so the block figure counts the mmapped chunks only:
  // a lower bound.
  struct mallinfo2 mi = ::mallinfo2();
  out["nativeHeapBytes"] = static_cast<std::int64_t>(mi.uordblks + mi.hblkhd);
  out["nativeHeapBlocks"] = static_cast<std::int64_t>(mi.hblks);
  return out;
}

// Sends action=close so the daemon undoes a create the plug-in will not keep.
void undo_create(int fd) {
  // The daemon's reply and error text are discarded because the caller already returns its own
  // error, and the local descriptor is closed either way.
  char reply[256] = {}, err[256] = {};
  quorb_macos_helper_close_utun(TH_CLOSE_REQUEST, reply, sizeof reply, err, sizeof err);
  quorb_macos_close_fd(fd);
}

}  // namespace

std::expected<std::string, PlatformError> helperValue(std::string_view value, std::string_view field) {
  std::string_view t = trim(value);
  // A blank value is accepted as empty, so helperList can skip it.
  if (t.empty()) return std::string();
  // The check runs on the trimmed text, but the message quotes the value as it was given.
  if (t.find_first_not_of(kAllowed) != std::string_view::npos)
    return std::unexpected(PlatformError{"unsupported macOS TUN helper value for " + std::string(field) + ": " + std::string(value)});
  return std::string(t);
}

std::expected<std::string, PlatformError> helperList(const std::vector<std::string>& values, std::string_view field) {
  std::string out;
  for (const std::string& v : values) {
    auto item = helperValue(v, field);
    // The first bad item's error is returned as is; blank items are skipped so no empty entry or
    // doubled separator appears, e.g. " a ", "" and "b" give a, TH_LIST_SEPARATOR, b.
    if (!item) return item;
    if (item->empty()) continue;
    if (!out.empty()) out += TH_LIST_SEPARATOR;
    out += *item;
  }
  return out;
}

std::expected<std::string, PlatformError> runCapture(const std::string& path, const std::vector<std::string>& args) {
  int pipe_fds[2];
  // Both ends are close-on-exec so the child keeps only the dup2 copies on stdout and stderr,
  // which do not carry the flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(PlatformError{"pipe: " + system_text(errno)});
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return std::unexpected(PlatformError{"launch " + path + ": " + system_text(rc)});
  }

  // Read while the program runs, so that a full pipe never blocks it; once it
  // has exited, take what is left without waiting for descendants that may
  // still hold the pipe.
  ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  // The pidfd polls readable when the child exits; if pidfd_open fails it is -1, which poll
  // ignores, and the loop falls back to timed waitpid checks.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  std::string output;
  bool pipe_open = true, reaped = false, exited = false;
  int status = 0;
  while (!exited) {
    // A finished pipe is entered as -1 so poll skips it while the child is still watched.
    pollfd fds[2] = {{pipe_open ? pipe_fds[0] : -1, POLLIN, 0}, {pidfd, POLLIN, 0}};
    // Without a process descriptor the child is looked at every 50 ms.
    if (::poll(fds, 2, pidfd < 0 ? 50 : -1) < 0 && errno != EINTR) break;
    // Any revents, POLLHUP included, triggers a drain; drain's false marks the pipe as done.
    if (pipe_open && fds[0].revents != 0) pipe_open = drain(pipe_fds[0], output);
    // With a pidfd the exit is only noticed here and the child is reaped by the blocking waitpid
    // below; without one, a successful WNOHANG waitpid both notices and reaps it.
    if (pidfd >= 0) exited = (fds[1].revents & POLLIN) != 0;
    else exited = reaped = ::waitpid(pid, &status, WNOHANG) == pid;
  }
  // One last non-blocking drain takes output still buffered after the exit without waiting for
  // descendants to close the pipe.
  if (pipe_open) drain(pipe_fds[0], output);
  ::close(pipe_fds[0]);
  if (pidfd >= 0) ::close(pidfd);
  // Blocks until the child is reaped unless the WNOHANG path already did, retrying when a signal
  // interrupts.
  while (!reaped && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Output that is not valid UTF-8 is dropped, so neither the result nor the failure message
  // carries it.
  if (!quorb_macos_valid_utf8(output.data(), output.size())) output.clear();
  // Only a normal exit with status 0 succeeds; a nonzero code or a kill by signal yields the
  // command line and output as the error.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  std::string message = path;
  for (const std::string& a : args) message += " " + a;
  return std::unexpected(PlatformError{message + " failed: " + output});
}

std::string installer_command(const std::string& script_path) {
  std::string quoted;
  // Each single quote becomes '\'' (close the quote, an escaped quote, reopen), e.g. a'b gives
  // /bin/bash 'a'\''b'.
  for (char c : script_path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return "/bin/bash '" + quoted + "'";
}

std::string installer_script_text(const std::string& script_path) {
  std::string escaped;
  // Backslashes and double quotes are escaped so the command fits in an AppleScript string
  // literal; the '\'' sequence thus appears there as '\\''.
  for (char c : installer_command(script_path)) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '"') escaped += "\\\"";
    else escaped += c;
  }
  return "do shell script \"" + escaped + "\" with administrator privileges";
}

QuorbMacosTunManager::QuorbMacosTunManager(std::optional<std::filesystem::path> resources_dir, HelperWaits waits,
                                           std::string installer_runner)
    : resources_dir_(std::move(resources_dir)), waits_(waits), installer_runner_(std::move(installer_runner)) {}

bool QuorbMacosTunManager::waitForPrivilegedHelper(double timeout_seconds) const {
  using clock = std::chrono::steady_clock;
  // Both times are converted from fractional seconds to the steady clock, which wall-clock changes
  // do not move.
  auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(timeout_seconds));
  auto poll = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(waits_.poll_seconds));
  // The loop checks at least once and sleeps after each miss, and one more check follows the
  // deadline; a timeout of 0 thus makes two checks with one poll sleep between them.
  do {
    ++availability_checks_;
    if (quorb_macos_helper_is_available() == 1) return true;
    std::this_thread::sleep_for(poll);
  } while (clock::now() < deadline);
  ++availability_checks_;
  return quorb_macos_helper_is_available() == 1;
}

std::expected<void, PlatformError> QuorbMacosTunManager::ensurePrivilegedHelperInstalled() {
  // When the daemon already answers within first_seconds, nothing is installed.
  if (waitForPrivilegedHelper(waits_.first_seconds)) return {};
  std::filesystem::path script;
  if (resources_dir_) script = *resources_dir_ / kInstaller;
  // The installer must be readable in the resources directory; without a directory, none is looked
  // for.
  if (!resources_dir_ || ::access(script.c_str(), R_OK) != 0)
    return std::unexpected(PlatformError{"macOS TUN helper installer is missing from app bundle"});
#ifdef __APPLE__
  auto ran = runCapture("/usr/bin/osascript", {"-e", installer_script_text(script.string())});
#else
  // polkit asks for the administrator's password; root needs no prompt.
  auto ran = ::geteuid() == 0 ? runCapture("/bin/bash", {script.string()})
                              : runCapture(installer_runner_, {"/bin/bash", script.string()});
#endif
  if (!ran) return std::unexpected(ran.error());
  // A successful installer run is not enough on its own: the daemon must also answer within
  // install_seconds.
  if (!waitForPrivilegedHelper(waits_.install_seconds))
    return std::unexpected(PlatformError{"macOS TUN helper was installed but did not start"});
  return {};
}

std::expected<ChannelMap, PlatformError> QuorbMacosTunManager::createUtunWithHelper(const TunOptions& options,
                                                                                    const ConfigSummary& config) {
  if (auto installed = ensurePrivilegedHelperInstalled(); !installed) return std::unexpected(installed.error());
  const Cidr* chosen = nullptr;
  // The first address without a colon is taken as IPv4; later IPv4 addresses are not sent.
  for (const Cidr& c : options.addresses) {
    if (c.address.find(':') == std::string::npos) {
      chosen = &c;
      break;
    }
  }
  if (!chosen) return std::unexpected(PlatformError{"macOS utun requires at least one IPv4 address"});

  // The raw entry, prefix included, is what gets checked and sent, not the parsed address.
  auto address = helperValue(chosen->raw, TH_KEY_ADDRESS);
  if (!address) return std::unexpected(address.error());
  auto routes = helperList(options.routes, TH_KEY_ROUTES);
  if (!routes) return std::unexpected(routes.error());
  auto dns = helperList(options.dnsServers, TH_KEY_DNS);
  if (!dns) return std::unexpected(dns.error());
  auto hosts = helperList(config.servers, TH_KEY_HOSTS);
  if (!hosts) return std::unexpected(hosts.error());
  auto line = [](std::string_view key, std::string_view value) { return std::string(key) + "=" + std::string(value) + "\n"; };
  // After the create action line comes one key=value line per field, and the TH_END line closes
  // the request; a blank value still produces its key line with nothing after the equals sign.
  std::string request = TH_ACTION_CREATE_LINE + line(TH_KEY_MTU, std::to_string(options.mtu)) + line(TH_KEY_ADDRESS, *address) +
                        line(TH_KEY_ROUTES, *routes) + line(TH_KEY_DNS, *dns) + line(TH_KEY_HOSTS, *hosts) + TH_END "\n";

  // Both buffers start zeroed, so err[0] shows whether the C layer wrote a message and reply is
  // NUL-terminated for parsing.
  std::vector<char> reply(TH_REPLY_SIZE, '\0'), err(TH_REPLY_SIZE, '\0');
  int fd = quorb_macos_helper_create_utun(request.c_str(), reply.data(), reply.size(), err.data(), err.size());
  if (fd < 0) return std::unexpected(PlatformError{err[0] ? std::string(err.data()) : "macOS TUN helper failed to create utun"});

  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(std::string_view(reply.data()));
  } catch (const nlohmann::json::exception& e) {
    // The daemon has already made the utun, so an unreadable reply is undone on both sides instead
    // of leaving a device and descriptor that no state tracks.
    undo_create(fd);
    return std::unexpected(PlatformError{e.what()});
  }
  if (!doc.is_object()) {
    undo_create(fd);
    return std::unexpected(PlatformError{"expected JSON object"});
  }
  UtunState s;
  s.fd = fd;
  auto name = doc.find(TH_REPLY_NAME);
  // A missing or non-string name falls back to "utun".
  s.name = name != doc.end() && name->is_string() ? name->get<std::string>() : "utun";
  s.mtu = options.mtu;
  s.routes = options.routes;
  s.pinnedHosts = config.servers;
  s.usesHelper = true;
  auto applied = doc.find(TH_REPLY_DNS_APPLIED);
  // Only a boolean true in the reply counts; a missing or differently typed member means false.
  s.dnsApplied = applied != doc.end() && applied->is_boolean() && applied->get<bool>();
  s.dnsServers = options.dnsServers;
  if (auto service = doc.find(TH_REPLY_DNS_SERVICE); service != doc.end() && service->is_string()) s.dnsService = service->get<std::string>();
  // From here on, closeUtun and snapshot see the new utun.
  state_ = std::move(s);
  return utun_dictionary(*state_);
}

ChannelMap QuorbMacosTunManager::closeUtun() {
  // With nothing open, the daemon is not contacted and the answer reports ok with closed false.
  if (!state_) return ChannelMap{{"ok", true}, {"closed", false}};
  std::vector<char> reply(4096, '\0'), err(4096, '\0');
  std::string failure;
  if (quorb_macos_helper_close_utun(TH_CLOSE_REQUEST, reply.data(), reply.size(), err.data(), err.size()) < 0)
    failure = err.data();
  // The local descriptor and state are dropped even when the daemon's close failed, so the failure
  // is only reported and a second closeUtun finds nothing open.
  quorb_macos_close_fd(state_->fd);
  std::string name = state_->name;
  state_.reset();
  if (failure.empty()) return ChannelMap{{"ok", true}, {"closed", true}, {"name", name}};
  return ChannelMap{{"ok", false}, {"closed", false}, {"name", name}, {"error", failure}};
}

ChannelMap QuorbMacosTunManager::snapshot() const {
  ChannelValue utun;
  if (state_) {
    const UtunState& s = *state_;
    utun = ChannelMap{{"fd", s.fd},
                      {"name", s.name},
                      {"mtu", s.mtu},
                      {"dnsApplied", s.dnsApplied},
                      {"dnsServers", string_list(s.dnsServers)},
                      {"dnsService", s.dnsService && !s.dnsService->empty() ? ChannelValue(*s.dnsService) : ChannelValue()},
                      {"pinnedHosts", string_list(s.pinnedHosts)},
                      {"helper", s.usesHelper}};
  }
  // running mirrors whether state_ is set, utun is null when it is not, and the process figures
  // are always included.
  return ChannelMap{{"running", state_.has_value()}, {"platform", "macos"}, {"utun", std::move(utun)}, {"process", process_figures()}};
}

}  // namespace quorb::plugin
