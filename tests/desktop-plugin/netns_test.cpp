// The plug-in against the real TUN helper daemon, run as root in a network
// namespace of its own (veth uplink with a default route, the namespace's
// /etc/resolv.conf as the DNS store, the kernel's TUN device as the utun).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "plugin.h"
#include "quorb_macos.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "value_json.h"

namespace quorb::test {
namespace {

using namespace quorb::plugin;
using nlohmann::json;

// The namespace's resolv.conf starts as this text; the tests compare against it after a close to
// check that the DNS change was undone.
const std::string kResolv = "search example.test\nnameserver 192.0.2.53\n";
const std::string kOptions =
    R"({"enabled":true,"mtu":1400,"address":["fd00::1/64","172.19.0.1/28"],"routes":["10.0.0.0/8"," "," 10.1.0.0/16 "],"dns_servers":["192.0.2.1"]})";
// One node whose server address the replies list under pinnedHosts and which gets a host route
// through the uplink.
const std::string kConfig = R"({"nodes":[{"server_addr":"198.51.100.7","port":443}]})";

// True only when fcntl fails with EBADF, that is, the descriptor number is no longer open in this
// process.
bool closed_fd(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// Runs fn on a thread that has entered the namespace.
template <class Fn>
void in_netns(const std::string& ns, Fn fn) {
  // setns changes the namespace of the calling thread only, so entering it on a separate thread
  // leaves the test's main thread outside; a failed ASSERT returns from this lambda, and fn is
  // then not run.
  std::thread t([&] {
    int nsfd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nsfd, 0);
    ASSERT_EQ(::setns(nsfd, CLONE_NEWNET), 0) << std::strerror(errno);
    ::close(nsfd);
    fn();
  });
  t.join();
}

// Polls pred every 10 ms until the limit, 20 s unless given.
template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline, so a condition that turns true during the final sleep still
  // counts.
  return pred();
}

// Each test gets its own network namespace holding a veth pair with a default route, plus a helper
// socket path in a temporary directory; TearDown removes all of it.
class PluginNetns : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "needs root (network namespaces, TUN)";
    // The process id keeps the namespace name distinct from other runs at the same time.
    ns_ = "qfp" + std::to_string(::getpid());
    etc_ = "/etc/netns/" + ns_;
    ip({"netns", "add", ns_});
    std::error_code ec;
    // `ip netns exec` shows files in /etc/netns/<name>/ in place of the ones under /etc, which
    // makes this copy the namespace's resolv.conf; when a copy fails, the directory is created and
    // the copy is tried again, up to five times.
    for (int i = 0; i < 5 && !std::filesystem::copy_file(dir_.write("resolv.conf", kResolv), etc_ + "/resolv.conf", ec); ++i)
      std::filesystem::create_directories(etc_, ec);
    for (const char* cmd : {"link set lo up", "link add veth0 type veth peer name veth1", "addr add 10.200.0.1/24 dev veth0",
                                   "link set veth0 up", "link set veth1 up", "route add default via 10.200.0.2 dev veth0"}) {
      // Each command is split on spaces and run with "-n <namespace>" in front.
      std::vector<std::string> args = {"-n", ns_};
      std::istringstream words(cmd);
      for (std::string w; words >> w;) args.push_back(w);
      ip(args);
    }
    // Taken after the set-up routes exist, so a later equal table means everything the utun added
    // has been removed again.
    routes_before_ = routes();
    sock_ = dir_.file("helper.sock").string();
    ::setenv("QUORB_TUNHELPER_SOCKET", sock_.c_str(), 1);
    // The second figure is 10.0 here against 0.3 in the unit tests' kFastWaits, because a real
    // daemon has to start and answer.
    registrar_.waits = HelperWaits{0.05, 10.0, 0.01};
  }

  void TearDown() override {
    // A daemon from start_daemon is stopped first; one launched by the installer script is only
    // known by the pid the script wrote.
    if (daemon_) daemon_->stop(std::chrono::seconds(30));
    // The daemon removes its socket when it gets SIGTERM, so the socket disappearing shows that it
    // has finished undoing its set-up.
    if (script_daemon_ > 0 && ::kill(script_daemon_, SIGTERM) == 0)
      wait_for([&] { return !std::filesystem::exists(sock_); });
    ::unsetenv("QUORB_TUNHELPER_SOCKET");
    if (!ns_.empty()) {
      // Called through run_command and not ip(), so that a failure here does not add an
      // expectation failure during teardown.
      run_command({"/usr/sbin/ip", "netns", "del", ns_});
      std::error_code ec;
      std::filesystem::remove_all(etc_, ec);
      std::filesystem::remove("/etc/netns", ec);  // only when no other namespace uses it
    }
  }

  // Runs /usr/sbin/ip with args and returns its stdout; a non-zero exit is reported with the last
  // argument and stderr, and the test goes on.
  std::string ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/sbin/ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandResult r = run_command(argv);
    EXPECT_EQ(r.exit_code, 0) << args.back() << ": " << r.err;
    return r.out;
  }
  // Only the IPv4 main table inside the namespace; tests compare this text before and after a
  // utun.
  std::string routes() { return ip({"-n", ns_, "-4", "route", "show", "table", "main"}); }
  std::string resolv() { return read_file(etc_ + "/resolv.conf"); }
  // `ip link show` exits non-zero once the link is gone.
  bool has_link(const std::string& name) { return run_command({"/usr/sbin/ip", "-n", ns_, "link", "show", name}).exit_code == 0; }

  // The helper runs inside the namespace, so it changes that namespace's routes and resolv.conf.
  std::vector<std::string> daemon_argv() const { return {"/usr/sbin/ip", "netns", "exec", ns_, QUORB_TUN_HELPER_PROGRAM}; }

  void start_daemon() {
    daemon_ = std::make_unique<PeerProcess>("tun-helper");
    daemon_->start(daemon_argv(), {"QUORB_TUNHELPER_SOCKET=" + sock_});
    // Up to 20 s for the helper to report itself available on the socket; on failure the daemon's
    // recent log is printed.
    ASSERT_TRUE(wait_for([] { return quorb_macos_helper_is_available() == 1; })) << daemon_->log_tail();
  }
  // SIGTERM: the daemon undoes its set-up and removes its socket.
  void stop_daemon() {
    daemon_->stop(std::chrono::seconds(30));
    EXPECT_FALSE(std::filesystem::exists(sock_));
  }

  void register_plugin() { QuorbFlutterPlugin::register_with(registrar_); }
  // messenger_.call returns the reply of the plug-in's handler on kChannelName.
  ChannelReply call(std::string method, ChannelValue arguments = {}) {
    return messenger_.call(kChannelName, ChannelCall{std::move(method), std::move(arguments)});
  }
  // A success is expected; the reply's value is turned into JSON so whole replies can be compared.
  json create() {
    ChannelReply r = call("createUtun", ChannelMap{{"tunOptionsJson", kOptions}, {"configJson", kConfig}});
    EXPECT_EQ(r.kind, ChannelReply::Kind::success) << r.code << ": " << r.message;
    return value_to_json(r.value);
  }
  json call_json(std::string method) { return value_to_json(call(std::move(method)).value); }

  std::string ns_, etc_, sock_, routes_before_;
  TempDir dir_{"plugin-netns"};
  std::unique_ptr<PeerProcess> daemon_;
  pid_t script_daemon_ = -1;
  ChannelMessenger messenger_;
  PluginRegistrar registrar_{messenger_};
};

