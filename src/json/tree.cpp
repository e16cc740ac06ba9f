/*
 * Builds a Node tree that records each value's line and byte column: detail::parse_any drives
 * TreeBuilder with scalars and container starts at their byte offsets, container ends and object
 * keys. Open containers sit on a stack of pointers, each new node joins the innermost one, and
 * to_value turns a finished tree into the generic value.
 */
#include "json/tree.h"

#include "json/detail/value_parser.h"

namespace quorb::json {
namespace {

class TreeBuilder {
 public:
  explicit TreeBuilder(std::string_view text) : text_(text) {}

  void scalar(Node n, std::size_t at) { place(std::move(n), at); }
  void begin(bool object, std::size_t at) {
    Node n;
    n.kind = object ? Node::Kind::Object : Node::Kind::Array;
    // Only the innermost container gains children; each ancestor sits in a vector that does not
    // grow while its child is open, so the stacked pointers stay valid.
    stack_.push_back(&place(std::move(n), at));
  }
  void key(std::string k) { key_ = std::move(k); }
  void end() { stack_.pop_back(); }
  Node take() { return std::move(root_); }

  static Node null() { return {}; }
  static Node boolean(bool b) {
    Node n;
    n.kind = Node::Kind::Bool;
    n.boolean = b;
    return n;
  }
  static Node number(const Number& v) {
    Node n;
    n.kind = Node::Kind::Number;
    n.number = v;
    return n;
  }
  static Node string(std::string s) {
    Node n;
    n.kind = Node::Kind::String;
    n.string = std::move(s);
    return n;
  }

 private:
  // Values arrive in text order, so the line count only moves forward.
  void locate(Node& n, std::size_t at) {
    for (; scanned_ < at; ++scanned_) {
      if (text_[scanned_] == '\n') {
        ++line_;
        line_start_ = scanned_ + 1;
      }
    }
    n.line = line_;
    n.column = at - line_start_ + 1;
  }

  Node& place(Node n, std::size_t at) {
    locate(n, at);
    if (stack_.empty()) return root_ = std::move(n);
    Node& top = *stack_.back();
    // Each node placed in an object takes the pending key; repeated keys remain separate children.
    if (top.kind == Node::Kind::Object) n.key = std::move(key_);
    return top.children.emplace_back(std::move(n));
  }

  std::string_view text_;
  std::size_t scanned_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  Node root_;
  std::vector<Node*> stack_;
  std::string key_;
};

}  // namespace

const Node* Node::find(std::string_view name) const {
  for (const auto& child : children) {
    // With a repeated key the earliest member is found.
    if (child.key == name) return &child;
  }
  return nullptr;
}

Result<Node> parse_tree(std::string_view text) {
  TextReader r(text);
  TreeBuilder b(text);
  if (auto e = detail::parse_any(r, b); !e) return fail(std::move(e.error()));
  if (auto e = r.end(); !e) return fail(std::move(e.error()));
  return b.take();
}

Value to_value(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return Value(nullptr);
    case Node::Kind::Bool: return Value(node.boolean);
    case Node::Kind::Number: return number_value(node.number);
    case Node::Kind::String: return Value(node.string);
    case Node::Kind::Array: {
      Value out = Value::array();
      for (const auto& item : node.children) out.push_back(to_value(item));
      return out;
    }
    case Node::Kind::Object: {
      Value out = Value::object();
      // Keying the object keeps the last of repeated names, in ascending name order.
      for (const auto& member : node.children) out[member.key] = to_value(member);
      return out;
    }
  }
  return Value(nullptr);
}

}  // namespace quorb::json
