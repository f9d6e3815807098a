// Writes the generated 50 MiB page to a file, so that capture_bench.py can
// serve the very bytes the CPU benchmarks read.
//
//   page_dump FILE [ascii|chinese]

#include <cstdio>
#include <cstring>

#include "bench/bench_page.h"

int main(int argc, char** argv) {
  using namespace downweb::bench;
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: page_dump FILE [ascii|chinese]\n");
    return 2;
  }
  const Script script = argc == 3 && std::strcmp(argv[2], "ascii") == 0 ? Script::ascii : Script::chinese;
  const std::string& body = page(script);
  std::FILE* file = std::fopen(argv[1], "wb");
  if (file == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const bool written = std::fwrite(body.data(), 1, body.size(), file) == body.size();
  if (std::fclose(file) != 0 || !written) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