// Sends a datagram to dst from inside the namespace and reads it from the utun.
void expect_datagram_through(const std::string& ns, int utun, const char* dst) {
  // Port 5353 only needs to be a valid destination; nothing listens, because the packet is read
  // off the utun.
  const std::string payload = "through the plug-in's utun";
  in_netns(ns, [&] {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    ::inet_pton(AF_INET, dst, &to.sin_addr);
    // Inside the namespace the destination is routed into the utun, so sendto succeeds and the
    // packet shows up on fd.
    EXPECT_EQ(::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), static_cast<ssize_t>(payload.size()))
        << std::strerror(errno);
    ::close(s);
  });
  // Up to 50 packets are read: the kernel may send its own packets on the new link, and these are
  // skipped.
  for (int i = 0; i < 50; ++i) {
    pollfd p{utun, POLLIN, 0};
    // Up to 5 s per packet.
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "no packet on the utun";
    unsigned char pkt[2048];
    ssize_t n = ::read(utun, pkt, sizeof pkt);
    ASSERT_GT(n, 0);
    // The first byte is taken as the IP version nibble; 28 bytes is a minimal IPv4 header (20)
    // plus a UDP header (8).
    if ((pkt[0] >> 4) != 4 || n < 28) continue;  // the kernel's own IPv6 chatter
    auto* iph = reinterpret_cast<const iphdr*>(pkt);
    char to[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &iph->daddr, to, sizeof to);
    EXPECT_STREQ(to, dst);
    // The payload starts after the IPv4 header (ihl words of 4 bytes) and the 8-byte UDP header.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pkt) + iph->ihl * 4 + 8, n - iph->ihl * 4 - 8), payload);
    return;
  }
  FAIL() << "only non-IPv4 packets on the utun";
}

