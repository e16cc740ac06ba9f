// The plug-in's entry point: answers the app's calls on "dev.quorb.flutter/quorb".
#pragma once

#include "channel.h"
#include "tun_manager.h"

namespace quorb::plugin {

inline constexpr const char* kChannelName = "dev.quorb.flutter/quorb";

class QuorbFlutterPlugin : public ChannelPlugin {
 public:
  // Creates the channel and one plug-in, and registers it as the channel's delegate.
  static void register_with(PluginRegistrar& registrar);

  explicit QuorbFlutterPlugin(QuorbMacosTunManager manager = QuorbMacosTunManager()) : tunManager(std::move(manager)) {}
  void handle(const ChannelCall& call, ChannelResult result) override;

  QuorbMacosTunManager tunManager;

 private:
  void create_utun(const ChannelCall& call, ChannelResult result);
};

}  // namespace quorb::plugin
