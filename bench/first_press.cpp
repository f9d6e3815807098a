// The press's CPU work as a user's first press meets it: a fresh process
// whose page arrived in 16 KiB pieces, as the fetch appends them, then one
// linksOfPage on it. Each run is one sample; run it several times, e.g.
//   for i in $(seq 9); do build-bench/bench/first_press; done
// Prints the time, GB/s (decimal) and the minor page faults taken meanwhile.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench/bench_page.h"
#include "capture/press.h"

namespace {

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

}  // namespace

int main() {
  using namespace downweb::bench;
  std::string body;
  {
    const std::string& source = page(Script::chinese);
    constexpr std::size_t piece = 16 * 1024;
    for (std::size_t at = 0; at < source.size(); at += piece) body.append(source, at, piece);
  }
  const std::size_t bytes = body.size();
  const long faultsBefore = minorFaults();
  const auto start = std::chrono::steady_clock::now();
  const downweb::LinkList link = downweb::linksOfPage(std::move(body), kUtf8ContentType, kTypedAddress);
  const auto end = std::chrono::steady_clock::now();
  const long faults = minorFaults() - faultsBefore;
  const double seconds = std::chrono::duration<double>(end - start).count();
  std::printf("first_press_ms=%.2f gb_per_s=%.2f faults=%ld links=%zu\n", seconds * 1e3,
              static_cast<double>(bytes) / seconds / 1e9, faults, link.size());
  return link.size() == kHrefCount ? 0 : 1;
}
