// The method-channel layer, the plug-in's dispatch, the option readers and
// the utun manager against a scripted helper server.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "plugin.h"
#include "scripted_helper.h"
#include "support/temp_dir.h"
#include "tun_manager.h"
#include "value_json.h"

namespace quorb::test {
namespace {

using namespace quorb::plugin;
using Kind = ChannelReply::Kind;

// Short waits, so the checks for a helper that is not there give up quickly in these unit tests.
constexpr HelperWaits kFastWaits{0.05, 0.3, 0.01};

ChannelReply success(ChannelValue v) { return ChannelReply{Kind::success, std::move(v), "", "", {}}; }
ChannelReply failure(std::string code, std::string message) { return ChannelReply{Kind::error, {}, std::move(code), std::move(message), {}}; }
// A default-constructed reply is what an unanswered or unknown call gives back.
ChannelReply not_implemented() { return ChannelReply{}; }

std::string json_of(const ChannelValue& v) { return value_to_json(v).dump(); }

struct Host {
  ChannelMessenger messenger;
  PluginRegistrar registrar{messenger};
  // Registers the plug-in as the app would, with an optional resources directory for the installer
  // and the fast waits.
  explicit Host(std::optional<std::filesystem::path> resources = std::nullopt) {
    registrar.resources_dir = std::move(resources);
    registrar.waits = kFastWaits;
    QuorbFlutterPlugin::register_with(registrar);
  }
  ChannelReply call(std::string method, ChannelValue arguments = {}) {
    return messenger.call(kChannelName, ChannelCall{std::move(method), std::move(arguments)});
  }
};

TEST(Channel, ResultIsAnsweredOnceAndUnansweredCallsAreNotImplemented) {
  ChannelMessenger messenger;
  int answers = 0;
  messenger.set_handler("twice", [&](const ChannelCall&, ChannelResult result) {
    // Only the first answer goes through; the error and not_implemented after it return false and
    // are dropped.
    EXPECT_TRUE(result.success(1));
    EXPECT_FALSE(result.error("late", "dropped"));
    EXPECT_FALSE(result.not_implemented());
  });
  messenger.set_handler("never", [](const ChannelCall&, ChannelResult) {});
  // send calls the reply callback before it returns, so answers is already 1 on the next line.
  messenger.send("twice", {"m", {}}, [&](ChannelReply r) {
    ++answers;
    EXPECT_EQ(r, success(1));
  });
  EXPECT_EQ(answers, 1);
  // A handler that never uses its result leaves the call not implemented, the same answer as a
  // channel with no handler.
  EXPECT_EQ(messenger.call("never", {"m", {}}), not_implemented());
  EXPECT_EQ(messenger.call("no such channel", {"m", {}}), not_implemented());
}

TEST(Channel, ValuesRoundTripThroughJson) {
  const char* text = R"({"b":true,"d":1.5,"i":-7,"l":["a",null,{"k":[]}],"n":null,"s":"t","u":18446744073709551615})";
  ChannelValue v = value_from_json(nlohmann::json::parse(text));
  // Integers that fit stay std::int64_t; a double stays a double.
  EXPECT_EQ(v.get_if<ChannelMap>()->at("i"), ChannelValue(std::int64_t{-7}));
  EXPECT_EQ(v.get_if<ChannelMap>()->at("d"), ChannelValue(1.5));
  // 18446744073709551615 does not fit int64 and comes back as a double; the keys print sorted.
  EXPECT_EQ(json_of(v), R"({"b":true,"d":1.5,"i":-7,"l":["a",null,{"k":[]}],"n":null,"s":"t","u":1.8446744073709552e+19})");
  EXPECT_EQ(reply_to_json(failure("C", "m")).dump(), R"({"error":{"code":"C","details":null,"message":"m"}})");
  EXPECT_EQ(reply_to_json(not_implemented()).dump(), R"({"notImplemented":true})");
  EXPECT_EQ(reply_to_json(success("granted")).dump(), R"({"result":"granted"})");
}

TEST(Plugin, DispatchTable) {
  TempDir dir("no-helper");
  ::setenv("QUORB_TUNHELPER_SOCKET", dir.file("none.sock").c_str(), 1);
  Host host;
  const ChannelMap proxy_args{{"host", "127.0.0.1"}, {"port", 7890}};
  struct Row {
    const char* method;
    ChannelValue arguments;
    ChannelReply expected;
  };
  // Method names are matched case-sensitively; a createUtun without a string tunOptionsJson is
  // read as not enabled; non-object JSON in either argument is rejected; and enabled options with
  // an IPv4 address but no resources directory fail for lack of an installer.
  const Row rows[] = {
      {"prepareVpn", {}, success("granted")},
      {"prepareVpn", proxy_args, success("granted")},
      {"setSystemProxy", proxy_args, success(ChannelMap{{"ok", true}, {"applied", false}, {"reason", "system proxy is owned by the app host"}})},
      {"clearSystemProxy", {}, success(ChannelMap{{"ok", true}, {"cleared", false}, {"reason", "system proxy is owned by the app host"}})},
      {"closeUtun", {}, success(ChannelMap{{"ok", true}, {"closed", false}})},
      {"PrepareVpn", {}, not_implemented()},
      {"createutun", {}, not_implemented()},
      {"startVpn", {}, not_implemented()},
      {"", {}, not_implemented()},
      {"createUtun", {}, failure("UTUN_CREATE_FAILED", "macOS createUtun called with tun.enabled=false")},
      {"createUtun", ChannelMap{{"tunOptionsJson", 5}}, failure("UTUN_CREATE_FAILED", "macOS createUtun called with tun.enabled=false")},
      {"createUtun", ChannelMap{{"tunOptionsJson", "[]"}}, failure("UTUN_CREATE_FAILED", "expected JSON object")},
      {"createUtun", ChannelMap{{"tunOptionsJson", R"({"enabled":true})"}, {"configJson", "7"}},
       failure("UTUN_CREATE_FAILED", "expected JSON object")},
      {"createUtun", ChannelMap{{"tunOptionsJson", R"({"enabled":true,"address":["10.0.0.1/24"]})"}},
       failure("UTUN_CREATE_FAILED", "macOS TUN helper installer is missing from app bundle")},
  };
  for (const Row& r : rows) EXPECT_EQ(host.call(r.method, r.arguments), r.expected) << r.method << " " << json_of(r.arguments);
  ChannelReply bad = host.call("createUtun", ChannelMap{{"tunOptionsJson", "{"}});
  EXPECT_EQ(bad.code, "UTUN_CREATE_FAILED");
  // Malformed JSON gives a parser message that contains "parse error".
  EXPECT_NE(bad.message.find("parse error"), std::string::npos) << bad.message;
  ::unsetenv("QUORB_TUNHELPER_SOCKET");
}

TEST(TunOptions, ReaderTable) {
  struct Row {
    const char* json;
    std::string error;
    // Defaults for the rows that expect success: MTU 1500 and empty lists.
    std::int64_t mtu = 1500;
    std::vector<Cidr> addresses = {};
    std::vector<std::string> dns = {};
    std::vector<std::string> routes = {};
  };
  // enabled has to be the boolean true; mtu counts only as a JSON integer, and -3 goes through as
  // it is. Addresses get prefix 128 when IPv6-like and 32 otherwise; only a number after one slash
  // is taken ("a/+7" gives 7, "b/-0" gives 0), and a prefix that overflows falls back to 32.
  const Row rows[] = {
      {"{}", "macOS createUtun called with tun.enabled=false"},
      {R"({"enabled":1})", "macOS createUtun called with tun.enabled=false"},
      {R"({"enabled":"true"})", "macOS createUtun called with tun.enabled=false"},
      {"[true]", "expected JSON object"},
      {R"({"enabled":true})", "", 1500},
      {R"({"enabled":true,"mtu":"1400"})", "", 1500},
      {R"({"enabled":true,"mtu":1400.0})", "", 1500},
      {R"({"enabled":true,"mtu":-3})", "", -3},
      {R"({"enabled":true,"mtu":1280,"address":["fd00::1/64","172.19.0.1/28"],"dns_servers":["1.1.1.1"],"routes":["10.0.0.0/8"," "]})",
       "", 1280, {{"fd00::1/64", "fd00::1", 64}, {"172.19.0.1/28", "172.19.0.1", 28}}, {"1.1.1.1"}, {"10.0.0.0/8", " "}},
      {R"({"enabled":true,"address":["fd00::1","10.0.0.1","10.0.0.1/abc","/24","10.0.0.1/","10.0.0.1//24","a/+7","b/-0","c/99999999999999999999",""]})",
       "", 1500,
       {{"fd00::1", "fd00::1", 128}, {"10.0.0.1", "10.0.0.1", 32}, {"10.0.0.1/abc", "10.0.0.1", 32}, {"/24", "24", 32},
        {"10.0.0.1/", "10.0.0.1", 32}, {"10.0.0.1//24", "10.0.0.1", 32}, {"a/+7", "a", 7}, {"b/-0", "b", 0},
        {"c/99999999999999999999", "c", 32}, {"", "", 32}}},
      {R"({"enabled":true,"address":["10.0.0.1",5],"dns_servers":"1.1.1.1","routes":[null]})", "", 1500},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.json);
    auto o = read_tun_options(r.json);
    if (!r.error.empty()) {
      ASSERT_FALSE(o.has_value());
      EXPECT_EQ(o.error().message, r.error);
      continue;
    }
    ASSERT_TRUE(o.has_value()) << o.error().message;
    EXPECT_TRUE(o->enabled);
    EXPECT_EQ(o->mtu, r.mtu);
    EXPECT_EQ(o->addresses, r.addresses);
    EXPECT_EQ(o->dnsServers, r.dns);
    EXPECT_EQ(o->routes, r.routes);
  }
  // The empty string is not JSON at all, so the error comes from the parser.
  auto not_json = read_tun_options("");
  ASSERT_FALSE(not_json.has_value());
  EXPECT_NE(not_json.error().message.find("parse error"), std::string::npos);
}

TEST(ConfigSummary, ReaderTable) {
  struct Row {
    const char* json;
    std::vector<std::string> servers;
  };
  // nodes has to be an array of objects: one non-object element drops every server. Per node, a
  // non-empty string server_addr wins, then serverAddr, then server; nodes with none of these add
  // nothing, and duplicates are kept in order.
  const Row rows[] = {
      {"{}", {}},
      {R"({"nodes":{}})", {}},
      {R"({"nodes":[1]})", {}},
      {R"({"nodes":[{"server_addr":"a.example"},2]})", {}},
      {R"({"nodes":[{"server_addr":"","server":"b.example"},{"serverAddr":"c.example","server":5},{"name":"x"},{"server_addr":"a.example"},{"server":"a.example"}]})",
       {"b.example", "c.example", "a.example", "a.example"}},
  };
  for (const Row& r : rows) {
    auto c = read_config_summary(r.json);
    ASSERT_TRUE(c.has_value()) << r.json;
    EXPECT_EQ(c->servers, r.servers) << r.json;
  }
  EXPECT_EQ(read_config_summary("\"x\"").error().message, "expected JSON object");
}

TEST(TunManager, HelperValuesAndLists) {
  // Whitespace around a value is trimmed; an all-blank value becomes empty.
  EXPECT_EQ(helperValue(" \n172.19.0.1/28\t", "address").value(), "172.19.0.1/28");
  EXPECT_EQ(helperValue("  ", "address").value(), "");
  // Brackets, colons, underscores and hyphens are accepted.
  EXPECT_EQ(helperValue("[fd00::1]:53_x-y", "address").value(), "[fd00::1]:53_x-y");
  // Whitespace inside a value is rejected, and the message quotes the untrimmed input.
  EXPECT_EQ(helperValue(" 10.0.0.1 /24", "address").error().message, "unsupported macOS TUN helper value for address:  10.0.0.1 /24");
  // List entries are trimmed, blank ones dropped, and the rest joined with commas.
  EXPECT_EQ(helperList({"10.0.0.0/8", " ", " 10.1.0.0/16 "}, "routes").value(), "10.0.0.0/8,10.1.0.0/16");
  EXPECT_EQ(helperList({}, "routes").value(), "");
  EXPECT_EQ(helperList({"", "\n"}, "dns").value(), "");
  EXPECT_EQ(helperList({"8.8.8.8", "1.1.1.1;rm", "a,b"}, "dns").error().message,
            "unsupported macOS TUN helper value for dns: 1.1.1.1;rm");
  // A comma inside one entry is rejected, since commas separate the joined list.
  EXPECT_EQ(helperList({"a,b"}, "hosts").error().message, "unsupported macOS TUN helper value for hosts: a,b");
  // Non-ASCII bytes are rejected as well.
  EXPECT_EQ(helperList({"h\xc3\xa9"}, "hosts").error().message, "unsupported macOS TUN helper value for hosts: h\xc3\xa9");
}

TEST(TunManager, InstallerScriptTextQuotesThePath) {
  const std::string path = R"(/Apps/It's "Q"\x/install_tun_helper.sh)";
  // The path is put in single quotes, and each single quote inside it becomes '\''.
  EXPECT_EQ(installer_command(path), R"(/bin/bash '/Apps/It'\''s "Q"\x/install_tun_helper.sh')");
  // The AppleScript string escapes backslashes and double quotes on top of the shell quoting.
  EXPECT_EQ(installer_script_text(path),
            R"(do shell script "/bin/bash '/Apps/It'\\''s \"Q\"\\x/install_tun_helper.sh'" with administrator privileges)");
}

TEST(TunManager, RunCaptureReadsWhileTheProgramRuns) {
  // stderr is merged into the captured text together with stdout.
  auto both = runCapture("/bin/sh", {"-c", "echo out; echo err >&2"});
  ASSERT_TRUE(both.has_value()) << both.error().message;
  EXPECT_EQ(*both, "out\nerr\n");
  // More than a pipe holds: read while the program writes.
  auto big = runCapture("/bin/sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' a"});
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->size(), 300000u);
  // A non-zero exit becomes an error made of the command line, "failed: " and the captured output.
  EXPECT_EQ(runCapture("/bin/sh", {"-c", "echo boom; exit 3"}).error().message, "/bin/sh -c echo boom; exit 3 failed: boom\n");
  // Output made of the single byte 0xFF comes back as an empty string.
  EXPECT_EQ(runCapture("/bin/sh", {"-c", "printf '\\377'"}).value(), "");
  // A program that cannot be started is reported with the system error text.
  EXPECT_EQ(runCapture("/nonexistent/tool", {}).error().message, "launch /nonexistent/tool: No such file or directory");
}

