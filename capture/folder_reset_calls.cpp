/*
 * Keeps one process-wide table of removal calls, which starts with the system's unlinkat and is
 * read and swapped through the same static.
 */
#include "capture/folder_reset_calls.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace downweb {
namespace {

FolderResetCalls& callsInUse() {
  static FolderResetCalls calls{::unlinkat};
  return calls;
}

}  // namespace

const FolderResetCalls& folderResetCalls() { return callsInUse(); }

FolderResetCalls replaceFolderResetCalls(const FolderResetCalls& calls) {
  return std::exchange(callsInUse(), calls);
}

}  // namespace downweb
