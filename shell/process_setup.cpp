/*
 * Fills free standard descriptors, then ignores SIGPIPE, a setting that exec passes on.
 */
#include "shell/process_setup.h"

#include <csignal>

#include "shell/standard_descriptors.h"

namespace downweb {

void prepareProcess() {
  reopenClosedStandardDescriptors();
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace downweb
