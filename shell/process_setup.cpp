#include "shell/process_setup.h"

#include <csignal>

#include "capture/part_file_note.h"
#include "shell/standard_descriptors.h"

namespace downweb {

void prepareProcess() {
  reopenClosedStandardDescriptors();
  std::signal(SIGPIPE, SIG_IGN);
  removePartFilesWhenSignalsEnd();
}

}  // namespace downweb
