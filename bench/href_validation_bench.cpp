// utf8::isValid on what the harvest hands it: single href values that hold
// non-ASCII bytes, usually tens of bytes long. Built twice, against the core
// as it is (href_validation_bench: the AVX2 validator where the CPU has it)
// and against the core without vector paths (href_validation_bench_portable:
// the scalar validator), so the two are compared as the program runs them.
//
// Run by hand (see bench/README.md), e.g.
//   build-bench/bench/href_validation_bench --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_page.h"
#include "capture/link_harvest.h"
#include "capture/utf8.h"
#include "tests/support/harvest_steps.h"

namespace {

using namespace downweb;

bool isAscii(std::string_view value) {
  for (const char c : value)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The non-ASCII values of the Chinese benchmark page ("/专题/报道N.html").
std::vector<std::string> pageValues() {
  std::vector<std::string> values;
  for (const LinkList::Entry entry : test::harvestHrefValues(bench::page(bench::Script::chinese)))
    if (const std::string value = entry.text(); !isAscii(value)) values.push_back(value);
  return values;
}

// Values of `low` to `high` bytes mixing address pieces with CJK, Latin and
// emoji text in random order, so that no branch pattern repeats.
std::vector<std::string> mixedValues(std::size_t low, std::size_t high) {
  static const char* const kAscii[] = {
      "/news/", "2024/", ".html", "?q=", "&page=2", "/", "id=", "https://a.cn"};
  static const char* const kWide[] = {"北京", "新闻", "页面", "关键词", "é", "ü", "日本語", "🙂"};
  std::mt19937 random(7);
  std::vector<std::string> values;
  while (values.size() < 4000) {
    const std::size_t length = std::uniform_int_distribution<std::size_t>(low, high)(random);
    std::string value = "/";
    while (value.size() < length) value += (random() % 2 != 0) ? kAscii[random() % 8] : kWide[random() % 8];
    values.push_back(std::move(value));
  }
  return values;
}

void validate(benchmark::State& state, const std::vector<std::string>& values) {
  for (const std::string& value : values)
    if (!utf8::isValid(value)) throw std::runtime_error("a benchmark value is not valid UTF-8");
  std::size_t bytes = 0;
  for (const std::string& value : values) bytes += value.size();
  for (auto _ : state) {
    for (const std::string& value : values) benchmark::DoNotOptimize(utf8::isValid(value));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["mean_bytes"] = static_cast<double>(bytes) / static_cast<double>(values.size());
}

void registerAll() {
  struct Set {
    std::string name;
    std::vector<std::string> values;
  };
  static const std::vector<Set> sets = {
      {"page", pageValues()},
      {"mixed_8_24", mixedValues(8, 24)},
      {"mixed_24_48", mixedValues(24, 48)},
      {"mixed_48_96", mixedValues(48, 96)},
      {"mixed_96_200", mixedValues(96, 200)},
  };
  for (const Set& set : sets) {
    benchmark::RegisterBenchmark(("IsValidHref/" + set.name).c_str(), [&set](benchmark::State& s) {
      validate(s, set.values);
    })->Unit(benchmark::kNanosecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  registerAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
