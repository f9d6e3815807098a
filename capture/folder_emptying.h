#pragma once
// Emptying a folder through handles, never by path, and never beyond its own
// file system.

#include <string>

namespace downweb {

class ResetSteps;

// Removes everything in the folder open as `folder`, on its own file system:
// a mount point inside is left as it is, with what it holds, and so are the
// folders that lead to it. Links are removed, never followed; something
// already gone is no failure. Returns whether the folder is empty now (false:
// it keeps a mount point). Throws Failure(`what`, ...) when the system
// refuses a step. Every call into the file system is one of `steps`.
bool emptyFolder(int folder, const std::string& what, ResetSteps& steps);

}  // namespace downweb