TEST_F(PluginNetns, CreateSnapshotAndCloseThroughTheChannel) {
  start_daemon();
  register_plugin();
  json u = create();
  ASSERT_TRUE(u.is_object());
  ASSERT_TRUE(u["fd"].is_number_integer());
  int fd = u["fd"].get<int>();
  std::string name = u["name"].get<std::string>();
  EXPECT_TRUE(std::regex_match(name, std::regex("utun[0-9]+"))) << name;
  // The reply echoes the routes exactly as given, blanks included, and names veth0, the interface
  // of the default route, as the DNS service.
  EXPECT_EQ(u, json::parse(R"({"ok":true,"fd":)" + std::to_string(fd) + R"(,"name":")" + name +
                           R"(","mtu":1400,"routes":["10.0.0.0/8"," "," 10.1.0.0/16 "],"dnsApplied":true,"dnsServers":["192.0.2.1"],)"
                           R"("dnsService":"veth0","pinnedHosts":["198.51.100.7"],"helper":true})"));

  std::string now = routes();
  // In the table the utun routes appear trimmed, and the node's address is pinned via the uplink
  // gateway so traffic to the server stays off the utun.
  for (std::string route : {"10.0.0.0/8 dev " + name, "10.1.0.0/16 dev " + name, std::string("198.51.100.7 via 10.200.0.2 dev veth0")})
    EXPECT_NE(now.find(route), std::string::npos) << route << " in\n" << now;
  EXPECT_EQ(now.find("0.0.0.0/1"), std::string::npos) << now;
  // The search line stays and the nameserver is replaced by dns_servers.
  EXPECT_EQ(resolv(), "search example.test\nnameserver 192.0.2.1\n");
  expect_datagram_through(ns_, fd, "10.1.2.3");

  json snap = call_json("snapshot");
  EXPECT_EQ(snap["running"], true);
  EXPECT_EQ(snap["utun"]["fd"], fd);
  EXPECT_EQ(snap["utun"]["dnsService"], "veth0");
  EXPECT_EQ(snap["utun"]["helper"], true);
  // The snapshot carries the utun fields but not its routes.
  EXPECT_FALSE(snap["utun"].contains("routes"));
  EXPECT_GE(snap["process"]["threadCount"].get<int>(), 1);

  EXPECT_EQ(call_json("closeUtun"), json::parse(R"({"ok":true,"closed":true,"name":")" + name + R"("})"));
  EXPECT_TRUE(closed_fd(fd));
  EXPECT_EQ(routes(), routes_before_);
  EXPECT_EQ(resolv(), kResolv);
  // The link is awaited with wait_for and not checked only once.
  EXPECT_TRUE(wait_for([&] { return !has_link(name); }));
  stop_daemon();
  // No utun: answered without a request (the daemon is gone).
  EXPECT_EQ(call_json("closeUtun"), json::parse(R"({"ok":true,"closed":false})"));
}

