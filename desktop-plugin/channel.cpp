/*
 * Implements the method-channel layer. A ChannelResult wraps the caller's reply sink and hands it
 * over at most once. ChannelMessenger maps channel names to handlers and passes each call a result
 * moved by value. Whoever destroys that result without answering triggers a "not implemented"
 * reply. PluginRegistrar keeps every plug-in alive and installs a handler that forwards to it.
 */
#include "channel.h"

namespace quorb::plugin {

ChannelList string_list(const std::vector<std::string>& items) {
  ChannelList out;
  out.reserve(items.size());
  for (const std::string& s : items) out.emplace_back(s);
  return out;
}

ChannelResult::~ChannelResult() {
  // Covers handlers that return without answering and calls with no handler: either way the sink
  // still gets exactly one reply.
  if (sink_) not_implemented();
}

bool ChannelResult::answer(ChannelReply reply) {
  if (!sink_) return false;
  // The sink is cleared before it runs, so later or re-entrant answers find it empty and return
  // false.
  Sink sink = std::exchange(sink_, nullptr);
  sink(std::move(reply));
  return true;
}

bool ChannelResult::success(ChannelValue value) {
  ChannelReply r;
  r.kind = ChannelReply::Kind::success;
  r.value = std::move(value);
  return answer(std::move(r));
}

bool ChannelResult::error(std::string code, std::string message, ChannelValue details) {
  ChannelReply r;
  r.kind = ChannelReply::Kind::error;
  r.code = std::move(code);
  r.message = std::move(message);
  r.details = std::move(details);
  return answer(std::move(r));
}

bool ChannelResult::not_implemented() { return answer(ChannelReply{}); }

void ChannelMessenger::set_handler(const std::string& channel, CallHandler handler) {
  if (handler) handlers_[channel] = std::move(handler);
  else handlers_.erase(channel);
}

void ChannelMessenger::send(const std::string& channel, const ChannelCall& call, ChannelResult::Sink reply) const {
  // The result is built before the lookup so that the not-found path still replies from its
  // destructor.
  ChannelResult result(std::move(reply));
  auto it = handlers_.find(channel);
  if (it == handlers_.end()) return;  // the result answers "not implemented"
  it->second(call, std::move(result));
}

ChannelReply ChannelMessenger::call(const std::string& channel, const ChannelCall& call) const {
  auto out = std::make_shared<ChannelReply>();
  // If the handler answers only after returning, the reply returned here is the default, whose
  // kind is not_implemented. The shared_ptr keeps the later write harmless.
  send(channel, call, [out](ChannelReply r) { *out = std::move(r); });
  return *out;
}

void PluginRegistrar::add_method_call_delegate(std::shared_ptr<ChannelPlugin> plugin, const MethodChannel& channel) {
  // The handler captures a raw pointer; plugins_ keeps the object alive as long as the registrar.
  ChannelPlugin* target = plugin.get();
  plugins_.push_back(std::move(plugin));
  channel.messenger().set_handler(channel.name(),
                                  [target](const ChannelCall& call, ChannelResult result) { target->handle(call, std::move(result)); });
}

}  // namespace quorb::plugin
