// The mobile service from C through a real TUN: the C program creates and
// starts the service from a built configuration and copies packets between
// the rig's TUN and feed/poll (or hands the service a descriptor); curl in
// the client namespace downloads from an origin on the test host through an
// ss-server node, hash-checked.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mobile_configs.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/rig/blob_origin.h"
#include "support/rig/tun_rig.h"
#include "support/rig/utun_shim.h"
#include "support/temp_dir.h"

namespace quorb::test {
namespace {

using namespace std::chrono_literals;

// Sized for a 2-core CI machine running the ASan build as well.
constexpr std::size_t kBlobSize = 8 << 20;

// Runs the C program with fd inherited (as its own number), output to a file.
CommandResult run_with_fd(const std::vector<std::string>& argv, int fd, const TempDir& dir) {
  const auto log = dir.file("program.log");
  const pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (fd >= 0) ::fcntl(fd, F_SETFD, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  CommandResult r;
  int status = 0;
  for (int i = 0; i < 3000; ++i) {  // 300 s
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  if (r.exit_code == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  std::ifstream in(log);
  r.err.assign(std::istreambuf_iterator<char>(in), {});
  return r;
}

class MobileCE2e : public ::testing::Test {
 protected:
  void run(const std::string& mode, const std::string& platform, bool tun, int fd, bool stop_during_download) {
    ShadowsocksOptions o;
    o.method = "aes-128-gcm";
    SsServer node(o);
    BlobOrigin origin(kBlobSize);
    MobileInput in;
    in.platform = platform;
    in.tun = tun;
    in.node_port = node.port();
    in.password = o.password;
    std::string error;
    auto built = built_mobile_config(in, &error);
    ASSERT_TRUE(error.empty()) << error;
    const auto config = dir.write("built.json", built_text(built));
    const std::string prefix = tun ? fmt::format("ip netns exec {} ", rig.netns()) : "";
    const std::string proxy_opt = tun ? "" : "-x socks5h://127.0.0.1:%PORT% ";
    const std::string curl = prefix + "curl -sS -g --max-time 120 " + proxy_opt + origin.url() +
                             " | sha256sum | cut -d' ' -f1";
    std::vector<std::string> argv{QUORB_MOBILE_API_TEST, "e2e", config.string(), mode, std::to_string(fd), curl,
                                  origin.sha()};
    if (stop_during_download)
      argv.push_back(prefix + "curl -sS -g --max-time 60 --speed-time 2 --speed-limit 1000 --limit-rate 1M -o /dev/null " +
                     proxy_opt + origin.url());
    auto r = run_with_fd(argv, fd, dir);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }

  TunRig rig;
  TempDir dir{"quorb-mobile-e2e"};
};

TEST_F(MobileCE2e, TunOnLinuxBridgesThroughTheLocalProxy) {
  run("queued", "linux", true, rig.tun_fd(), true);
}

TEST_F(MobileCE2e, TunOnWindowsUsesTheEngineConnector) { run("windows", "windows", true, rig.tun_fd(), false); }

TEST_F(MobileCE2e, TunOffThroughTheLocalProxyPort) { run("proxy", "linux", false, -1, false); }

// This platform's descriptor start on the rig's TUN itself (a pipe refused first).
TEST_F(MobileCE2e, LinuxTunDescriptorStart) { run("linux", "linux", true, rig.tun_fd(), false); }

TEST_F(MobileCE2e, MacosDescriptorStartOverTheShim) {
  UtunShim shim(rig.tun_fd());
  run("descriptor", "macos", true, shim.engine_fd(), false);
}

}  // namespace
}  // namespace quorb::test

int main(int argc, char** argv) {
  quorb::test::reexec_in_private_namespaces(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