// A second create must replace the first utun; a close that cannot reach the daemon still gives up
// the utun.
TEST_F(PluginNetns, CreateClosesThePreviousUtunAndCloseWithoutTheDaemonStillLetsGo) {
  start_daemon();
  register_plugin();
  int first = create()["fd"].get<int>();
  json second = create();
  int fd = second["fd"].get<int>();
  // The kernel may give the old descriptor number back once it is closed, so an equal number also
  // passes.
  EXPECT_TRUE(closed_fd(first) || first == fd);
  expect_datagram_through(ns_, fd, "10.9.9.9");

  // On SIGTERM the daemon undoes routes and DNS itself, which is why both are back to normal below
  // despite the failed close.
  stop_daemon();
  json closed = call_json("closeUtun");
  EXPECT_EQ(closed["ok"], false);
  EXPECT_EQ(closed["closed"], false);
  EXPECT_EQ(closed["name"], second["name"]);
  // The error text starts with the connect failure on the helper socket.
  EXPECT_EQ(closed["error"].get<std::string>().rfind("connect(tun helper): ", 0), 0u) << closed;
  // The descriptor is closed and the state cleared even though the request failed, so the snapshot
  // reports no running utun.
  EXPECT_TRUE(closed_fd(fd));
  EXPECT_EQ(call_json("snapshot")["running"], false);
  EXPECT_EQ(routes(), routes_before_);
  EXPECT_EQ(resolv(), kResolv);
}

// No daemon is started here, so the plug-in has to run the installer from the resources directory;
// the script starts the daemon in the background and writes its pid.
TEST_F(PluginNetns, InstallerScriptStartsTheDaemon) {
  TempDir resources("plugin-resources");
  const auto pidfile = resources.file("daemon.pid");
  std::string start;
  for (const std::string& a : daemon_argv()) start += a + " ";
  // The script runs the daemon command, logs to daemon.log, and writes $! (the background job's
  // pid) into the pidfile.
  resources.write("install_tun_helper.sh", start + ">'" + resources.file("daemon.log").string() + "' 2>&1 &\necho $! >'" + pidfile.string() + "'\n");
  registrar_.resources_dir = resources.path();
  register_plugin();
  json u = create();
  // Saved before any assertion, so TearDown sends SIGTERM to this daemon even when the create
  // failed.
  script_daemon_ = std::stoi(read_file(pidfile));
  ASSERT_TRUE(u["fd"].is_number_integer()) << read_file(resources.file("daemon.log"));
  EXPECT_EQ(call_json("closeUtun")["closed"], true);
  EXPECT_EQ(routes(), routes_before_);
}

