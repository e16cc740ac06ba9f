// Route decisions against a large policy: 10 000 domain rules (suffix,
// keyword and regex in turn) and 10 000 CIDR rules. Prints decisions per
// second per query kind and the heap the compiled engine takes.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <fmt/format.h>

#include <memory>

#include "policy/engine.h"

namespace quorb::policy {
namespace {

constexpr int kDomainRules = 10000;
constexpr int kCidrRules = 10000;

// Rule i gets kind i % 3 (0 suffix, 1 keyword, 2 regex), so rule 9997 is the last keyword and rule
// 5000 a regex; all domain rules share one action, all CIDR rules another, and the domain set
// comes first.
PolicyConfig big_config() {
  RuleSet domains{"domains", {}};
  for (int i = 0; i < kDomainRules; ++i) {
    MatchExpr m;
    switch (i % 3) {
      case 0: m = MatchExpr::domain_suffix(fmt::format("site{}.example", i)); break;
      case 1: m = MatchExpr::domain_keyword(fmt::format("kw{}x", i)); break;
      default: m = MatchExpr::domain_regex(fmt::format("^(www\\.)?re{}[a-z]*\\.(com|net)$", i));
    }
    domains.rules.push_back(Rule{fmt::format("d{}", i), std::move(m), RuleAction::outbound("hk"), true});
  }
  RuleSet cidrs{"cidrs", {}};
  for (int i = 0; i < kCidrRules; ++i) {
    auto text = i % 4 == 3 ? fmt::format("2001:db8:{:x}::/48", i) : fmt::format("10.{}.{}.0/24", i / 256, i % 256);
    cidrs.rules.push_back(Rule{fmt::format("c{}", i), MatchExpr::ip_cidr(text), RuleAction::direct(), true});
  }
  return PolicyConfig{ProxyMode::Rule, {std::move(domains), std::move(cidrs)}, RuleAction::proxy()};
}

std::size_t heap_in_use() {
  auto m = mallinfo2();
  // Arena bytes in use plus mmapped blocks, so large allocations count too.
  return m.uordblks + m.hblkhd;
}

struct Fixture {
  std::unique_ptr<PolicyEngine> engine;
  std::size_t config_bytes = 0;
  std::size_t engine_bytes = 0;
  Fixture() {
    auto before = heap_in_use();
    auto config = big_config();
    // Two heap deltas: the config's own size, then what building the engine from the moved-in
    // config adds.
    config_bytes = heap_in_use() - before;
    before = heap_in_use();
    engine = std::make_unique<PolicyEngine>(std::move(config));
    engine_bytes = heap_in_use() - before;
  }
};

Fixture& fixture() {
  // Built once on first use and shared by every decide benchmark, so the setup heap figures come
  // from one build.
  static Fixture f;
  return f;
}

void run(benchmark::State& state, RouteQuery q) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.engine->decide(q));
  state.SetItemsProcessed(state.iterations());
  state.counters["decisions_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                          benchmark::Counter::kIsRate);
  // Bytes to MiB: 1 << 20 = 1 048 576.
  state.counters["config_MiB"] = static_cast<double>(f.config_bytes) / (1 << 20);
  state.counters["engine_MiB"] = static_cast<double>(f.engine_bytes) / (1 << 20);
}

RouteQuery domain_query(std::string d) {
  RouteQuery q;
  q.domain = std::move(d);
  q.port = 443;
  return q;
}

RouteQuery ip_query(const char* text) {
  RouteQuery q;
  q.ip = *IpAddress::parse(text);
  q.port = 443;
  return q;
}

void BM_FirstSuffixRule(benchmark::State& s) { run(s, domain_query("www.site0.example")); }
void BM_MiddleRegexRule(benchmark::State& s) { run(s, domain_query("www.re5000abc.com")); }
void BM_LastKeywordRule(benchmark::State& s) { run(s, domain_query("akw9997x.org")); }
void BM_DomainMiss(benchmark::State& s) { run(s, domain_query("unlisted.example.org")); }
void BM_LastV4Cidr(benchmark::State& s) { run(s, ip_query("10.39.14.9")); }
void BM_IpMiss(benchmark::State& s) { run(s, ip_query("192.0.2.1")); }

void BM_Compile(benchmark::State& state) {
  auto config = big_config();
  // The config is built outside the loop, and each iteration compiles a new engine from it.
  for (auto _ : state) benchmark::DoNotOptimize(PolicyEngine(config));
}

BENCHMARK(BM_FirstSuffixRule);
BENCHMARK(BM_MiddleRegexRule);
BENCHMARK(BM_LastKeywordRule);
BENCHMARK(BM_DomainMiss);
BENCHMARK(BM_LastV4Cidr);
BENCHMARK(BM_IpMiss);
BENCHMARK(BM_Compile)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quorb::policy
