#pragma once
// Stand-ins for the file system under a SavedFile, put in place for one scope.

#include <fcntl.h>

#include <cerrno>

#include "capture/saved_file_calls.h"

namespace downweb::test {

// Puts `calls` in place until the end of the scope; the calls it replaced
// come back then.
class ScopedSavedFileCalls {
 public:
  explicit ScopedSavedFileCalls(const SavedFileCalls& calls) : replaced_(replaceSavedFileCalls(calls)) {}
  ~ScopedSavedFileCalls() { replaceSavedFileCalls(replaced_); }
  ScopedSavedFileCalls(const ScopedSavedFileCalls&) = delete;
  ScopedSavedFileCalls& operator=(const ScopedSavedFileCalls&) = delete;

 private:
  SavedFileCalls replaced_;
};

// A file system without unnamed files: O_TMPFILE is refused as such file
// systems refuse it.
inline int openWithoutUnnamedFiles(int folder, const char* name, int flags, mode_t mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return ::openat(folder, name, flags, mode);
}

inline SavedFileCalls withoutUnnamedFiles() {
  SavedFileCalls calls = savedFileCalls();
  calls.openAt = openWithoutUnnamedFiles;
  return calls;
}

}  // namespace downweb::test
