/*
 * Measures memory growth from the kernel's figures in /proc/self: construction resets the peak and
 * records the current resident size, and growthKiB() subtracts that from the peak it reads later.
 * The figures cover the whole process, so memory touched by other threads counts too.
 */
#include "tests/support/peak_memory.h"

#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace downweb::test {
namespace {

// A "Name:   1234 kB" line of /proc/self/status.
std::size_t statusKiB(std::string_view name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon check keeps a name from matching a longer one that begins with it.
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::stoul(line.substr(name.size() + 1));
    }
  }
  throw std::runtime_error("no " + std::string(name) + " in /proc/self/status");
}

}  // namespace

PeakMemory::PeakMemory() {
  // Writing 5 resets VmHWM to the current resident size (Linux 4.0 and later).
  std::ofstream clearRefs("/proc/self/clear_refs");
  clearRefs << "5" << std::flush;
  if (!clearRefs)
    throw std::runtime_error("cannot reset the memory high-water mark in /proc/self/clear_refs");
  clearRefs.close();
  startKiB_ = statusKiB("VmRSS");
  if (statusKiB("VmHWM") > startKiB_ + 1024)
    throw std::runtime_error("the memory high-water mark did not reset");
}

std::size_t PeakMemory::growthKiB() const {
  const std::size_t peak = statusKiB("VmHWM");
  // The subtraction is unsigned and would wrap if the peak read below the start.
  return peak > startKiB_ ? peak - startKiB_ : 0;
}

}  // namespace downweb::test
