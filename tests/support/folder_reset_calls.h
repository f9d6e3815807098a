#pragma once
// Stand-ins for the removals of the output folder's reset, put in place for
// one scope.

#include "capture/folder_reset_calls.h"

namespace downweb::test {

// Puts `calls` in place until the end of the scope; the calls it replaced
// come back then.
class ScopedFolderResetCalls {
 public:
  explicit ScopedFolderResetCalls(const FolderResetCalls& calls)
      : replaced_(replaceFolderResetCalls(calls)) {}
  ~ScopedFolderResetCalls() { replaceFolderResetCalls(replaced_); }
  ScopedFolderResetCalls(const ScopedFolderResetCalls&) = delete;
  ScopedFolderResetCalls& operator=(const ScopedFolderResetCalls&) = delete;

 private:
  FolderResetCalls replaced_;
};

}  // namespace downweb::test
