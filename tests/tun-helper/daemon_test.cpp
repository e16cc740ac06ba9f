#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "helper_fixture.h"

namespace quorb::test {
namespace {

// Builds one expected argument vector per line by splitting on blanks with words, so an argument
// containing a blank cannot be expressed here.
std::vector<Argv> calls(std::initializer_list<const char*> lines) {
  std::vector<Argv> out;
  for (const char* l : lines) out.push_back(words(l));
  return out;
}

// Appends the vectors of each group in the given order, so concat({kIfconfig, kUndoInterface})
// reads as the exact call sequence.
std::vector<Argv> concat(std::initializer_list<std::vector<Argv>> parts) {
  std::vector<Argv> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Parses the reply as JSON, records a failure unless "ok" is false, and returns "error", or an
// empty string when that field is absent.
std::string error_of(const HelperReply& r) {
  auto doc = nlohmann::json::parse(r.text);
  EXPECT_EQ(doc["ok"], false) << r.text;
  return doc.value("error", "");
}

// A close with no open tunnel still succeeds, passes no descriptor and runs no tool.
TEST(TunHelperDaemon, CloseWithNothingOpenRunsNothing) {
  HelperDaemon d;
  auto r = d.request("action=close\n");
  EXPECT_EQ(r.text, R"({"ok":true,"closed":true})");
  EXPECT_EQ(r.fd, -1);
  EXPECT_TRUE(d.take_calls().empty());
}

// A create line without its newline, with a carriage return before the newline, or in upper case
// is not recognised, and plain text is not either.
TEST(TunHelperDaemon, UnknownActionsRunNothing) {
  HelperDaemon d;
  for (const char* text : {"action=create", "action=create\r\naddress=10.0.0.1\n", "ACTION=CREATE\naddress=10.0.0.1\n", "hello"})
    EXPECT_EQ(d.request(text).text, R"({"ok":false,"error":"unknown action"})") << text;
  EXPECT_TRUE(d.take_calls().empty());
  // The opener is never reached for an unrecognised action.
  EXPECT_EQ(d.opens(), 0);
}

TEST(TunHelperDaemon, FullCreateThenClose) {
  HelperDaemon d;
  auto r = d.request(
      "action=create\nmtu=1400\naddress=10.0.0.1/24\nroutes=0.0.0.0/0,10.0.0.0/8\ndns=1.1.1.1,2001:db8::1\n"
      "hosts=1.2.3.4,1.2.3.4,127.0.0.1,localhost\nEND\n");
  // The service name comes from mapping en0, the default route's interface, through the hardware
  // port listing.
  EXPECT_EQ(r.text, R"({"ok":true,"name":"utun7","mtu":1400,"dnsApplied":true,"dnsService":"Wi-Fi"})");
  ASSERT_GE(r.fd, 0);
  // The received descriptor is the very memfd the fake opener made, matched by inode, and it
  // arrives close-on-exec because receive_reply asks for MSG_CMSG_CLOEXEC.
  EXPECT_EQ(inode_of(r.fd), d.last_inode());
  EXPECT_NE(::fcntl(r.fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(r.fd);
  EXPECT_EQ(d.take_calls(), calls({
                                "/sbin/ifconfig utun7 inet 10.0.0.1 10.0.0.2 netmask 255.255.255.0 mtu 1400 up",
                                "/sbin/route -n get default",
                                "/sbin/route -n add -host 1.2.3.4 192.168.1.1",
                                "/sbin/route -n add -host 1.2.3.4 192.168.1.1",
                                "/sbin/route -n change -host 1.2.3.4 192.168.1.1",
                                "/sbin/route -n add -host 127.0.0.1 192.168.1.1",
                                "/sbin/route -n add -net 10.0.0.0/8 -interface utun7",
                                "/sbin/route -n add -net 0.0.0.0/1 -interface utun7",
                                "/sbin/route -n add -net 128.0.0.0/1 -interface utun7",
                                "/usr/sbin/networksetup -listallhardwareports",
                                "/usr/sbin/networksetup -getdnsservers Wi-Fi",
                                "/usr/sbin/networksetup -setdnsservers Wi-Fi 1.1.1.1 2001:db8::1",
                            }));

  EXPECT_EQ(d.request("action=close\n").text, R"({"ok":true,"closed":true})");
  EXPECT_EQ(open_fake_utuns(), 0);  // the daemon closed its copy after the reply
  // The undo resets DNS first, to Empty because the fake reported no saved servers. It then
  // deletes the net routes in creation order, brings the interface down, and deletes every host
  // route added, the duplicate included.
  EXPECT_EQ(d.take_calls(), calls({
                                "/usr/sbin/networksetup -setdnsservers Wi-Fi Empty",
                                "/sbin/route -n delete -net 10.0.0.0/8 -interface utun7",
                                "/sbin/route -n delete -net 0.0.0.0/1 -interface utun7",
                                "/sbin/route -n delete -net 128.0.0.0/1 -interface utun7",
                                "/sbin/ifconfig utun7 down",
                                "/sbin/route -n delete -host 1.2.3.4",
                                "/sbin/route -n delete -host 1.2.3.4",
                                "/sbin/route -n delete -host 127.0.0.1",
                            }));
  // After a close the daemon is idle, so a second close runs nothing.
  EXPECT_EQ(d.request("action=close\n").text, R"({"ok":true,"closed":true})");
  EXPECT_TRUE(d.take_calls().empty());
}

// Worked rows: a /24 with host .254 or .255 gets peer .1 instead of host+1. A prefix above 32
// behaves as /32, a negative one as /0, and "17x" is read as 17, giving 255.255.128.0.
TEST(TunHelperDaemon, AddressForms) {
  struct Row {
    const char* address;
    const char* ifconfig;
  };
  HelperDaemon d;
  for (Row row : {Row{"10.0.0.1", "10.0.0.1 10.0.0.2 netmask 255.255.255.255"}, Row{"10.0.0.254/24", "10.0.0.254 10.0.0.1 netmask 255.255.255.0"},
                  Row{"10.0.0.255/24", "10.0.0.255 10.0.0.1 netmask 255.255.255.0"}, Row{"10.0.0.1/0", "10.0.0.1 10.0.0.2 netmask 0.0.0.0"},
                  Row{"10.0.0.1/40", "10.0.0.1 10.0.0.2 netmask 255.255.255.255"}, Row{"10.0.0.1/-3", "10.0.0.1 10.0.0.2 netmask 0.0.0.0"},
                  Row{"10.0.0.1/17x", "10.0.0.1 10.0.0.2 netmask 255.255.128.0"}}) {
    // The same daemon serves every row, so each create first undoes the previous one; mtu=-5 is
    // echoed in the reply while ifconfig receives 1500.
    auto r = d.request(std::string("action=create\nmtu=-5\naddress=") + row.address + "\nroutes=10.0.0.0/8\nEND\n");
    EXPECT_EQ(r.text, R"({"ok":true,"name":"utun7","mtu":-5,"dnsApplied":false,"dnsService":""})");
    if (r.fd >= 0) ::close(r.fd);
    auto got = d.take_calls();
    ASSERT_FALSE(got.empty());
    // The first calls undo the previous create; the ifconfig line is the one with "inet".
    Argv ifconfig;
    // Keeps the last vector whose third word is "inet", skipping the undo calls that precede it.
    for (const auto& c : got)
      if (c.size() > 2 && c[2] == "inet") ifconfig = c;
    EXPECT_EQ(ifconfig, words(std::string("/sbin/ifconfig utun7 inet ") + row.ifconfig + " mtu 1500 up")) << row.address;
  }
}

TEST(TunHelperDaemon, MissingAddressLeavesThePreviousSetUp) {
  HelperDaemon d;
  // Saved-server output mixing addresses, indentation, a non-address, an option-like word and
  // blank lines; the later restore keeps only the two IP literals.
  d.set_saved_dns("192.0.2.1\n  2001:db8::2\nnot-an-address\n-x\n\n");
  auto r = d.request("action=create\naddress=10.0.0.1\nroutes=10.0.0.0/8\ndns=9.9.9.9\nhosts=1.2.3.4\nEND\n");
  ASSERT_GE(r.fd, 0);
  ::close(r.fd);
  d.take_calls();
  // A missing, empty or blank-broken address is rejected before anything opens or runs, and the
  // set-up from the first create stays in place.
  for (const char* text : {"action=create\nmtu=1\nEND\n", "action=create\naddress=\n", "action=create\naddress=10.0.0.1 /24\n"}) {
    EXPECT_EQ(d.request(text).text, R"({"ok":false,"error":"missing TUN address"})");
  }
  EXPECT_TRUE(d.take_calls().empty());
  EXPECT_EQ(d.opens(), 1);

  // A second create first undoes the first one, restoring the saved servers
  // that are IP literals.
  r = d.request("action=create\naddress=10.1.0.1/16\nEND\n");
  // No dns line means dnsApplied is false and the service stays empty.
  EXPECT_EQ(r.text, R"({"ok":true,"name":"utun7","mtu":1500,"dnsApplied":false,"dnsService":""})");
  ASSERT_GE(r.fd, 0);
  ::close(r.fd);
  // The undo restores the saved servers rather than Empty. The new create has no routes or hosts,
  // yet it still adds both /1 halves.
  EXPECT_EQ(d.take_calls(), calls({
                                "/usr/sbin/networksetup -setdnsservers Wi-Fi 192.0.2.1 2001:db8::2",
                                "/sbin/route -n delete -net 10.0.0.0/8 -interface utun7",
                                "/sbin/route -n delete -net 0.0.0.0/1 -interface utun7",
                                "/sbin/route -n delete -net 128.0.0.0/1 -interface utun7",
                                "/sbin/ifconfig utun7 down",
                                "/sbin/route -n delete -host 1.2.3.4",
                                "/sbin/ifconfig utun7 inet 10.1.0.1 10.1.0.2 netmask 255.255.0.0 mtu 1500 up",
                                "/sbin/route -n get default",
                                "/sbin/route -n add -net 0.0.0.0/1 -interface utun7",
                                "/sbin/route -n add -net 128.0.0.0/1 -interface utun7",
                            }));
  EXPECT_EQ(d.request("action=close\n").text, R"({"ok":true,"closed":true})");
  // Closing this create undoes only what it did: no DNS call and no host routes.
  EXPECT_EQ(d.take_calls(), calls({
                                "/sbin/route -n delete -net 0.0.0.0/1 -interface utun7",
                                "/sbin/route -n delete -net 128.0.0.0/1 -interface utun7",
                                "/sbin/ifconfig utun7 down",
                            }));
}

// The request cut at 16383 bytes: the route item straddling the cut loses its
// tail (and its check), later lines are never read.
TEST(TunHelperDaemon, RequestIsReadOnceUpTo16383Bytes) {
  HelperDaemon d;
  std::string head = "action=create\naddress=10.0.0.1\n";
  std::string cut_line = "routes=10.3.0.0/16,10.1";
  // The 3 covers "x=" and the newline, so head + pad + cut_line is exactly 16383 bytes; an unknown
  // "x" key carries the padding.
  std::string pad = "x=" + std::string(16383 - head.size() - cut_line.size() - 3, 'p') + "\n";
  std::string text = head + pad + cut_line + ".0.0/16\nhosts=1.2.3.4\n" + std::string(4000, 'q');
  ASSERT_EQ((head + pad + cut_line).size(), 16383u);
  auto r = d.request(text);
  EXPECT_EQ(r.text, R"({"ok":true,"name":"utun7","mtu":1500,"dnsApplied":false,"dnsService":""})");
  if (r.fd >= 0) ::close(r.fd);
  // Only the complete route is added; the truncated "10.1" yields no call, the hosts line is never
  // reached, and with no default route in the list no /1 halves appear.
  EXPECT_EQ(d.take_calls(), calls({
                                "/sbin/ifconfig utun7 inet 10.0.0.1 10.0.0.2 netmask 255.255.255.255 mtu 1500 up",
                                "/sbin/route -n get default",
                                "/sbin/route -n add -net 10.3.0.0/16 -interface utun7",
                            }));
}

// One failing create step: the request, which tool vector to script and its answer, the expected
// error text and the full expected call list.
struct FailRow {
  const char* name;
  std::string request;
  std::string scripted;  // joined argument vector to answer
  // Exit code and output returned for the scripted vector.
  HelperDaemon::Result answer;
  std::string error;
  // Every call recorded, including the failing one and the undo that follows it.
  std::vector<Argv> expected;
  // When non-empty, the fake opener fails with this text and no tool runs.
  std::string open_error = {};
};

const char* kStandard = "action=create\naddress=10.0.0.1\nroutes=10.0.0.0/8\ndns=9.9.9.9\nhosts=1.2.3.4\nEND\n";
const auto kIfconfig = calls({"/sbin/ifconfig utun7 inet 10.0.0.1 10.0.0.2 netmask 255.255.255.255 mtu 1500 up"});
const auto kGetDefault = calls({"/sbin/route -n get default"});
const auto kRoutes = calls({"/sbin/route -n add -host 1.2.3.4 192.168.1.1", "/sbin/route -n add -net 10.0.0.0/8 -interface utun7"});
const auto kPorts = calls({"/usr/sbin/networksetup -listallhardwareports"});
const auto kGetDns = calls({"/usr/sbin/networksetup -getdnsservers Wi-Fi"});
const auto kSetDns = calls({"/usr/sbin/networksetup -setdnsservers Wi-Fi 9.9.9.9"});
// Undo after any failure once the utun is open: the /1 deletions run even when no /1 route was
// added, then the interface goes down.
const auto kUndoInterface = calls({"/sbin/route -n delete -net 0.0.0.0/1 -interface utun7", "/sbin/route -n delete -net 128.0.0.0/1 -interface utun7",
                                   "/sbin/ifconfig utun7 down"});
// Undo once routes exist: the net route, the interface undo, then the host route.
const auto kUndoAll = concat({calls({"/sbin/route -n delete -net 10.0.0.0/8 -interface utun7"}), kUndoInterface,
                              calls({"/sbin/route -n delete -host 1.2.3.4"})});
// A listing whose only service sits on en1, so en0 maps to none.
const char* kPortsOut = "\nHardware Port: Wi-Fi\nDevice: en1\n";

// Lets gtest show a row by its name instead of its bytes.
void PrintTo(const FailRow& row, std::ostream* os) { *os << row.name; }

class TunHelperCreateFailure : public testing::TestWithParam<FailRow> {};

TEST_P(TunHelperCreateFailure, RepliesAndUndoes) {
  const FailRow& row = GetParam();
  HelperDaemon d;
  if (!row.scripted.empty()) d.script(row.scripted, row.answer);
  if (!row.open_error.empty()) d.fail_open(row.open_error);
  auto r = d.request(row.request);
  // A failed create passes no descriptor, and open_fake_utuns at zero shows the daemon closed its
  // memfd as well.
  EXPECT_EQ(r.fd, -1);
  EXPECT_EQ(error_of(r), row.error);
  EXPECT_EQ(d.take_calls(), row.expected);
  EXPECT_EQ(open_fake_utuns(), 0);
  // Idle again: a close runs nothing.
  EXPECT_EQ(d.request("action=close\n").text, R"({"ok":true,"closed":true})");
  EXPECT_TRUE(d.take_calls().empty());
}

// The rows follow the create steps in order. An opener failure runs nothing. An IPv6 address fails
// after the open but before ifconfig, so only the interface undo runs. Silent tool output leaves
// the error ending in ": ". A gateway or port that looks like an option counts as absent. Failures
// after the routes are added need kUndoAll.
INSTANTIATE_TEST_SUITE_P(
    Steps, TunHelperCreateFailure,
    testing::Values(
        FailRow{"open", kStandard, "", {}, "ioctl(TUNSETIFF): Operation not permitted", {}, "ioctl(TUNSETIFF): Operation not permitted"},
        FailRow{"ipv6_address", "action=create\naddress=fd00::1/64\nEND\n", "", {}, "invalid IPv4 TUN address: fd00::1/64", kUndoInterface},
        FailRow{"ifconfig", kStandard, "/sbin/ifconfig utun7 inet 10.0.0.1 10.0.0.2 netmask 255.255.255.255 mtu 1500 up",
                {-1, "ifconfig: ioctl (SIOCAIFADDR): File exists\n"}, "/sbin/ifconfig failed: ifconfig: ioctl (SIOCAIFADDR): File exists\n",
                concat({kIfconfig, kUndoInterface})},
        FailRow{"route_get", kStandard, "/sbin/route -n get default", {-1, "route: writing to routing socket: not in table\n"},
                "route get default failed: route: writing to routing socket: not in table\n", concat({kIfconfig, kGetDefault, kUndoInterface})},
        FailRow{"route_get_silent", kStandard, "/sbin/route -n get default", {-1, ""}, "route get default failed: ",
                concat({kIfconfig, kGetDefault, kUndoInterface})},
        FailRow{"no_gateway", kStandard, "/sbin/route -n get default", {0, "  interface: en0\n"}, "failed to parse default gateway/interface",
                concat({kIfconfig, kGetDefault, kUndoInterface})},
        FailRow{"gateway_not_ipv4", kStandard, "/sbin/route -n get default", {0, "gateway: -ifscope\ninterface: en0\n"},
                "failed to parse default gateway/interface", concat({kIfconfig, kGetDefault, kUndoInterface})},
        FailRow{"list_ports", kStandard, "/usr/sbin/networksetup -listallhardwareports", {-1, "boom"}, "networksetup list hardware ports failed: boom",
                concat({kIfconfig, kGetDefault, kRoutes, kPorts, kUndoAll})},
        FailRow{"no_port", kStandard, "/usr/sbin/networksetup -listallhardwareports", {0, kPortsOut}, "failed to map interface en0 to network service",
                concat({kIfconfig, kGetDefault, kRoutes, kPorts, kUndoAll})},
        FailRow{"port_like_an_option", kStandard, "/usr/sbin/networksetup -listallhardwareports", {0, "Hardware Port: -x\nDevice: en0\n"},
                "failed to map interface en0 to network service", concat({kIfconfig, kGetDefault, kRoutes, kPorts, kUndoAll})},
        FailRow{"get_dns", kStandard, "/usr/sbin/networksetup -getdnsservers Wi-Fi", {-1, "oops"}, "networksetup get dns failed: oops",
                concat({kIfconfig, kGetDefault, kRoutes, kPorts, kGetDns, kUndoAll})},
        FailRow{"set_dns", kStandard, "/usr/sbin/networksetup -setdnsservers Wi-Fi 9.9.9.9", {-1, "** Error: The parameters were not valid."},
                "/usr/sbin/networksetup failed: ** Error: The parameters were not valid.",
                concat({kIfconfig, kGetDefault, kRoutes, kPorts, kGetDns, kSetDns, kUndoAll})}),
    [](const testing::TestParamInfo<FailRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorb::test
