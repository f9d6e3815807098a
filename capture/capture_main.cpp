// downweb-capture: the process that handles every byte from the network for
// the window's process, which starts it (capture_process.h).

#include "capture/capture_process.h"

#ifdef DOWNWEB_CAPTURE_TEST_ENTRY
#include "tests/support/capture_test_entry.h"
#endif

int main(int argc, char** argv) {
#ifdef DOWNWEB_CAPTURE_TEST_ENTRY
  if (const std::optional<int> status = downweb::test::runCaptureTestEntry(argc, argv)) return *status;
#else
  (void)argc;
  (void)argv;
#endif
  return downweb::runCaptureProcess(downweb::captureChannelFd);
}
