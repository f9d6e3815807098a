#pragma once
// The system calls through which a SavedFile reaches the disk, in one table,
// so that a test can stand in for a file system without unnamed files, a
// system without /proc, or a disk that takes nothing
// (tests/support/saved_file_calls.h). The program never changes the table.

#include <sys/types.h>

#include <string_view>

namespace downweb {

struct SavedFileCalls {
  // As openat(2), the mode always given.
  int (*openAt)(int folder, const char* name, int flags, mode_t mode);
  // As writeAll (write_all.h): 0, or why it stopped.
  int (*writeAll)(int fd, std::string_view bytes);
  // As linkat(2).
  int (*linkAt)(int fromFolder, const char* from, int toFolder, const char* to, int flags);
};

// The calls in use: the system's own, unless a test has put others in place.
const SavedFileCalls& savedFileCalls();

// Puts `calls` in place and returns the ones it replaces. Only while no file
// is being saved: the table is not guarded against other threads.
SavedFileCalls replaceSavedFileCalls(const SavedFileCalls& calls);

}  // namespace downweb
