/*
 * Answers the app's channel calls by method name. prepareVpn always reports "granted". The two
 * system-proxy calls succeed with applied or cleared set to false. closeUtun and snapshot relay
 * the tun manager's results. createUtun reads two JSON text arguments, closes any current utun,
 * and asks the manager to create one through its helper. Unknown methods answer "not implemented".
 */
#include "plugin.h"

namespace quorb::plugin {
namespace {

// A text argument, or "{}" when it is missing or not a text.
std::string text_argument(const ChannelValue& arguments, const char* key) {
  const ChannelMap* map = arguments.get_if<ChannelMap>();
  // A missing key, a non-map argument or a non-text value all yield "{}". The readers then get an
  // empty JSON object rather than no input.
  if (!map) return "{}";
  auto it = map->find(key);
  if (it == map->end()) return "{}";
  const std::string* text = it->second.get_if<std::string>();
  return text ? *text : "{}";
}

}  // namespace

void QuorbFlutterPlugin::register_with(PluginRegistrar& registrar) {
  MethodChannel channel(kChannelName, registrar.messenger());
  auto plugin = std::make_shared<QuorbFlutterPlugin>(QuorbMacosTunManager(registrar.resources_dir, registrar.waits, registrar.installer_runner));
  registrar.add_method_call_delegate(std::move(plugin), channel);
}

void QuorbFlutterPlugin::handle(const ChannelCall& call, ChannelResult result) {
  const std::string& m = call.method;
  if (m == "prepareVpn") {
    result.success("granted");
  } else if (m == "createUtun") {
    create_utun(call, std::move(result));
  } else if (m == "closeUtun") {
    result.success(tunManager.closeUtun());
  } else if (m == "setSystemProxy") {
    result.success(ChannelMap{{"ok", true}, {"applied", false}, {"reason", "system proxy is owned by the app host"}});
  } else if (m == "clearSystemProxy") {
    result.success(ChannelMap{{"ok", true}, {"cleared", false}, {"reason", "system proxy is owned by the app host"}});
  } else if (m == "snapshot") {
    result.success(tunManager.snapshot());
  } else {
    result.not_implemented();
  }
}

void QuorbFlutterPlugin::create_utun(const ChannelCall& call, ChannelResult result) {
  std::string options_json = text_argument(call.arguments, "tunOptionsJson");
  std::string config_json = text_argument(call.arguments, "configJson");
  // Closed first and unconditionally, so a failed create also leaves no earlier utun open.
  tunManager.closeUtun();
  // Every failure answers with code UTUN_CREATE_FAILED and the error's message. `return fail(...)`
  // just ends the void method after answering.
  auto fail = [&result](const PlatformError& e) { result.error("UTUN_CREATE_FAILED", e.message); };
  auto options = read_tun_options(options_json);
  if (!options) return fail(options.error());
  auto config = read_config_summary(config_json);
  if (!config) return fail(config.error());
  auto created = tunManager.createUtunWithHelper(*options, *config);
  if (!created) return fail(created.error());
  result.success(std::move(*created));
}

}  // namespace quorb::plugin
