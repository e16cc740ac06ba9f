#pragma once
// Streaming JSON writer into a growing buffer: compact (no blanks, no line
// breaks) or pretty (one element per line, `indent` spaces per level,
// ": " after keys, empty containers as [] and {}). Strings and floats use
// the text forms of text_format.h.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorb::json {

class Writer {
 public:
  explicit Writer(int indent = 0) : indent_(indent) { out_.reserve(128); }

  void null_value();
  void bool_value(bool b);
  void uint_value(std::uint64_t v);
  void int_value(std::int64_t v);
  void float_value(double v);
  void string_value(std::string_view s);
  void begin_array();
  void end_array();
  void begin_object();
  void key(std::string_view k);
  void end_object();

  // A generic value: nlohmann::json lists object members sorted by name,
  // ordered_json in insertion order.
  void value(const nlohmann::json& v);
  void value(const nlohmann::ordered_json& v);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline();

  std::string out_;
  int indent_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool after_key_ = false;
};

// Compact text of a generic value.
std::string dump(const nlohmann::json& v);
std::string dump(const nlohmann::ordered_json& v);

}  // namespace quorb::json
