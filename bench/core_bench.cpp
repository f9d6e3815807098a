// Throughput of the press's CPU work on one large generated page: body
// decoding, href harvest and normalisation, and the naming of saved files,
// beside a plain scan for href="..." that does nothing but count, which is the
// limit any harvest could reach on the same bytes.
//
// Run by hand (see bench/README.md), e.g.
//   build-bench/bench/core_bench --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_page.h"
#include "capture/cpu_features.h"
#include "capture/link_harvest.h"
#include "capture/link_list_output.h"
#include "capture/press.h"
#include "capture/saved_file_naming.h"
#include "capture/text_decoding.h"
#include "tests/support/harvest_steps.h"

#if defined(DOWNWEB_HAVE_AVX2_PATHS)
#include <immintrin.h>
#define BENCH_AVX2 1
#endif

namespace {

using downweb::LinkList;
using namespace downweb::bench;

// The limit: find every href=" and its closing quote, count, keep nothing.
struct ScanResult {
  std::size_t count = 0;
  std::size_t valueBytes = 0;
};

ScanResult scanWithFind(std::string_view text) {
  constexpr std::string_view opener = "href=\"";
  ScanResult result;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(opener, from);
    if (at == std::string_view::npos) break;
    const std::size_t start = at + opener.size();
    const std::size_t end = text.find('"', start);
    if (end == std::string_view::npos) break;
    ++result.count;
    result.valueBytes += end - start;
    from = end + 1;
  }
  return result;
}

// Same matches, driven by memchr on the quote: quotes are rarer than the
// letter h in markup, and every value needs its closing quote found anyway.
ScanResult scanWithMemchr(std::string_view text) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* floor = begin;  // where the next opener may start at the earliest
  const char* p = begin;
  ScanResult result;
  while (p < end) {
    const auto* quote = static_cast<const char*>(std::memchr(p, '"', end - p));
    if (quote == nullptr) break;
    if (quote - floor >= 5 && std::memcmp(quote - 5, "href=", 5) == 0) {
      const auto* close = static_cast<const char*>(std::memchr(quote + 1, '"', end - quote - 1));
      if (close == nullptr) break;
      ++result.count;
      result.valueBytes += close - quote - 1;
      p = floor = close + 1;
    } else {
      p = quote + 1;
    }
  }
  return result;
}

#if defined(BENCH_AVX2)
// A lower limit than the library calls: 32 positions per step are tested for
// 'h' with '"' five bytes on, a pair rare enough outside openers that only
// hits are compared whole; the closing quote is found 32 bytes per step too.
__attribute__((target("avx2"))) ScanResult scanWithAvx2(std::string_view text) {
  const char* const data = text.data();
  const std::size_t size = text.size();
  const __m256i h = _mm256_set1_epi8('h');
  const __m256i quote = _mm256_set1_epi8('"');
  ScanResult result;
  std::size_t i = 0;
  for (;;) {
    // The opener.
    std::size_t opener = std::string_view::npos;
    while (opener == std::string_view::npos && size - i >= 37) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 5));
      auto mask = static_cast<std::uint32_t>(
          _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, h), _mm256_cmpeq_epi8(b, quote))));
      for (; mask != 0; mask &= mask - 1) {
        const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(mask));
        if (std::memcmp(data + at + 1, "ref=", 4) == 0) {
          opener = at;
          break;
        }
      }
      if (opener == std::string_view::npos) i += 32;
    }
    if (opener == std::string_view::npos) opener = text.find("href=\"", i);
    if (opener == std::string_view::npos) break;
    // The closing quote.
    const std::size_t start = opener + 6;
    std::size_t end = start;
    for (;;) {
      if (size - end < 32) {
        end = text.find('"', end);
        break;
      }
      const auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(
          _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + end)), quote)));
      if (mask != 0) {
        end += static_cast<std::size_t>(std::countr_zero(mask));
        break;
      }
      end += 32;
    }
    if (end == std::string_view::npos) break;
    ++result.count;
    result.valueBytes += end - start;
    i = end + 1;
  }
  return result;
}
#endif