// A create through the scripted helper: the exact request and the answer.
TEST(TunManager, CreateSendsTheRequestAndAnswersTheTenKeys) {
  ScriptedHelper helper;
  // The one queued answer is what the scripted server sends back to the create.
  helper.push({R"({"ok":true,"name":"utun3","mtu":1400,"dnsApplied":true})", 1});
  QuorbMacosTunManager manager(std::nullopt, kFastWaits);
  auto options = read_tun_options(
      R"({"enabled":true,"mtu":1400,"address":["fd00::1/64","172.19.0.1/28"],"routes":["10.0.0.0/8"," "," 10.1.0.0/16 "],"dns_servers":["1.1.1.1"]})");
  auto config = read_config_summary(R"({"nodes":[{"server":"203.0.113.5"},{"server_addr":"vpn.example.com"}]})");
  auto created = manager.createUtunWithHelper(*options, *config);
  ASSERT_TRUE(created.has_value()) << created.error().message;
  // One availability check before the create: the helper is already there, so no installer runs.
  EXPECT_EQ(manager.availability_checks(), 1);
  helper.wait_served(2);
  // The first served connection carries no request text, matching the availability check. The
  // create request sends only the IPv4 address, trimmed routes without blanks, and the hosts in
  // node order.
  EXPECT_EQ(helper.requests(), (std::vector<std::string>{
                                   "", "action=create\nmtu=1400\naddress=172.19.0.1/28\nroutes=10.0.0.0/8,10.1.0.0/16\ndns=1.1.1.1\n"
                                       "hosts=203.0.113.5,vpn.example.com\nEND\n"}));
  int fd = manager.state()->fd;
  // The reply echoes the raw routes, and dnsService is null because the helper's answer had no
  // such key.
  EXPECT_EQ(*created, (ChannelMap{{"ok", true},
                                  {"fd", fd},
                                  {"name", "utun3"},
                                  {"mtu", 1400},
                                  {"routes", string_list({"10.0.0.0/8", " ", " 10.1.0.0/16 "})},
                                  {"dnsApplied", true},
                                  {"dnsServers", string_list({"1.1.1.1"})},
                                  {"dnsService", {}},
                                  {"pinnedHosts", string_list({"203.0.113.5", "vpn.example.com"})},
                                  {"helper", true}}));
  ChannelMap snap = manager.snapshot();
  EXPECT_EQ(snap.at("running"), ChannelValue(true));
  // The snapshot's utun entry leaves out routes.
  EXPECT_EQ(json_of(snap.at("utun")),
            nlohmann::json::parse(R"({"fd":)" + std::to_string(fd) +
                                  R"(,"name":"utun3","mtu":1400,"dnsApplied":true,"dnsServers":["1.1.1.1"],"dnsService":null,"pinnedHosts":["203.0.113.5","vpn.example.com"],"helper":true})")
                .dump());
  EXPECT_EQ(manager.closeUtun(), (ChannelMap{{"ok", true}, {"closed", true}, {"name", "utun3"}}));
  // closeUtun closes the descriptor it was given.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(helper.requests().back(), "action=close\nEND\n");
  EXPECT_EQ(manager.closeUtun(), (ChannelMap{{"ok", true}, {"closed", false}}));
  // The second close has no utun, so no third request is sent.
  EXPECT_EQ(helper.requests().size(), 3u);
}

