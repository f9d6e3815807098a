#pragma once
// Run-time checks for instruction sets that the hot scans can use; the build
// targets plain x86-64, so every AVX2 path is chosen here, once.
//
// DOWNWEB_PORTABLE_ONLY compiles every vector path out, as on a machine of
// another architecture; the tests build the core a second time that way so
// that the portable paths run on this machine too.

namespace downweb {

#if defined(__x86_64__) && defined(__GNUC__) && !defined(DOWNWEB_PORTABLE_ONLY)
#define DOWNWEB_HAVE_AVX2_PATHS 1

inline bool cpuHasAvx2() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return have;
}
#endif

// SSE2 is part of x86-64 itself, so it is chosen at compile time.
#if defined(__SSE2__) && !defined(DOWNWEB_PORTABLE_ONLY)
#define DOWNWEB_HAVE_SSE2_PATHS 1
#endif

}  // namespace downweb