void checkScansAgree(const std::string& text) {
  const ScanResult a = scanWithFind(text);
  const ScanResult b = scanWithMemchr(text);
  const std::size_t harvested = downweb::test::harvestHrefValues(text).size();
  if (a.count != b.count || a.valueBytes != b.valueBytes || a.count != harvested || a.count != kHrefCount)
    throw std::runtime_error("scans disagree with the harvest");
#if defined(BENCH_AVX2)
  if (downweb::cpuHasAvx2()) {
    const ScanResult c = scanWithAvx2(text);
    if (c.count != a.count || c.valueBytes != a.valueBytes)
      throw std::runtime_error("the AVX2 scan disagrees with the harvest");
  }
#endif
}

void setCounters(benchmark::State& state, std::size_t bytes, std::size_t links) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["links"] = static_cast<double>(links);
  // Seconds per link (shown with an SI prefix, e.g. 40n).
  state.counters["s/link"] =
      benchmark::Counter(static_cast<double>(links),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// linksOfPage takes the body by value (the press moves the fetched body
// in), so each iteration needs a fresh copy; `copyTimed` says whether that
// copy, which the press itself never makes, is counted. The previous
// iteration's results are freed outside the timing too.
void decodeAndHarvest(benchmark::State& state, const std::string* body, std::string_view contentType,
                      bool copyTimed) {
  LinkList link;
  for (auto _ : state) {
    state.PauseTiming();
    link = LinkList();
    std::string copy;
    if (!copyTimed) copy = *body;
    state.ResumeTiming();
    if (copyTimed) copy = *body;
    link = downweb::linksOfPage(std::move(copy), contentType, kTypedAddress);
    benchmark::DoNotOptimize(link);
  }
  setCounters(state, body->size(), link.size());
}

void decodeOnly(benchmark::State& state, const std::string* body, std::string_view contentType) {
  std::string text;
  for (auto _ : state) {
    state.PauseTiming();
    text = std::string();
    std::string copy = *body;
    state.ResumeTiming();
    text = downweb::decodeBodyText(std::move(copy), contentType);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body->size()));
}

void copyOnly(benchmark::State& state, const std::string* body) {
  for (auto _ : state) {
    std::string copy = *body;
    benchmark::DoNotOptimize(copy.data());
    state.PauseTiming();
    copy = std::string();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body->size()));
}

// Harvest and normalisation of already decoded text, which harvestLinks
// takes by value: each iteration copies it outside the timing.
void harvestOnly(benchmark::State& state, const std::string* text) {
  LinkList link;
  for (auto _ : state) {
    state.PauseTiming();
    link = LinkList();
    std::string copy = *text;
    state.ResumeTiming();
    link = downweb::harvestLinks(std::move(copy), kTypedAddress);
    benchmark::DoNotOptimize(link);
  }
  setCounters(state, text->size(), link.size());
}

// The harvest without the normalisation: where the time of the rules goes.
void harvestValuesOnly(benchmark::State& state, const std::string* text) {
  LinkList values;
  for (auto _ : state) {
    state.PauseTiming();
    values = LinkList();
    state.ResumeTiming();
    values = downweb::test::harvestHrefValues(*text);
    benchmark::DoNotOptimize(values);
  }
  setCounters(state, text->size(), values.size());
}

// The standard-output line of a harvested list, written in pieces to
// nowhere: what the list writer's thread does for a press.
void writeList(benchmark::State& state, const std::string* body) {
  const LinkList link = downweb::linksOfPage(*body, kUtf8ContentType, kTypedAddress);
  std::size_t lineBytes = 0;
  for (auto _ : state) {
    lineBytes = 0;
    downweb::writeLinkList(link, [&](std::string_view piece) { lineBytes += piece.size(); });
    benchmark::DoNotOptimize(lineBytes);
  }
  setCounters(state, lineBytes, link.size());  // bytes of the line, not of the page
}

