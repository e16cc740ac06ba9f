/*
 * Runs a unix-socket server on a temp path so a test can script how each incoming connection is
 * answered, and records what every connection sent. The constructor binds and listens, exports the
 * path in QUORB_TUNHELPER_SOCKET and starts serve() on its own thread. push() queues replies,
 * serve() consumes them one per connection, and wait_served() blocks on a count that serve()
 * raises. All of this shared state is guarded by mutex_.
 */
#include "scripted_helper.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace quorb::test {

ScriptedHelper::ScriptedHelper() {
  path_ = dir_.file("helper.sock").string();
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed, so copying at most sizeof sun_path - 1 bytes keeps the path NUL-terminated
  // even if it is truncated.
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0)
    throw std::runtime_error(std::string("scripted helper: ") + std::strerror(errno));
  ::setenv("QUORB_TUNHELPER_SOCKET", path_.c_str(), 1);
  thread_ = std::thread([this] { serve(); });
}

ScriptedHelper::~ScriptedHelper() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
  // Stalled connections stay open until here.
  for (int fd : stalled_) ::close(fd);
  ::unsetenv("QUORB_TUNHELPER_SOCKET");
}

void ScriptedHelper::push(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

std::vector<std::string> ScriptedHelper::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ScriptedHelper::serve() {
  for (;;) {
    int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    char buf[16384];
    // One read is taken as the whole request, at most 16383 bytes.
    ssize_t n = ::read(conn, buf, sizeof buf - 1);
    ScriptedReply reply{R"({"ok":true,"closed":true})"};
    {
      std::lock_guard lock(mutex_);
      // A connection that sent nothing records "" and leaves the reply queue untouched.
      requests_.emplace_back(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
      if (n > 0 && !replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
      }
      // A stalled connection counts as served while its descriptor is still open.
      if (n > 0 && reply.stall) {
        stalled_.push_back(conn);
        ++served_;
        served_cv_.notify_all();
        continue;
      }
    }
    if (n > 0 && !reply.silent) {
      std::vector<int> fds;
      for (int i = 0; i < reply.fd_count; ++i) fds.push_back(::memfd_create("scripted-fd", MFD_CLOEXEC));
      iovec iov{reply.text.data(), reply.text.size()};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
      if (!fds.empty()) {
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
      }
      ::sendmsg(conn, &msg, MSG_NOSIGNAL);
      // sendmsg has passed duplicates, so the server's own memfds can be closed.
      for (int fd : fds) ::close(fd);
    }
    ::close(conn);
    std::lock_guard lock(mutex_);
    ++served_;
    served_cv_.notify_all();
  }
}

void ScriptedHelper::wait_served(std::size_t n) {
  std::unique_lock lock(mutex_);
  // Returns silently after 10 seconds, so callers must check the result themselves.
  served_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return served_ >= n; });
}

int open_memfds(const std::string& name) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    // This is a prefix match, so the name "scripted" also counts "scripted-fd".
    if (!ec && target.string().starts_with("/memfd:" + name)) ++count;
  }
  return count;
}

}  // namespace quorb::test
