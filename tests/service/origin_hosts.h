#pragma once
// origin.test resolves to 127.0.0.1 in a private mount namespace of this
// process (its own /etc/hosts), inherited by the peers it starts.
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace quorb::test {

inline void resolve_origin_test_to_loopback() {
  static bool done = false;
  if (std::exchange(done, true)) return;
  static TempDir dir("quorb-service-hosts");
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  const auto hosts = dir.write("hosts", read_file("/etc/hosts") + "\n127.0.0.1 origin.test\n");
  ASSERT_EQ(::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
}

}  // namespace quorb::test