template <ScanResult (*Scan)(std::string_view)>
void scanLimit(benchmark::State& state, const std::string* text) {
  ScanResult result;
  for (auto _ : state) {
    result = Scan(*text);
    benchmark::DoNotOptimize(result);
  }
  setCounters(state, text->size(), result.count);
}

// Naming per link, over the addresses the download worker would fetch.
void naming(benchmark::State& state, const std::vector<std::string>* links) {
  std::size_t nameBytes = 0;
  for (auto _ : state) {
    for (const std::string& link : *links) {
      std::string name = downweb::savedFileName(link);
      nameBytes += name.size();
      benchmark::DoNotOptimize(name.data());
    }
  }
  benchmark::DoNotOptimize(nameBytes);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * links->size()));
  state.counters["links"] = static_cast<double>(links->size());
}

const std::vector<std::string>& namingLinks() {
  static const std::vector<std::string> links = [] {
    std::vector<std::string> kept;
    for (const LinkList::Entry link : downweb::harvestLinks(page(Script::chinese), kTypedAddress))
      if (!link.empty()) kept.push_back(link.text());
    return kept;
  }();
  return links;
}

void registerAll() {
  const std::string* ascii = &page(Script::ascii);
  const std::string* chinese = &page(Script::chinese);
  const std::string* gbk = &gbkPage();
  checkScansAgree(*ascii);
  checkScansAgree(*chinese);

  struct Variant {
    const char* name;
    const std::string* body;
    std::string_view contentType;
  };
  const Variant variants[] = {
      {"utf8_zh", chinese, kUtf8ContentType},
      {"utf8_zh_meta", chinese, "text/html"},  // charset from <meta>
      {"ascii", ascii, kUtf8ContentType},
  };
  // Timed in CPU time (the default): on a shared machine it moves less with
  // other load than wall time does.
  const auto reg = [](const std::string& name, auto&& fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMillisecond);
  };

  for (const Variant& v : variants) {
    const std::string tag = v.name;
    reg("DecodeHarvest/" + tag + "/copy_untimed",
        [v](benchmark::State& s) { decodeAndHarvest(s, v.body, v.contentType, false); });
    reg("DecodeHarvest/" + tag + "/copy_timed",
        [v](benchmark::State& s) { decodeAndHarvest(s, v.body, v.contentType, true); });
  }
  for (const Variant& v : {variants[0], variants[2]}) {
    const std::string tag = v.name;
    reg("Decode/" + tag, [v](benchmark::State& s) { decodeOnly(s, v.body, v.contentType); });
    reg("Harvest/" + tag, [v](benchmark::State& s) { harvestOnly(s, v.body); });
    reg("HarvestValues/" + tag, [v](benchmark::State& s) { harvestValuesOnly(s, v.body); });
    reg("ScanLimit/find/" + tag, [v](benchmark::State& s) { scanLimit<scanWithFind>(s, v.body); });
    reg("ScanLimit/memchr/" + tag, [v](benchmark::State& s) { scanLimit<scanWithMemchr>(s, v.body); });
#if defined(BENCH_AVX2)
    if (downweb::cpuHasAvx2())
      reg("ScanLimit/avx2/" + tag, [v](benchmark::State& s) { scanLimit<scanWithAvx2>(s, v.body); });
#endif
  }
  reg("CopyBody/utf8_zh", [chinese](benchmark::State& s) { copyOnly(s, chinese); });
  reg("WriteList/utf8_zh", [chinese](benchmark::State& s) { writeList(s, chinese); });
  // A legacy-charset page goes through iconv; shown for comparison only.
  reg("DecodeHarvest/gbk/copy_untimed",
      [gbk](benchmark::State& s) { decodeAndHarvest(s, gbk, "text/html; charset=gbk", false); });
  benchmark::RegisterBenchmark("SavedFileName/harvested_links", [](benchmark::State& s) {
    naming(s, &namingLinks());
  })->Unit(benchmark::kMillisecond);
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
