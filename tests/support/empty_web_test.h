#pragma once
// A fixture for the download's tests: a working folder of the test's own
// with an empty "web" in it, held open as the press holds it, and a log that
// records the worker's writes.

#include <gtest/gtest.h>

#include "capture/output_folder.h"
#include "tests/support/log_recorder.h"
#include "tests/support/temp_dir.h"

namespace downweb::test {

class EmptyWebTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedWorkingDir cwd_{dir_.path()};
  OutputFolder folder_ = resetOutputFolder(outputFolderPath);
  LogRecorder log_;
};

}  // namespace downweb::test
