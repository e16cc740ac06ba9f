// Creates, closes and reports the utun through the privileged TUN helper.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel.h"
#include "tun_options.h"

namespace quorb::plugin {

struct DnsRestoreState {
  std::string serviceName;
  std::vector<std::string> previousServers;
  std::vector<std::string> appliedServers;
};

struct UtunState {
  int fd = -1;
  std::string name;
  std::int64_t mtu = 0;
  std::vector<std::string> routes;
  std::vector<std::string> pinnedHosts;
  std::optional<DnsRestoreState> dnsRestore;
  bool usesHelper = true;
  bool dnsApplied = false;
  std::vector<std::string> dnsServers;
  std::optional<std::string> dnsService;
};

// The trimmed value, "" for a blank one, or "unsupported macOS TUN helper
// value for <field>: <value>".
std::expected<std::string, PlatformError> helperValue(std::string_view value, std::string_view field);
// The non-blank values checked as helperValue does, joined with ",".
std::expected<std::string, PlatformError> helperList(const std::vector<std::string>& values, std::string_view field);

// Runs a program with stdout and stderr in one pipe, read while it runs;
// answers its output (empty when not UTF-8) or "<path> <args> failed: <output>".
std::expected<std::string, PlatformError> runCapture(const std::string& path, const std::vector<std::string>& args);

// "/bin/bash '<path>'" with single quotes escaped.
std::string installer_command(const std::string& script_path);
// The script runner's text that runs installer_command with administrator rights.
std::string installer_script_text(const std::string& script_path);

class QuorbMacosTunManager {
 public:
  QuorbMacosTunManager(std::optional<std::filesystem::path> resources_dir = std::nullopt, HelperWaits waits = {},
                       std::string installer_runner = kInstallerRunner);

  std::expected<ChannelMap, PlatformError> createUtunWithHelper(const TunOptions& options, const ConfigSummary& config);
  ChannelMap closeUtun();
  ChannelMap snapshot() const;

  std::expected<void, PlatformError> ensurePrivilegedHelperInstalled();
  bool waitForPrivilegedHelper(double timeout_seconds) const;

  const std::optional<UtunState>& state() const { return state_; }
  // Availability tests made so far.
  int availability_checks() const { return availability_checks_; }

 private:
  std::optional<std::filesystem::path> resources_dir_;
  HelperWaits waits_;
  std::string installer_runner_;
  std::optional<UtunState> state_;
  mutable int availability_checks_ = 0;
};

}  // namespace quorb::plugin
