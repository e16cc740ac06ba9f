/*
 * Tests th_linux_run_tool, the layer that carries out the daemon's macOS-style tool vectors on
 * Linux. It runs against a temporary directory standing in for the network class directory (lo,
 * eth0 and veth1) and for resolv.conf. Each test calls run, then checks the return code, the
 * output buffer and the resolv.conf contents.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "linux_layer.h"
#include "support/temp_dir.h"

namespace quorb::test {
namespace {

// The tool layer with a fake /sys/class/net and resolv.conf; ip is never run
// by these rows (a path that does not exist stands in for it).
class TunHelperLinuxTools : public testing::Test {
 protected:
  TunHelperLinuxTools() {
    ::mkdir(dir_.file("net").c_str(), 0755);
    for (const char* port : {"lo", "eth0", "veth1"}) ::mkdir(dir_.file("net/" + std::string(port)).c_str(), 0755);
    resolv_ = dir_.file("resolv.conf").string();
    net_ = dir_.file("net").string();
    // The layer keeps raw pointers into resolv_ and net_, so those strings must live as long as
    // the fixture.
    layer_ = th_linux{"/nonexistent/ip", resolv_.c_str(), net_.c_str(), 0};
  }

  // Takes argv by value so data() yields writable char* for the null-terminated vector; out_ is
  // cleared first so a call that writes nothing reads as empty.
  int run(std::vector<std::string> argv) {
    std::vector<char*> v;
    for (auto& a : argv) v.push_back(a.data());
    v.push_back(nullptr);
    out_[0] = '\0';
    return th_linux_run_tool(&layer_, argv[0].c_str(), v.data(), out_);
  }
  std::string out() const { return out_; }

  TempDir dir_{"tun-helper-linux"};
  std::string resolv_, net_;
  th_linux layer_{};
  char out_[TH_OUTPUT_SIZE];
};

// Each link appears as a port and a device of the same name, and lo is left out.
TEST_F(TunHelperLinuxTools, HardwarePortsAreTheLinks) {
  ASSERT_EQ(run({"/usr/sbin/networksetup", "-listallhardwareports"}), 0);
  std::string o = out();
  EXPECT_NE(o.find("Hardware Port: eth0\nDevice: eth0\n"), std::string::npos) << o;
  EXPECT_NE(o.find("Hardware Port: veth1\nDevice: veth1\n"), std::string::npos) << o;
  EXPECT_EQ(o.find("lo\n"), std::string::npos) << o;
}

// Reading collects nameserver lines despite indentation and tabs. Setting puts the new servers
// where the first nameserver line stood, drops the others and keeps all other lines; "Empty"
// removes them all.
TEST_F(TunHelperLinuxTools, DnsServersLiveInResolvConf) {
  const std::string original = "# kept\nsearch example.test\nnameserver 192.0.2.53\n  nameserver\t2001:db8::53 \noptions ndots:1\nnameserver 192.0.2.54\n";
  dir_.write("resolv.conf", original);
  ASSERT_EQ(run({"/usr/sbin/networksetup", "-getdnsservers", "eth0"}), 0);
  EXPECT_EQ(out(), "192.0.2.53\n2001:db8::53\n192.0.2.54\n");

  ASSERT_EQ(run({"/usr/sbin/networksetup", "-setdnsservers", "eth0", "1.1.1.1", "::1"}), 0) << out();
  EXPECT_EQ(read_file(resolv_), "# kept\nsearch example.test\nnameserver 1.1.1.1\nnameserver ::1\noptions ndots:1\n");

  ASSERT_EQ(run({"/usr/sbin/networksetup", "-setdnsservers", "eth0", "Empty"}), 0);
  EXPECT_EQ(read_file(resolv_), "# kept\nsearch example.test\noptions ndots:1\n");
  ASSERT_EQ(run({"/usr/sbin/networksetup", "-getdnsservers", "eth0"}), 0);
  EXPECT_EQ(out(), "There aren't any DNS Servers set on eth0.\n");

  // Servers put back into a file without any go to its end.
  ASSERT_EQ(run({"/usr/sbin/networksetup", "-setdnsservers", "eth0", "192.0.2.53"}), 0);
  EXPECT_EQ(read_file(resolv_), "# kept\nsearch example.test\noptions ndots:1\nnameserver 192.0.2.53\n");
}

// Vectors with an odd mask, a non-numeric mtu, option-like or host-name arguments, other verbs or
// other tools all return -1 with the same fixed text.
TEST_F(TunHelperLinuxTools, OnlyTheDaemonsVectorsAreAccepted) {
  dir_.write("resolv.conf", "nameserver 192.0.2.53\n");
  const std::vector<std::vector<std::string>> refused = {
      {"/sbin/ifconfig", "utun0", "inet", "10.0.0.1", "10.0.0.2", "netmask", "255.0.255.0", "mtu", "1500", "up"},
      {"/sbin/ifconfig", "-a"},
      {"/sbin/ifconfig", "utun0", "inet", "10.0.0.1", "10.0.0.2", "netmask", "255.255.255.0", "mtu", "15;00", "up"},
      {"/sbin/route", "-n", "add", "-net", "10.0.0.0/8", "-ifscope", "en0"},
      {"/sbin/route", "-n", "add", "-net", "10.0.0.0/8", "-interface", "-x"},
      {"/sbin/route", "-n", "add", "-host", "example.com", "192.0.2.1"},
      {"/sbin/route", "-n", "flush"},
      {"/sbin/route", "add", "-net", "10.0.0.0/8", "192.0.2.1"},
      {"/usr/sbin/networksetup", "-setairportpower", "eth0", "off"},
      {"/bin/sh", "-c", "id"},
  };
  for (const auto& argv : refused) {
    EXPECT_EQ(run(argv), -1) << argv[1];
    EXPECT_EQ(out(), "unsupported on linux stand-in") << argv[1];
  }
  // A server that is not an address, the loopback link and a path-like service name are refused
  // too, and resolv.conf stays as written.
  EXPECT_EQ(run({"/usr/sbin/networksetup", "-setdnsservers", "eth0", "1.1.1.1", "$(id)"}), -1);
  EXPECT_EQ(run({"/usr/sbin/networksetup", "-getdnsservers", "lo"}), -1);
  EXPECT_EQ(run({"/usr/sbin/networksetup", "-setdnsservers", "../x", "Empty"}), -1);
  EXPECT_EQ(read_file(resolv_), "nameserver 192.0.2.53\n");
}

// With echo standing in for ip, the output is the ip command line a vector
// becomes (for ifconfig's two commands, the second).
TEST_F(TunHelperLinuxTools, VectorsBecomeIpCommands) {
  // With echo as ip, host routes gain /32, "change" becomes "replace", and "delete" becomes "del".
  layer_.ip_path = "/bin/echo";
  const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
      {{"/sbin/ifconfig", "utun0", "inet", "10.0.0.1", "10.0.0.2", "netmask", "255.255.255.0", "mtu", "1400", "up"},
       "link set dev utun0 mtu 1400 up\n"},
      {{"/sbin/ifconfig", "utun0", "down"}, "link set dev utun0 down\n"},
      {{"/sbin/route", "-n", "add", "-net", "10.0.0.0/8", "-interface", "utun0"}, "route add 10.0.0.0/8 dev utun0\n"},
      {{"/sbin/route", "-n", "delete", "-net", "0.0.0.0/1", "-interface", "utun0"}, "route del 0.0.0.0/1 dev utun0\n"},
      {{"/sbin/route", "-n", "add", "-host", "1.2.3.4", "10.200.0.2"}, "route add 1.2.3.4/32 via 10.200.0.2\n"},
      {{"/sbin/route", "-n", "change", "-host", "1.2.3.4", "10.200.0.2"}, "route replace 1.2.3.4/32 via 10.200.0.2\n"},
      {{"/sbin/route", "-n", "delete", "-host", "1.2.3.4"}, "route del 1.2.3.4/32\n"},
  };
  for (const auto& [argv, expected] : rows) {
    EXPECT_EQ(run(argv), 0) << argv[1];
    EXPECT_EQ(out(), expected) << argv[1];
  }
  // No default route in ip's answer: route's own failure text.
  EXPECT_EQ(run({"/sbin/route", "-n", "get", "default"}), -1);
  EXPECT_EQ(out(), "route: writing to routing socket: not in table\n");
}

}  // namespace
}  // namespace quorb::test
