#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "helper_fixture.h"

namespace quorb::test {
namespace {

const std::set<std::string> kToolOptions = {"-n", "-net", "-host", "-interface", "-listallhardwareports", "-getdnsservers", "-setdnsservers"};

// No argument vector carries a refused item: nothing with shell or quoting
// characters or blanks, nothing option-like but the tools' own options, no
// long texts.
void expect_clean(const std::vector<Argv>& calls) {
  for (const auto& call : calls) {
    for (std::size_t i = 1; i < call.size(); ++i) {
      const std::string& a = call[i];
      EXPECT_EQ(a.find_first_of(";$`|'\" \t\n\\&<>(){}*?!~#"), std::string::npos) << a;
      if (!a.empty() && a[0] == '-') {
        EXPECT_TRUE(kToolOptions.contains(a)) << a;
      }
      EXPECT_LE(a.size(), 253u);
      EXPECT_FALSE(a.empty());
    }
  }
}

void expect_json(const HelperReply& r) {
  ASSERT_TRUE(r.got_reply);
  EXPECT_TRUE(nlohmann::json::accept(r.text)) << r.text;
}

class TunHelperAttack : public testing::Test {
 protected:
  // The row is over when a valid request that follows it is served.
  void then_served() {
    auto before = d_.take_calls();
    all_.insert(all_.end(), before.begin(), before.end());
    EXPECT_EQ(d_.request("action=close\n").text, R"({"ok":true,"closed":true})");
    auto after = d_.take_calls();
    all_.insert(all_.end(), after.begin(), after.end());
    EXPECT_EQ(open_fake_utuns(), 0);
  }
  void TearDown() override { expect_clean(all_); }

