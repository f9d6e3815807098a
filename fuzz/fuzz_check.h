#pragma once
// The one way a fuzz target reports a broken property: a message on standard
// error, then abort(), which libFuzzer records as a crash with its input.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace downweb::fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
  std::abort();
}

inline std::string_view asText(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace downweb::fuzz

#define FUZZ_CHECK(condition)                                                \
  do {                                                                       \
    if (!(condition)) ::downweb::fuzz::fail(__FILE__, __LINE__, #condition); \
  } while (0)
