#pragma once
// Run-time checks for instruction sets that the hot scans can use; the build
// targets plain x86-64, so every AVX2 path is chosen here, once.

namespace downweb {

#if defined(__x86_64__) && defined(__GNUC__)
#define DOWNWEB_HAVE_AVX2_PATHS 1

inline bool cpuHasAvx2() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return have;
}
#endif

}  // namespace downweb
