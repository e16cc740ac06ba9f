// quorb_plugin_host: drives the plug-in through its method channel.
// Each stdin line is one call {"method": …, "arguments": …}; each call gets
// one stdout line {"result": …}, {"error": {…}} or {"notImplemented": true}.
//   quorb_plugin_host [--resources DIR]   DIR: the bundle's resources
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "plugin.h"
#include "value_json.h"

using namespace quorb::plugin;

namespace {

ChannelReply invalid_call(std::string message) {
  ChannelReply r;
  r.kind = ChannelReply::Kind::error;
  r.code = "INVALID_CALL";
  r.message = std::move(message);
  return r;
}

ChannelReply run_line(const ChannelMessenger& messenger, const std::string& line) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& e) {
    return invalid_call(e.what());
  }
  if (!doc.is_object() || !doc.contains("method") || !doc["method"].is_string())
    return invalid_call("expected {\"method\": text, \"arguments\": value}");
  ChannelCall call{doc["method"].get<std::string>(), doc.contains("arguments") ? value_from_json(doc["arguments"]) : ChannelValue()};
  return messenger.call(kChannelName, call);
}

}  // namespace

int main(int argc, char** argv) {
  ChannelMessenger messenger;
  PluginRegistrar registrar(messenger);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--resources") == 0 && i + 1 < argc) {
      registrar.resources_dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--resources DIR]\n", argv[0]);
      return 2;
    }
  }
  QuorbFlutterPlugin::register_with(registrar);
  for (std::string line; std::getline(std::cin, line);) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    ChannelReply reply = run_line(messenger, line);
    std::cout << reply_to_json(reply).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n' << std::flush;
  }
  return 0;
}
