#pragma once
// What the process writes to standard error while `work` runs.

#include <string>

#include "tests/support/stderr_capture.h"

namespace downweb::test {

template <typename Work>
std::string stderrDuring(Work work) {
  StderrCapture capture;
  work();
  return capture.text();
}

}  // namespace downweb::test
