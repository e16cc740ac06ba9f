#pragma once
// origin.test resolves to 127.0.0.1 in a private mount namespace of this
// process, inherited by the stand-in nodes it starts (loopback targets would
// go direct, so tests that must pass through a node name the origin so).
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace quorb::test {

inline void resolve_origin_test_to_loopback() {
  static std::once_flag once;
  std::call_once(once, [] {
    static TempDir dir("quorb-client-hosts");
    auto check = [](int rc, const char* what) {
      if (rc != 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
    };
    check(::unshare(CLONE_NEWNS), "unshare");
    check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "mount private");
    const auto hosts = dir.write("hosts", read_file("/etc/hosts") + "\n127.0.0.1 origin.test\n");
    check(::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), "bind hosts");
  });
}

}  // namespace quorb::test