TEST(TunManager, CreateFailures) {
  ScriptedHelper helper;
  QuorbMacosTunManager manager(std::nullopt, kFastWaits);
  auto create = [&](const char* options, const char* config = "{}") {
    auto o = read_tun_options(options);
    auto c = read_config_summary(config);
    auto r = manager.createUtunWithHelper(*o, *c);
    return r ? std::string("ok") : r.error().message;
  };
  // IPv6-only or empty addresses fail before anything is sent to the helper.
  EXPECT_EQ(create(R"({"enabled":true})"), "macOS utun requires at least one IPv4 address");
  EXPECT_EQ(create(R"({"enabled":true,"address":["fd00::1/64"]})"), "macOS utun requires at least one IPv4 address");
  EXPECT_EQ(create(R"({"enabled":true,"address":["10.0.0.1"],"dns_servers":["1.1.1.1;rm"]})"),
            "unsupported macOS TUN helper value for dns: 1.1.1.1;rm");
  EXPECT_EQ(create(R"({"enabled":true,"address":["10.0.0.1"]})", R"({"nodes":[{"server":"a b"}]})"),
            "unsupported macOS TUN helper value for hosts: a b");
  helper.push({R"({"ok":false,"error":"missing TUN address"})"});
  // An address of one space passes the IPv4 requirement, and is sent trimmed to empty; the
  // helper's failure answer comes back word for word as the error message.
  EXPECT_EQ(create(R"({"enabled":true,"address":[" "]})"), R"({"ok":false,"error":"missing TUN address"})");
  EXPECT_EQ(helper.requests().back(), "action=create\nmtu=1500\naddress=\nroutes=\ndns=\nhosts=\nEND\n");
  // A failed create leaves no utun state behind.
  EXPECT_FALSE(manager.state().has_value());
}

