// A small method-channel layer: values, calls, results answered once,
// channels and a messenger that routes calls by channel name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorb::plugin {

struct ChannelValue;
using ChannelList = std::vector<ChannelValue>;
using ChannelMap = std::map<std::string, ChannelValue>;

// null, bool, int64, double, string, list, string-keyed map.
struct ChannelValue : std::variant<std::monostate, bool, std::int64_t, double, std::string, ChannelList, ChannelMap> {
  using variant::variant;
  ChannelValue(const char* text) : variant(std::string(text)) {}
  ChannelValue(int v) : variant(std::int64_t{v}) {}

  bool is_null() const { return std::holds_alternative<std::monostate>(*this); }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(this);
  }
};

ChannelList string_list(const std::vector<std::string>& items);

struct ChannelCall {
  std::string method;
  ChannelValue arguments;
};

struct ChannelReply {
  enum class Kind { success, error, not_implemented };
  Kind kind = Kind::not_implemented;
  ChannelValue value;  // success
  std::string code;    // error
  std::string message;
  ChannelValue details;
  bool operator==(const ChannelReply&) const = default;
};

// The answer to one call, given exactly once: later answers are dropped, and
// a result released unanswered answers "not implemented".
class ChannelResult {
 public:
  using Sink = std::function<void(ChannelReply)>;
  explicit ChannelResult(Sink sink) : sink_(std::move(sink)) {}
  ChannelResult(ChannelResult&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
  ChannelResult& operator=(ChannelResult&&) = delete;
  ~ChannelResult();

  bool success(ChannelValue value = {});
  bool error(std::string code, std::string message, ChannelValue details = {});
  bool not_implemented();
  bool answered() const { return !sink_; }

 private:
  bool answer(ChannelReply reply);
  Sink sink_;
};

using CallHandler = std::function<void(const ChannelCall&, ChannelResult)>;

// Routes calls to the handler registered under the channel's name; a call on
// a channel without a handler answers "not implemented".
class ChannelMessenger {
 public:
  void set_handler(const std::string& channel, CallHandler handler);
  void send(const std::string& channel, const ChannelCall& call, ChannelResult::Sink reply) const;
  // send() for handlers that answer before they return.
  ChannelReply call(const std::string& channel, const ChannelCall& call) const;

 private:
  std::map<std::string, CallHandler> handlers_;
};

class ChannelPlugin {
 public:
  virtual ~ChannelPlugin() = default;
  virtual void handle(const ChannelCall& call, ChannelResult result) = 0;
};

class MethodChannel {
 public:
  MethodChannel(std::string name, ChannelMessenger& messenger) : name_(std::move(name)), messenger_(&messenger) {}
  const std::string& name() const { return name_; }
  ChannelMessenger& messenger() const { return *messenger_; }

 private:
  std::string name_;
  ChannelMessenger* messenger_;
};

// Waits of the daemon installer; shortened by tests.
struct HelperWaits {
  double first_seconds = 0.2;
  double install_seconds = 5.0;
  double poll_seconds = 0.1;
};

// Runs "/bin/bash <installer>" with administrator rights when the process is
// not root (polkit's prompt); a test gives a stand-in.
inline constexpr const char* kInstallerRunner = "/usr/bin/pkexec";

// What the host gives its plug-ins: the messenger, the bundle's resources
// directory, the helper waits and the installer's runner.
class PluginRegistrar {
 public:
  explicit PluginRegistrar(ChannelMessenger& messenger) : messenger_(&messenger) {}
  ChannelMessenger& messenger() const { return *messenger_; }

  std::optional<std::filesystem::path> resources_dir;
  HelperWaits waits;
  std::string installer_runner = kInstallerRunner;

  // The plug-in answers the channel's calls and lives as long as the registrar.
  void add_method_call_delegate(std::shared_ptr<ChannelPlugin> plugin, const MethodChannel& channel);

 private:
  ChannelMessenger* messenger_;
  std::vector<std::shared_ptr<ChannelPlugin>> plugins_;
};

}  // namespace quorb::plugin
