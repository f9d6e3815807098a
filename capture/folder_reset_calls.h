#pragma once
// The system calls by which the reset of the output folder removes, in one
// table, so that a test can stand in for a disk whose removals hang or race
// with a late file (tests/support/folder_reset_calls.h). The program never
// changes the table.

namespace downweb {

struct FolderResetCalls {
  // As unlinkat(2).
  int (*unlinkAt)(int folder, const char* name, int flags);
};

// The calls in use: the system's own, unless a test has put others in place.
const FolderResetCalls& folderResetCalls();

// Puts `calls` in place and returns the ones it replaces. Only while no reset
// runs: the table is not guarded against other threads.
FolderResetCalls replaceFolderResetCalls(const FolderResetCalls& calls);

}  // namespace downweb