// Installer runs with a temporary resources directory; the scripted helper
// stands for a daemon that is already running.
TEST(TunManager, InstallerScenariosWithoutTheDaemon) {
  TempDir resources("resources");
  const auto marker = resources.file("ran");
  resources.write("install_tun_helper.sh", "touch '" + marker.string() + "'\n");
  {
    ScriptedHelper helper;
    QuorbMacosTunManager manager(resources.path(), kFastWaits);
    // The scripted helper is already available, so one check is enough and the installer script is
    // not run.
    EXPECT_TRUE(manager.ensurePrivilegedHelperInstalled().has_value());
    EXPECT_EQ(manager.availability_checks(), 1);
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
  TempDir gone("no-helper");
  ::setenv("QUORB_TUNHELPER_SOCKET", gone.file("none.sock").c_str(), 1);
  auto install = [](std::optional<std::filesystem::path> dir) {
    QuorbMacosTunManager manager(std::move(dir), kFastWaits);
    auto r = manager.ensurePrivilegedHelperInstalled();
    return r ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(install(std::nullopt), "macOS TUN helper installer is missing from app bundle");
  TempDir empty("resources-empty");
  // A resources directory without the script counts as missing.
  EXPECT_EQ(install(empty.path()), "macOS TUN helper installer is missing from app bundle");
  // The script runs (the marker appears), but no helper shows up within the waits.
  EXPECT_EQ(install(resources.path()), "macOS TUN helper was installed but did not start");
  EXPECT_TRUE(std::filesystem::exists(marker));
  const auto script = resources.write("install_tun_helper.sh", "echo 'no rights'; exit 1\n");
  // A failing script gives its command line and its output.
  EXPECT_EQ(install(resources.path()), "/bin/bash " + script.string() + " failed: no rights\n");
  ::unsetenv("QUORB_TUNHELPER_SOCKET");
}

// Without root the installer runs as "<runner> /bin/bash <script>" (pkexec by
// default); the runner's failure, a refused prompt say, is the install's.
// The manager runs in a child that gives up root when it has it.
TEST(TunManager, InstallerRunsThroughTheRunnerWithoutRoot) {
  ChannelMessenger messenger;
  // pkexec is the registrar's default runner.
  EXPECT_EQ(PluginRegistrar(messenger).installer_runner, "/usr/bin/pkexec");
  TempDir dir("installer-runner");
  // The child may run as an unprivileged user, so the directory has to be writable by everyone.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);  // the child writes its record here
  const auto script = dir.write("install_tun_helper.sh", "exit 0\n");
  const auto record = dir.file("runner-args");
  const auto refuse = dir.file("refuse");
  // The runner writes its arguments one per line to the record file, and refuses with exit 127
  // once the refuse file exists.
  const auto runner = dir.write("pkexec", "#!/bin/sh\nprintf '%s\\n' \"$@\" >'" + record.string() + "'\n[ -e '" + refuse.string() +
                                              "' ] && { echo 'Not authorized'; exit 127; }\nexit 0\n");
  std::filesystem::permissions(runner, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
  const std::string no_daemon = dir.file("none.sock").string();
  auto install_unprivileged = [&] {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(out[0]);
      // A child running as root drops its groups and becomes uid and gid 65534 before the manager
      // runs; exit 3 means the drop failed.
      if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
      ::setenv("QUORB_TUNHELPER_SOCKET", no_daemon.c_str(), 1);
      QuorbMacosTunManager manager(dir.path(), kFastWaits, runner.string());
      auto r = manager.ensurePrivilegedHelperInstalled();
      std::string text = r ? "ok" : r.error().message;
      ::_exit(::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 4);
    }
    ::close(out[1]);
    std::string text;
    char buf[512];
    // Reads until the child closes its end.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return text;
  };
  // The runner lets the script through, but with no daemon on the socket the install ends in "did
  // not start".
  EXPECT_EQ(install_unprivileged(), "macOS TUN helper was installed but did not start");
  // The runner receives "/bin/bash" and the script path as separate arguments.
  EXPECT_EQ(read_file(record), "/bin/bash\n" + script.string() + "\n");
  dir.write("refuse", "");
  // The runner's refusal becomes the install error, with the runner's path in front of the
  // command.
  EXPECT_EQ(install_unprivileged(), runner.string() + " /bin/bash " + script.string() + " failed: Not authorized\n");
}

TEST(TunManager, SnapshotWithoutAUtun) {
  // A default-constructed manager that has never created a utun.
  QuorbMacosTunManager manager;
  ChannelMap snap = manager.snapshot();
  EXPECT_EQ(snap.at("running"), ChannelValue(false));
  EXPECT_EQ(snap.at("platform"), ChannelValue("macos"));
  EXPECT_TRUE(snap.at("utun").is_null());
  const ChannelMap& process = *snap.at("process").get_if<ChannelMap>();
  // Each of the five process fields has to be an integer.
  for (const char* key : {"rssBytes", "virtualSizeBytes", "threadCount", "nativeHeapBytes", "nativeHeapBlocks"})
    ASSERT_NE(process.at(key).get_if<std::int64_t>(), nullptr) << key;
  EXPECT_GT(*process.at("rssBytes").get_if<std::int64_t>(), 0);
  EXPECT_GE(*process.at("virtualSizeBytes").get_if<std::int64_t>(), *process.at("rssBytes").get_if<std::int64_t>());
  EXPECT_GE(*process.at("threadCount").get_if<std::int64_t>(), 1);
  EXPECT_GE(*process.at("nativeHeapBytes").get_if<std::int64_t>(), 0);  // 0 under ASan's allocator
  // Exactly these five keys, no more.
  EXPECT_EQ(process.size(), 5u);
}

}  // namespace
}  // namespace quorb::test
