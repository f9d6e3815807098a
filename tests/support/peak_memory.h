#pragma once
// The peak of the process's resident memory over a stretch of a test. The
// kernel's high-water mark is reset when the stretch starts, so a peak from
// an earlier test (ru_maxrss never goes down) can't hide one inside it.

#include <cstddef>

namespace downweb::test {

class PeakMemory {
 public:
  // Resets the high-water mark; throws where the kernel doesn't allow it.
  PeakMemory();

  // How far the resident memory has peaked above what it was at the start, in KiB.
  std::size_t growthKiB() const;

 private:
  std::size_t startKiB_;
};

}  // namespace downweb::test