  HelperDaemon d_{1000};  // the silent client's wait
  std::vector<Argv> all_;
};

const std::vector<std::string> kHostile = {";reboot", "$(reboot)", "`id`", "a|b", "'q'", "\"q\"", "a b", "-x", "-ifscope", "\\x", "a&b", "1.2.3.4;id"};

TEST_F(TunHelperAttack, HostileAddressRunsNothingOrOnlyTheUndo) {
  for (const auto& bad : kHostile) {
    auto r = d_.request("action=create\naddress=" + bad + "\nEND\n");
    expect_json(r);
    auto doc = nlohmann::json::parse(r.text);
    EXPECT_EQ(doc["ok"], false);
    // "-x" and "-ifscope" pass the character filter and fail the IPv4 check.
    if (bad[0] == '-') EXPECT_EQ(doc["error"], "invalid IPv4 TUN address: " + bad);
    else EXPECT_EQ(doc["error"], "missing TUN address");
    then_served();
  }
}

TEST_F(TunHelperAttack, HostileItemsInEveryListAreDropped) {
  std::string list;
  for (const auto& bad : kHostile) list += bad + ",";
  auto r = d_.request("action=create\nmtu=1400;reboot\naddress=10.0.0.1\nroutes=" + list + "10.9.0.0/16\ndns=" + list +
                      "192.0.2.9\nhosts=" + list + "192.0.2.7\nEND\n");
  expect_json(r);
  EXPECT_EQ(r.text, R"({"ok":true,"name":"utun7","mtu":1400,"dnsApplied":true,"dnsService":"Wi-Fi"})");
  if (r.fd >= 0) ::close(r.fd);
  auto calls = d_.take_calls();
  all_.insert(all_.end(), calls.begin(), calls.end());
  EXPECT_EQ(calls.size(), 7u);  // ifconfig, get default, one pin, one network, three networksetup
  then_served();
}

TEST_F(TunHelperAttack, LongAndManyItems) {
  std::string long_items = std::string(2048, 'a') + "," + std::string(2100, '1') + "," + std::string(300, 'b') + ".com";
  std::string many;
  for (int i = 0; i < 80; ++i) many += "198.51.100." + std::to_string(i) + ",";
  std::string text = "action=create\naddress=10.0.0.1\nroutes=" + long_items + "\ndns=" + long_items + "\nhosts=" + long_items + "\nhosts=" + many + "\nEND\n";
  ASSERT_LT(text.size(), 16383u);
  auto r = d_.request(text);
  expect_json(r);
  if (r.fd >= 0) ::close(r.fd);
  auto calls = d_.take_calls();
  all_.insert(all_.end(), calls.begin(), calls.end());
  int pins = 0;
  for (const auto& c : calls) pins += c.size() > 3 && c[2] == "add" && c[3] == "-host";
  EXPECT_EQ(pins, 64);
  then_served();
}

TEST_F(TunHelperAttack, PartialLargeSilentAndDepartingClients) {
  // A partial request: the daemon reads once.
  {
    int s = connect_unix(d_.path());
    ASSERT_EQ(::write(s, "action=crea", 11), 11);
    ::shutdown(s, SHUT_WR);
    auto r = receive_reply(s);
    ::close(s);
    expect_json(r);
    EXPECT_EQ(r.text, R"({"ok":false,"error":"unknown action"})");
    EXPECT_TRUE(d_.take_calls().empty());
    then_served();
  }
  // 20 KB: only the first 16383 bytes are read.
  {
    auto r = d_.request("action=create\nmtu=9000\n" + std::string(20000, 'z'));
    expect_json(r);
    EXPECT_EQ(r.text, R"({"ok":false,"error":"missing TUN address"})");
    EXPECT_TRUE(d_.take_calls().empty());
    then_served();
  }
  // Connects and never sends: closed without a reply after the time-out.
  {
    int s = connect_unix(d_.path());
    auto r = receive_reply(s);
    ::close(s);
    EXPECT_FALSE(r.got_reply);
    EXPECT_TRUE(d_.take_calls().empty());
    then_served();
  }
  // Connects and leaves at once.
  {
    ::close(connect_unix(d_.path()));
    then_served();
  }
  // Leaves while its create runs: the reply (with the descriptor) goes to a
  // closed connection, and the daemon lives on without keeping the utun.
  {
    std::promise<void> left;
    auto left_future = left.get_future().share();
    d_.on_call([left_future](const Argv& a) {
      if (a[0] == "/sbin/ifconfig" && a.size() > 3) left_future.wait();
    });
    int s = connect_unix(d_.path());
    std::string text = "action=create\naddress=10.0.0.1\nEND\n";
    ASSERT_EQ(::write(s, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(s);
    left.set_value();
    then_served();
    d_.on_call(nullptr);
  }
  // Leaves before an error reply.
  {
    int s = connect_unix(d_.path());
    ASSERT_EQ(::write(s, "nonsense\n", 9), 9);
    ::close(s);
    then_served();
  }
}

TEST(TunHelperPeer, AWrongUidIsRefusedAndNothingRuns) {
  if (::geteuid() != 0) {
    // Without root no child can take another uid: refuse our own instead.
    HelperDaemon d(2000, /*allow_own_uid=*/false);
    auto r = d.request("action=create\naddress=10.0.0.1\nEND\n");
    EXPECT_EQ(r.text, R"({"ok":false,"error":"permission denied"})");
    EXPECT_TRUE(d.take_calls().empty());
    EXPECT_EQ(d.opens(), 0);
    return;
  }
  HelperDaemon d;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    try {
      auto r = helper_exchange(d.path(), "action=create\naddress=10.0.0.1\nroutes=10.0.0.0/8\nEND\n");
      if (::write(fds[1], r.text.data(), r.text.size()) < 0) ::_exit(4);
      ::_exit(r.fd >= 0 ? 5 : 0);
    } catch (...) {
      ::_exit(6);
    }
  }
  ::close(fds[1]);
  char buf[512];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), R"({"ok":false,"error":"permission denied"})");
  EXPECT_TRUE(d.take_calls().empty());
  EXPECT_EQ(d.opens(), 0);
  // The next, allowed client is served.
  EXPECT_EQ(d.request("action=close\n").text, R"({"ok":true,"closed":true})");
}

}  // namespace
}  // namespace quorb::test
