#pragma once
// Generic value parsing without recursion: one loop with a stack of open
// containers, feeding a builder. Each opened container takes a level of the
// reader's depth budget.
//
// Builder: scalar(V, offset), begin(is_object, offset), key(string), end(),
// and static null(), boolean(bool), number(Number), string(string) making V.
#include <vector>

#include "json/reader.h"

namespace quorb::json::detail {

template <class Builder>
Result<void> parse_any(TextReader& r, Builder& b) {
  struct Frame {
    bool object;
    bool first;
  };
  std::vector<Frame> open;
  while (true) {
    // A value starts here.
    const int c = r.skip_ws();
    const std::size_t at = r.offset();
    switch (c) {
      case -1: return fail(r.peek_error(Syntax::EofWhileParsingValue));
      case 'n':
        r.eat();
        if (auto e = r.parse_ident("ull"); !e) return e;
        b.scalar(Builder::null(), at);
        break;
      case 't':
      case 'f':
        r.eat();
        if (auto e = r.parse_ident(c == 't' ? "rue" : "alse"); !e) return e;
        b.scalar(Builder::boolean(c == 't'), at);
        break;
      case '"': {
        auto s = r.parse_string();
        if (!s) return fail(std::move(s.error()));
        b.scalar(Builder::string(std::move(*s)), at);
        break;
      }
      case '[':
      case '{':
        if (auto e = r.enter()) return fail(std::move(*e));
        r.eat();
        b.begin(c == '{', at);
        open.push_back({c == '{', true});
        break;
      default: {
        if (c != '-' && (c < '0' || c > '9')) return fail(r.peek_error(Syntax::ExpectedSomeValue));
        auto n = r.parse_number();
        if (!n) return fail(std::move(n.error()));
        b.scalar(Builder::number(*n), at);
      }
    }

    // Step the open containers until the next value starts or all are closed.
    while (true) {
      if (open.empty()) return {};
      Frame& f = open.back();
      if (!f.object) {
        auto more = r.next_element(f.first);
        if (!more) return fail(std::move(more.error()));
        if (*more) break;
        r.leave();
        if (auto e = r.end_seq(); !e) return e;
      } else {
        auto key = r.next_key(f.first);
        if (!key) return fail(std::move(key.error()));
        if (*key) {
          b.key(std::move(**key));
          if (auto e = r.parse_object_colon(); !e) return e;
          break;
        }
        r.leave();
        if (auto e = r.end_map(); !e) return e;
      }
      b.end();
      open.pop_back();
    }
  }
}

}  // namespace quorb::json::detail
