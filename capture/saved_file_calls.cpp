/*
 * Keeps one process-wide table of calls, shared by its reader and its replacer.
 */
#include "capture/saved_file_calls.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "capture/write_all.h"

namespace downweb {
namespace {

// openat is variadic, so its own address doesn't fit the table's pointer type.
int systemOpenAt(int folder, const char* name, int flags, mode_t mode) {
  return ::openat(folder, name, flags, mode);
}

int systemWriteAll(int fd, std::string_view bytes) { return writeAll(fd, bytes); }

SavedFileCalls& callsInUse() {
  static SavedFileCalls calls{systemOpenAt, systemWriteAll, ::linkat};
  return calls;
}

}  // namespace

const SavedFileCalls& savedFileCalls() { return callsInUse(); }

SavedFileCalls replaceSavedFileCalls(const SavedFileCalls& calls) {
  // The old table is returned by value, so passing it in again restores it.
  return std::exchange(callsInUse(), calls);
}

}  // namespace downweb
