/*
 * Text is built by appending to out_: each value method first calls before_value, which writes the
 * comma between siblings and, when indent_ is positive, a line break with indentation. first_
 * keeps one flag per open container, pushed by open and popped by close, and key sets after_key_
 * so the value that follows sits right after the colon. write_generic walks an nlohmann value
 * recursively, mapping each type onto these calls.
 */
#include "json/writer.h"

#include "json/text_format.h"

namespace quorb::json {

void Writer::newline() {
  out_ += '\n';
  // Indentation is the current depth times indent_; with indent 2 inside two open containers that
  // is 4 spaces.
  out_.append(first_.size() * static_cast<std::size_t>(indent_), ' ');
}

void Writer::before_value() {
  // A value after a key stays on the key's line with no comma, since key already placed the
  // separator.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value has no enclosing container and so needs no separator.
  if (first_.empty()) return;
  if (!first_.back()) out_ += ',';
  first_.back() = false;
  if (indent_ > 0) newline();
}

void Writer::open(char bracket) {
  before_value();
  out_ += bracket;
  first_.push_back(true);
}

void Writer::close(char bracket) {
  const bool empty = first_.back();
  first_.pop_back();
  // The flag is popped before the line break so the closing bracket lines up with its opener; an
  // empty container gets no break, giving [] or {}.
  if (indent_ > 0 && !empty) newline();
  out_ += bracket;
}

void Writer::null_value() {
  before_value();
  out_ += "null";
}

void Writer::bool_value(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::uint_value(std::uint64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void Writer::int_value(std::int64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void Writer::float_value(double v) {
  before_value();
  append_f64(out_, v);
}

void Writer::string_value(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }
void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }

void Writer::key(std::string_view k) {
  before_value();
  append_quoted(out_, k);
  out_ += indent_ > 0 ? ": " : ":";
  after_key_ = true;
}

namespace {

template <class J>
void write_generic(Writer& w, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    // Discarded and binary values have no JSON text form here and are written as null.
    case nlohmann::json::value_t::binary: w.null_value(); break;
    case nlohmann::json::value_t::boolean: w.bool_value(v.template get<bool>()); break;
    case nlohmann::json::value_t::number_unsigned: w.uint_value(v.template get<std::uint64_t>()); break;
    case nlohmann::json::value_t::number_integer: w.int_value(v.template get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_float: w.float_value(v.template get<double>()); break;
    case nlohmann::json::value_t::string: w.string_value(v.template get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::array:
      w.begin_array();
      for (const auto& item : v) write_generic(w, item);
      w.end_array();
      break;
    case nlohmann::json::value_t::object:
      w.begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.key(it.key());
        write_generic(w, it.value());
      }
      w.end_object();
      break;
  }
}

}  // namespace

void Writer::value(const nlohmann::json& v) { write_generic(*this, v); }
void Writer::value(const nlohmann::ordered_json& v) { write_generic(*this, v); }

std::string dump(const nlohmann::json& v) {
  Writer w;
  w.value(v);
  return w.take();
}

std::string dump(const nlohmann::ordered_json& v) {
  Writer w;
  w.value(v);
  return w.take();
}

}  // namespace quorb::json