// The shipped installer, run by the host program in a throwaway root (a
// tmpfs root over the machine's /usr in a private mount namespace) where no
// daemon runs yet: it installs QuorbTunHelper and starts it as a systemd unit
// (a stand-in systemctl) or in the background, for the user pkexec names; the
// daemon answers within the host's 5 seconds and serves a create and a close.
TEST_F(PluginNetns, ShippedInstallerInAThrowawayRoot) {
  // None of these may exist on this machine before or after, which shows that the installer's
  // writes all landed in the throwaway root.
  const std::vector<std::filesystem::path> machine = {"/usr/local/sbin/QuorbTunHelper", "/etc/systemd/system/quorb-tun-helper.service",
                                                      "/run/quorb-tun-helper.pid", "/var/run/com.tovalin.tunhelper.sock",
                                                      "/var/log/quorb-tun-helper.log"};
  for (const auto& path : machine) ASSERT_FALSE(std::filesystem::exists(path)) << path << " on this machine";
  // Two JSON lines for the host program: one create with the test options, then one close.
  const std::string calls =
      json{{"method", "createUtun"}, {"arguments", {{"tunOptionsJson", kOptions}, {"configJson", kConfig}}}}.dump() +
      "\n{\"method\":\"closeUtun\"}\n";
  // Runs once with the installer taking the background path and once taking the systemd path.
  for (bool systemd : {false, true}) {
    SCOPED_TRACE(systemd ? "systemd" : "background");
    TempDir app("plugin-app"), root("plugin-root"), out("plugin-out");
    std::filesystem::create_directories(app.file("Resources"));
    for (const char* f : {"install_tun_helper.sh", "QuorbTunHelper"})
      std::filesystem::copy_file(std::filesystem::path(QUORB_PLUGIN_RESOURCES) / f, app.file("Resources") / f);
    std::filesystem::copy_file(QUORB_PLUGIN_HOST, app.file("quorb_plugin_host"));
    app.write("calls.jsonl", calls);
    // Runs inside the network namespace, in a private mount namespace; the root script receives
    // the root, out and app directories and the systemd flag, and after "--" runs the host program
    // with PKEXEC_UID set.
    CommandResult r = run_command({"/usr/sbin/ip", "netns", "exec", ns_, "unshare", "-m", "--propagation", "private", "/bin/bash",
                                   QUORB_THROWAWAY_ROOT, root.path().string(), out.path().string(), systemd ? "1" : "0",
                                   app.path().string(), "--", "PKEXEC_UID=4321", "/bin/sh", "-c",
                                   "exec /opt/app/quorb_plugin_host --resources /opt/app/Resources </opt/app/calls.jsonl"},
                                  std::chrono::seconds(90));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::istringstream lines(r.out);
    std::string created, closed;
    std::getline(lines, created);
    std::getline(lines, closed);
    json u = json::parse(created)["result"];
    EXPECT_EQ(u["ok"], true) << created;
    EXPECT_EQ(u["dnsService"], "veth0") << created;
    // The close reply must name the utun that the create returned.
    EXPECT_EQ(json::parse(closed), json::parse(R"({"result":{"ok":true,"closed":true,"name":)" + u["name"].dump() + "}}"));

    const std::string manifest = read_file(out.file("manifest"));
    EXPECT_NE(manifest.find("usr/local/sbin/QuorbTunHelper\n"), std::string::npos) << manifest;
    // No temporary copy of the binary may be left in the installed tree.
    EXPECT_EQ(manifest.find("QuorbTunHelper.new"), std::string::npos) << manifest;
    if (systemd) {
      // The unit file passes the uid from PKEXEC_UID to the daemon as its allowed uid.
      EXPECT_EQ(read_file(out.file("quorb-tun-helper.service")),
                "[Unit]\nDescription=Quorb TUN helper\nAfter=network.target\n\n[Service]\nExecStart=/usr/local/sbin/QuorbTunHelper\n"
                "Environment=\"QUORB_TUNHELPER_ALLOWED_UID=4321\"\nRestart=on-failure\n\n[Install]\nWantedBy=multi-user.target\n");
      // The recorded systemctl calls show the order: stop any old unit, reload, enable, start.
      EXPECT_EQ(read_file(out.file("systemctl.calls")),
                "stop quorb-tun-helper.service\ndaemon-reload\nenable quorb-tun-helper.service\nstart quorb-tun-helper.service\n");
    } else {
      // Without systemd the installer leaves a pid file and a log file and writes no unit file.
      EXPECT_NE(manifest.find("run/quorb-tun-helper.pid\n"), std::string::npos) << manifest;
      EXPECT_NE(manifest.find("var/log/quorb-tun-helper.log\n"), std::string::npos) << manifest;
      EXPECT_EQ(manifest.find("etc/systemd/system/quorb-tun-helper.service"), std::string::npos) << manifest;
    }
    EXPECT_EQ(read_file(out.file("stopped")), "gone\n");
  }
  for (const auto& path : machine) EXPECT_FALSE(std::filesystem::exists(path)) << path << " on this machine";
  EXPECT_EQ(routes(), routes_before_);
}

