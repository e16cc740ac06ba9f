// The plug-in's C layer against a scripted helper server.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "quorb_macos.h"
#include "quorb_macos_detail.h"
#include "scripted_helper.h"

namespace quorb::test {
namespace {

// Requests are key=value lines closed by END; the tests compare the helper's recorded requests
// against these exact texts.
constexpr const char* kCreate = "action=create\nmtu=1500\naddress=10.0.0.1\nroutes=\ndns=\nhosts=\nEND\n";
constexpr const char* kClose = "action=close\nEND\n";

struct Call {
  int rc;
  std::string reply;
  std::string err;
};

// Both buffers start as "x" so each test can see whether the layer overwrote them, for example
// with an empty string.
Call create(const char* request = kCreate) {
  char reply[8192] = "x", err[8192] = "x";
  int rc = quorb_macos_helper_create_utun(request, reply, sizeof reply, err, sizeof err);
  return {rc, reply, err};
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct FailedCreate {
  const char* name;
  ScriptedReply reply;
  // An empty string means err must hold the reply text itself.
  std::string error;  // "" : the reply text itself
  // Set for rows where the reply came with a descriptor but does not read as a strict top-level ok
  // true, so the layer must send a close request after failing.
  bool undo;          // a close request follows
};

TEST(CLayer, FailedCreatesCloseEveryDescriptorAndUndoWhatCameWithOne) {
  const FailedCreate cases[] = {
      {"empty response", {"", 0, true}, "tun helper returned an empty response", false},
      {"ok without a descriptor", {R"({"ok":true,"name":"utun3"})", 0}, "tun helper did not send a utun fd", false},
      {"failure reply", {R"({"ok":false,"error":"missing TUN address"})", 0}, "", false},
      {"failure reply with a descriptor", {R"({"ok":false,"error":"x"})", 1}, "", true},
      {"not JSON but holding ok true", {R"("ok":true but not json)", 1}, "", true},
      {"ok true inside a nested object", {R"({"inner":{"ok":true}})", 1}, "", true},
      {"ok given twice", {R"({"ok":true,"ok":false})", 1}, "", true},
  };
  for (const FailedCreate& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHelper helper;
    helper.push(c.reply);
    Call r = create();
    EXPECT_EQ(r.rc, -1);
    // On a failure reply, err carries the whole reply text, unless the case names its own message.
    EXPECT_EQ(r.err, c.error.empty() ? c.reply.text : c.error);
    EXPECT_EQ(r.reply, c.reply.text);
    // Waits for two served requests when an undo is due, so the check of open descriptors runs
    // after the close request.
    helper.wait_served(c.undo ? 2 : 1);
    // No descriptor named scripted-fd may remain open, whether or not the reply was refused.
    EXPECT_EQ(open_memfds("scripted-fd"), 0);
    std::vector<std::string> expected = {kCreate};
    if (c.undo) expected.push_back(kClose);
    EXPECT_EQ(helper.requests(), expected);
  }
}

TEST(CLayer, CreateKeepsTheFirstDescriptorAndClosesTheRest) {
  ScriptedHelper helper;
  const std::string text = R"({"ok":true,"name":"utun4","mtu":1500,"dnsApplied":false,"dnsService":""})";
  helper.push({text, 2});
  Call r = create();
  ASSERT_GE(r.rc, 0) << r.err;
  helper.wait_served(1);
  EXPECT_EQ(r.reply, text);
  // Of the two descriptors sent, only the returned one stays open, and it carries FD_CLOEXEC.
  EXPECT_EQ(open_memfds("scripted-fd"), 1);
  EXPECT_NE(::fcntl(r.rc, F_GETFD) & FD_CLOEXEC, 0);
  quorb_macos_close_fd(r.rc);
  EXPECT_EQ(open_memfds("scripted-fd"), 0);
}

TEST(CLayer, CloseRequestCopiesTheReplyAndKeepsNoDescriptor) {
  ScriptedHelper helper;
  helper.push({R"({"ok":true,"closed":true})", 1});
  char reply[64], err[64] = "x";
  EXPECT_EQ(quorb_macos_helper_close_utun(kClose, reply, sizeof reply, err, sizeof err), 0);
  helper.wait_served(1);
  EXPECT_STREQ(reply, R"({"ok":true,"closed":true})");
  EXPECT_STREQ(err, "");
  EXPECT_EQ(open_memfds("scripted-fd"), 0);

  // Cut to the buffer sizes.
  helper.push({R"({"ok":false,"error":"unknown action"})"});
  char small_reply[8], small_err[5];
  EXPECT_EQ(quorb_macos_helper_close_utun(kClose, small_reply, sizeof small_reply, small_err, sizeof small_err), -1);
  // An 8-byte buffer keeps 7 characters plus the terminator: {"ok":f. The 5-byte err keeps 4:
  // {"ok.
  EXPECT_STREQ(small_reply, R"({"ok":f)");
  EXPECT_STREQ(small_err, R"({"ok)");
  // Null buffers with zero size are accepted; the test expects 0 from this call.
  EXPECT_EQ(quorb_macos_helper_close_utun(kClose, nullptr, 0, nullptr, 0), 0);
}

TEST(CLayer, AvailabilityAndUnreachableDaemon) {
  {
    ScriptedHelper helper;
    EXPECT_EQ(quorb_macos_helper_is_available(), 1);
    helper.wait_served(1);
    // The availability check connects and sends nothing, so the one recorded request is empty.
    EXPECT_EQ(helper.requests(), std::vector<std::string>{""});  // connected, sent nothing
  }
  TempDir dir("no-helper");
  ::setenv("QUORB_TUNHELPER_SOCKET", dir.file("none.sock").c_str(), 1);
  EXPECT_EQ(quorb_macos_helper_is_available(), 0);
  Call r = create();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, "connect(tun helper): No such file or directory");
  EXPECT_EQ(r.reply, "");
  char err[64] = "x";
  // A null request is refused with its own message before any connection.
  EXPECT_EQ(quorb_macos_helper_create_utun(nullptr, nullptr, 0, err, sizeof err), -1);
  EXPECT_STREQ(err, "missing helper request");
  ::unsetenv("QUORB_TUNHELPER_SOCKET");
}

TEST(CLayer, StalledDaemonEndsInTheTimeLimit) {
  ScriptedHelper helper;
  helper.push({"", 0, false, true});
  // The limit is shortened to 200 ms so the stalled reply ends quickly, then restored at once so
  // later tests use the default.
  quorb_macos_set_io_timeout_ms(200);
  Call r = create();
  quorb_macos_set_io_timeout_ms(QUORB_MACOS_IO_TIMEOUT_MS);
  EXPECT_EQ(r.rc, -1);
  // The timeout surfaces as EAGAIN from recvmsg.
  EXPECT_EQ(r.err, "recvmsg(tun helper): Resource temporarily unavailable");
}

TEST(CLayer, CloseFdIgnoresNegativeDescriptors) {
  // errno is cleared so the check shows that -1 led to no close call, which would have set EBADF.
  errno = 0;
  quorb_macos_close_fd(-1);
  EXPECT_EQ(errno, 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  quorb_macos_close_fd(fds[0]);
  quorb_macos_close_fd(fds[1]);
  EXPECT_FALSE(is_open(fds[0]));
  EXPECT_FALSE(is_open(fds[1]));
}

TEST(CLayer, ReplyCheckReadsStrictJson) {
  struct Row {
    const char* text;
    int ok;
  };
  // Refused rows cover a string "true", a bad literal, an unclosed object, trailing text, a
  // top-level array, a trailing comma, a leading zero, a bad escape, a non-UTF-8 byte, a raw tab
  // inside a string and empty input.
  const Row rows[] = {
      {R"({"ok":true})", 1},
      {" {\n\"ok\" : true , \"name\":\"utun0\",\"n\":[1,-2.5e3,null,{}],\"s\":\"\\u00e9\\n\"} ", 1},
      {R"({"ok":"true"})", 0},
      {R"({"ok":true1})", 0},
      {R"({"ok":true)", 0},
      {R"({"ok":true}x)", 0},
      {R"([{"ok":true}])", 0},
      {R"({"ok":true,})", 0},
      {R"({"ok":true,"n":01})", 0},
      {R"({"ok":true,"s":"\x"})", 0},
      {"{\"ok\":true,\"s\":\"\xff\"}", 0},
      {"{\"ok\":true,\"s\":\"a\tb\"}", 0},
      {"", 0},
  };
  for (const Row& r : rows) EXPECT_EQ(quorb_macos_reply_ok(r.text, std::strlen(r.text)), r.ok) << r.text;
  // Nesting 100000 deep is refused while 20 deep passes, so depth is bounded somewhere between the
  // two.
  std::string deep = R"({"ok":true,"d":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(quorb_macos_reply_ok(deep.data(), deep.size()), 0);
  std::string nested = R"({"ok":true,"d":)" + std::string(20, '[') + std::string(20, ']') + "}";
  EXPECT_EQ(quorb_macos_reply_ok(nested.data(), nested.size()), 1);
}

// The shared library exports the five C functions and nothing else of the layer.
TEST(CLayer, SharedLibraryExportsTheFiveFunctions) {
  // RTLD_LOCAL keeps the library's symbols out of the global scope; the dlsym calls search this
  // handle.
  void* lib = ::dlopen(QUORB_FLUTTER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  for (const char* name : {"quorb_macos_open_utun", "quorb_macos_close_fd", "quorb_macos_helper_is_available",
                           "quorb_macos_helper_create_utun", "quorb_macos_helper_close_utun"})
    EXPECT_NE(::dlsym(lib, name), nullptr) << name;
  for (const char* name : {"quorb_macos_reply_ok", "quorb_macos_set_io_timeout_ms", "set_error", "helper_request"})
    EXPECT_EQ(::dlsym(lib, name), nullptr) << name;
  // Calling the export with -1 checks that it works through the loaded library and ignores
  // negative descriptors.
  auto close_fd = reinterpret_cast<void (*)(int)>(::dlsym(lib, "quorb_macos_close_fd"));
  ASSERT_NE(close_fd, nullptr);
  close_fd(-1);
  ::dlclose(lib);
}

}  // namespace
}  // namespace quorb::test
