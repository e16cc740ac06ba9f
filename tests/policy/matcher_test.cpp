/*
 * Runs tables of match expressions against route queries, checking that the compiled matcher and
 * explain_match both give the expected outcome. A second table checks compile failures for bad
 * CIDRs and regex patterns, by error kind and by the start of the message. Further tests confirm
 * the regex dialect checks leave ordinary patterns alone, and that the explanation tree carries
 * labels and per-operand results.
 */
#include <gtest/gtest.h>

#include "policy/explain.h"
#include "policy/matcher.h"
#include "query_helpers.h"

namespace quorb::policy {
namespace {

using testing::Q;
using M = MatchExpr;

// One row: a label for the trace, the expression, the query and whether the expression should
// match it.
struct EvalCase {
  const char* name;
  MatchExpr expr;
  RouteQuery query;
  bool expected;
};

TEST(CompiledMatcher, EvaluationTable) {
  // Domain names compare ignoring ASCII case and one trailing dot on either side, and a suffix
  // must end at a label boundary. A suffix with a leading dot does not match a plain child, but it
  // does match names ending in it, as in a..example.org. An empty keyword matches any present
  // domain but not a missing one. Regex search is unanchored and case-insensitive on the
  // normalised name, and $ does not match before a final newline.
  const EvalCase cases[] = {
      {"suffix equal", M::domain_suffix("example.org"), Q().domain("example.org"), true},
      {"suffix below", M::domain_suffix("example.org"), Q().domain("a.b.example.org"), true},
      {"suffix no dot boundary", M::domain_suffix("example.org"), Q().domain("badexample.org"), false},
      // DNS names: ASCII case does not count, one trailing dot is ignored.
      {"suffix trailing dot in query", M::domain_suffix("example.org"), Q().domain("example.org."), true},
      {"suffix two trailing dots", M::domain_suffix("example.org"), Q().domain("example.org.."), false},
      {"suffix case", M::domain_suffix("example.org"), Q().domain("EXAMPLE.ORG"), true},
      {"suffix case below, dot", M::domain_suffix("example.org"), Q().domain("A.Example.Org."), true},
      {"suffix text case and dot", M::domain_suffix("Example.ORG."), Q().domain("a.example.org"), true},
      {"suffix no domain", M::domain_suffix("example.org"), Q().ip("1.2.3.4"), false},
      {"leading-dot suffix vs child", M::domain_suffix(".example.org"), Q().domain("a.example.org"), false},
      {"leading-dot suffix itself", M::domain_suffix(".example.org"), Q().domain(".example.org"), true},
      {"leading-dot suffix double dot", M::domain_suffix(".example.org"), Q().domain("a..example.org"), true},
      {"full equal", M::domain_full("a.example.org"), Q().domain("a.example.org"), true},
      {"full case", M::domain_full("a.example.org"), Q().domain("A.example.org"), true},
      {"full trailing dot", M::domain_full("a.example.org"), Q().domain("a.example.org."), true},
      {"full other name", M::domain_full("a.example.org"), Q().domain("a.example.or"), false},
      {"keyword", M::domain_keyword("ample"), Q().domain("a.example.org"), true},
      {"keyword case", M::domain_keyword("AMPle"), Q().domain("a.EXample.org"), true},
      {"empty keyword, domain", M::domain_keyword(""), Q().domain("x"), true},
      {"empty keyword, no domain", M::domain_keyword(""), Q().port(1), false},
      {"regex unanchored", M::domain_regex("example"), Q().domain("a.example.org"), true},
      {"regex anchored", M::domain_regex("^example$"), Q().domain("a.example.org"), false},
      {"regex case", M::domain_regex("^a\\.EXAMPLE"), Q().domain("a.example.org"), true},
      {"regex trailing dot", M::domain_regex("^example\\.org$"), Q().domain("EXAMPLE.org."), true},
      {"regex inline flag", M::domain_regex("(?i)^a\\.EXAMPLE"), Q().domain("a.example.org"), true},
      {"regex posix class", M::domain_regex("^[[:digit:]]+$"), Q().domain("123"), true},
      {"regex leading ] literal", M::domain_regex("^[]a]+$"), Q().domain("a]a"), true},
      {"regex dollar is end of text", M::domain_regex("org$"), Q().domain("example.org\n"), false},
      {"cidr host bits kept", M::ip_cidr("10.1.2.3/8"), Q().ip("10.200.0.1"), true},
      {"cidr outside", M::ip_cidr("10.0.0.0/8"), Q().ip("11.0.0.1"), false},
      {"cidr v4 vs mapped v6", M::ip_cidr("10.0.0.0/8"), Q().ip("::ffff:10.1.2.3"), false},
      {"cidr v4 /0 vs mapped v6", M::ip_cidr("0.0.0.0/0"), Q().ip("::ffff:1.2.3.4"), false},
      {"cidr v4 /0", M::ip_cidr("0.0.0.0/0"), Q().ip("255.255.255.255"), true},
      {"cidr v6 /0 vs v6", M::ip_cidr("::/0"), Q().ip("2001:db8::1"), true},
      {"cidr v6 /0 vs v4", M::ip_cidr("::/0"), Q().ip("1.2.3.4"), false},
      {"cidr odd prefix in", M::ip_cidr("2001:db8:8000::/33"), Q().ip("2001:db8:ffff::1"), true},
      {"cidr odd prefix out", M::ip_cidr("2001:db8:8000::/33"), Q().ip("2001:db8:7fff::1"), false},
      {"cidr /32", M::ip_cidr("1.2.3.4/32"), Q().ip("1.2.3.5"), false},
      {"cidr no address", M::ip_cidr("0.0.0.0/0"), Q().domain("1.2.3.4"), false},
      {"port", M::port_is(443), Q().port(443), true},
      {"port 0", M::port_is(0), Q().port(0), true},
      {"port absent", M::port_is(0), Q().domain("x"), false},
      {"range single", M::port_range(443, 443), Q().port(443), true},
      {"range single below", M::port_range(443, 443), Q().port(442), false},
      {"range inverted", M::port_range(500, 100), Q().port(300), false},
      {"range absent", M::port_range(0, 65535), Q().domain("x"), false},
      {"country case", M::country("cn"), Q().country("CN"), true},
      {"country absent", M::country("cn"), Q(), false},
      {"country non-ascii bytes exact", M::country("\xC3\xA9"), Q().country("\xC3\x89"), false},
      {"geosite tag case", M::geosite("CN"), Q().geosite({"ads", "cn"}), true},
      {"geosite no tags", M::geosite("CN"), Q(), false},
      {"geoip tag", M::geoip("private"), Q().geoip({"PRIVATE"}), true},
      {"process", M::process("Curl"), Q().process("curl"), true},
      {"app", M::app("com.example"), Q().app("com.example2"), false},
      {"inbound", M::inbound_source("tun"), Q().inbound("TUN"), true},
      {"empty and", M::all_of({}), Q(), true},
      {"empty or", M::any_of({}), Q(), false},
      {"not any", M::negate(M::any()), Q(), false},
      {"not of empty field", M::negate(M::country("CN")), Q(), true},
      {"and short", M::all_of({M::port_is(1), M::domain_full("x")}), Q().port(1).domain("x"), true},
      {"and one false", M::all_of({M::port_is(1), M::domain_full("y")}), Q().port(1).domain("x"), false},
      {"or one true", M::any_of({M::port_is(2), M::domain_full("x")}), Q().port(1).domain("x"), true},
  };
  // The remaining rows show that port 0 is a real port and a missing port matches no port rule. An
  // inverted range matches nothing. Country, tag, process, app and inbound names compare ignoring
  // ASCII case, but non-ASCII bytes must be equal. An empty AND is true and an empty OR is false,
  // and NOT of a missing field is true.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row here must compile, so this loop tests evaluation only; compile failures have their
    // own table below.
    auto m = CompiledMatcher::compile(c.expr);
    ASSERT_TRUE(m.has_value()) << m.error().to_string();
    EXPECT_EQ(m->matches(c.query), c.expected);
    // The explanation's root agrees with the compiled form.
    EXPECT_EQ(explain_match(c.expr, c.query).matched, c.expected);
  }
}

// Only a prefix of the message is checked, so text added after it does not break a case.
struct CompileErrorCase {
  const char* name;
  MatchExpr expr;
  MatcherCompileError::Kind kind;
  std::string text_prefix;  // the display text starts with it
};

TEST(CompiledMatcher, CompileErrorTable) {
  // All CIDR cases below expect this one message, whatever the fault.
  const std::string bad_cidr = "invalid cidr: invalid IP address syntax";
  // 251 nested groups, one past the 250 that the next test shows compiling.
  std::string deep(251, '(');
  deep += "a" + std::string(251, ')');
  std::string huge;
  // 800 bounded repeats of a thousand copies each push the compiled program past the size limit
  // while the pattern text stays short.
  for (int i = 0; i < 800; ++i) huge += "a{1000}";
  // CIDR text is read strictly: no blanks, no leading-zero octets, four IPv4 octets, an unsigned,
  // non-empty prefix within the family's width, no zone id and no embedded NUL. Nested classes and
  // set operations inside classes are refused. An error anywhere in an And, Or or Not tree fails
  // the whole compile, and the first failing operand in order decides the error.
  const CompileErrorCase cases[] = {
      {"bare address", M::ip_cidr("10.0.0.0"), MatcherCompileError::Kind::Cidr, bad_cidr},
      {"prefix too long v4", M::ip_cidr("10.0.0.0/33"), MatcherCompileError::Kind::Cidr, bad_cidr},
      {"prefix too long v6", M::ip_cidr("::/129"), MatcherCompileError::Kind::Cidr, bad_cidr},
      {"leading blank", M::ip_cidr(" 10.0.0.0/8"), MatcherCompileError::Kind::Cidr, bad_cidr},
      {"trailing blank", M::ip_cidr("10.0.0.0/8 "), MatcherCompileError::Kind::Cidr, bad_cidr},
      {"leading zero octet", M::ip_cidr("010.0.0.0/8"), MatcherCompileError::Kind::Cidr, bad_cidr},
      {"short v4", M::ip_cidr("10.0.0/8"), MatcherCompileError::Kind::Cidr, bad_cidr},
      {"signed prefix", M::ip_cidr("10.0.0.0/+8"), MatcherCompileError::Kind::Cidr, bad_cidr},
      {"empty prefix", M::ip_cidr("10.0.0.0/"), MatcherCompileError::Kind::Cidr, bad_cidr},
      {"embedded nul", M::ip_cidr(std::string("10.0.0.0\0x/8", 12)), MatcherCompileError::Kind::Cidr, bad_cidr},
      {"zone id", M::ip_cidr("fe80::1%eth0/64"), MatcherCompileError::Kind::Cidr, bad_cidr},
      {"unclosed group", M::domain_regex("(abc"), MatcherCompileError::Kind::Pattern, "invalid regex: "},
      {"nested class", M::domain_regex("[[a-z]]"), MatcherCompileError::Kind::Pattern,
       "invalid regex: unsupported nested character class"},
      {"class intersection", M::domain_regex("[a-z&&[^x]]"), MatcherCompileError::Kind::Pattern,
       "invalid regex: unsupported"},
      {"class difference", M::domain_regex("[a-z--x]"), MatcherCompileError::Kind::Pattern,
       "invalid regex: unsupported character class set operation: --"},
      {"class symmetric difference", M::domain_regex("[a-z~~x]"), MatcherCompileError::Kind::Pattern,
       "invalid regex: unsupported character class set operation: ~~"},
      {"nesting past 250", M::domain_regex(deep), MatcherCompileError::Kind::Pattern,
       "invalid regex: nesting too deep"},
      {"program too large", M::domain_regex(huge), MatcherCompileError::Kind::Pattern,
       "invalid regex: Compiled regex exceeds size limit of 10485760 bytes."},
      {"error deep in tree", M::all_of({M::any(), M::negate(M::any_of({M::ip_cidr("x/1")}))}),
       MatcherCompileError::Kind::Cidr, bad_cidr},
      {"first failing operand wins", M::all_of({M::ip_cidr("nope"), M::domain_regex("(")}),
       MatcherCompileError::Kind::Cidr, bad_cidr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = CompiledMatcher::compile(c.expr);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind, c.kind);
    EXPECT_TRUE(m.error().to_string().starts_with(c.text_prefix)) << m.error().to_string();
  }
}

TEST(CompiledMatcher, DialectChecksLeaveOrdinaryPatternsAlone) {
  // Escaped brackets, doubled characters outside classes, \Q..\E and
  // nesting at the limit all compile.
  std::string at_limit(250, '(');
  at_limit += "a" + std::string(250, ')');
  // Each pattern holds character pairs the dialect checks look for, but outside a class, escaped
  // or quoted. \p{Greek} shows Unicode classes are accepted, and at_limit shows nesting of exactly
  // 250 compiles.
  for (std::string p : {std::string("a--b&&c~~d"), std::string("[\\[a]"), std::string("\\Q[[\\E"),
                        std::string("[a\\-\\-b]"), std::string("\\p{Greek}+"), at_limit}) {
    SCOPED_TRACE(p);
    auto m = CompiledMatcher::compile(M::domain_regex(p));
    EXPECT_TRUE(m.has_value()) << m.error().to_string();
  }
  // \Q..\E makes the brackets literal, so the quoted text matches inside a longer name.
  auto m = CompiledMatcher::compile(M::domain_regex("\\Q[[\\E"));
  EXPECT_TRUE(m->matches(Q().domain("x[[y")));
}

// Leaf labels join the matcher kind and its argument with a colon, and leaves have no children.
// Composite nodes are labelled NOT, AND and OR.
TEST(MatchTrace, LabelsAndChildren) {
  auto not_port = explain_match(M::negate(M::port_is(53)), Q().domain("x"));
  EXPECT_EQ(not_port, (MatchTrace{"NOT", true, {{"port:53", false, {}}}}));

  auto or_node = explain_match(M::any_of({M::domain_full("a.example.org"), M::domain_suffix("example.org")}),
                               Q().domain("a.example.org"));
  EXPECT_EQ(or_node, (MatchTrace{"OR", true,
                                 {{"domain_full:a.example.org", true, {}}, {"domain_suffix:example.org", true, {}}}}));

  // Every operand is visited, also after the outcome is known.
  auto and_node = explain_match(M::all_of({M::port_is(1), M::ip_cidr("bad"), M::domain_regex("(")}), Q().port(2));
  // Operands that would fail to compile, a bad CIDR and an unclosed group, still appear as
  // unmatched leaves rather than stopping the trace.
  EXPECT_EQ(and_node, (MatchTrace{"AND", false,
                                  {{"port:1", false, {}}, {"ip_cidr:bad", false, {}}, {"domain_regex:(", false, {}}}}));

  // Empty composites give the same results as the compiled matcher: AND true, OR false.
  EXPECT_EQ(explain_match(M::all_of({}), Q()), (MatchTrace{"AND", true, {}}));
  EXPECT_EQ(explain_match(M::any_of({}), Q()), (MatchTrace{"OR", false, {}}));
  EXPECT_EQ(explain_match(M::any(), Q()), (MatchTrace{"any", true, {}}));
  // A port range label joins start and end with a hyphen.
  EXPECT_EQ(explain_match(M::port_range(1000, 2000), Q()).label, "port_range:1000-2000");

  const std::pair<MatchExpr, const char*> labels[] = {
      {M::domain_keyword("k"), "domain_keyword:k"}, {M::domain_regex("^r$"), "domain_regex:^r$"},
      {M::ip_cidr("10.0.0.0/8"), "ip_cidr:10.0.0.0/8"}, {M::country("CN"), "country:CN"},
      {M::geosite("Ads"), "geosite:Ads"}, {M::geoip("x"), "geoip:x"}, {M::process("p"), "process:p"},
      {M::app("a"), "app:a"}, {M::inbound_source("tun"), "inbound_source:tun"},
  };
  // The label keeps the argument as written, with no case folding, as in geosite:Ads.
  for (const auto& [expr, label] : labels) EXPECT_EQ(explain_match(expr, Q()).label, label);
}

}  // namespace
}  // namespace quorb::policy