TEST_F(PluginNetns, OpenUtunGivesAUtunDevice) {
  // Runs in the namespace so the device is created there and has_link, which looks in the
  // namespace, can find it.
  in_netns(ns_, [&] {
    // Both buffers start as "x" so the test can see that the call writes to them.
    char name[16] = "x", err[128] = "x";
    int fd = quorb_macos_open_utun(name, sizeof name, err, sizeof err);
    ASSERT_GE(fd, 0) << err;
    // On success the error buffer is emptied.
    EXPECT_STREQ(err, "");
    EXPECT_TRUE(std::regex_match(name, std::regex("utun[0-9]+"))) << name;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    // A null name buffer of size 0 is accepted and a device still opens.
    int unnamed = quorb_macos_open_utun(nullptr, 0, err, sizeof err);
    EXPECT_GE(unnamed, 0) << err;
    EXPECT_TRUE(has_link(name));
    quorb_macos_close_fd(fd);
    quorb_macos_close_fd(unnamed);
  });
}

// One JSON-lines run of the host program against the daemon.
TEST_F(PluginNetns, HostProgramAnswersOneLinePerCall) {
  start_daemon();
  const std::string create_line =
      json{{"method", "createUtun"}, {"arguments", {{"tunOptionsJson", kOptions}, {"configJson", kConfig}}}}.dump();
  // Nine calls and one blank line: a wrong-case method, a create, a snapshot, two closes, a line
  // that is not JSON, and a createUtun with no arguments.
  const auto input = dir_.write("calls.jsonl", "{\"method\":\"prepareVpn\"}\n{\"method\":\"prepareVPN\",\"arguments\":[1]}\n" + create_line +
                                                   "\n{\"method\":\"snapshot\"}\n\n{\"method\":\"closeUtun\"}\n{\"method\":\"closeUtun\"}\n"
                                                   "not json\n{\"method\":\"createUtun\"}\n");
  CommandResult r = run_command({"/bin/sh", "-c", std::string("exec ") + QUORB_PLUGIN_HOST + " < '" + input.string() + "'"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<json> lines;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) lines.push_back(json::parse(line));
  // Eight answers for nine non-blank lines plus one blank line: the blank line gets no answer.
  ASSERT_EQ(lines.size(), 8u) << r.out;
  EXPECT_EQ(lines[0], json::parse(R"({"result":"granted"})"));
  EXPECT_EQ(lines[1], json::parse(R"({"notImplemented":true})"));
  const json& u = lines[2]["result"];
  EXPECT_EQ(u["ok"], true) << lines[2];
  EXPECT_EQ(u["dnsService"], "veth0");
  EXPECT_EQ(lines[3]["result"]["utun"]["name"], u["name"]);
  EXPECT_EQ(lines[4], json::parse(R"({"result":{"ok":true,"closed":true,"name":)" + u["name"].dump() + "}}"));
  // The second close finds no utun and reports closed false.
  EXPECT_EQ(lines[5], json::parse(R"({"result":{"ok":true,"closed":false}})"));
  EXPECT_EQ(lines[6]["error"]["code"], "INVALID_CALL");
  // With no arguments, createUtun reads the options as not enabled.
  EXPECT_EQ(lines[7], json::parse(R"({"error":{"code":"UTUN_CREATE_FAILED","message":"macOS createUtun called with tun.enabled=false","details":null}})"));
  EXPECT_EQ(routes(), routes_before_);
  EXPECT_EQ(resolv(), kResolv);
}

}  // namespace
}  // namespace quorb::test
