#pragma once
// The reset of the output folder with a watch on it. A removal can hang in
// the kernel for minutes (a file that a stuck write holds, on a network or
// user-space file system), and the window drops its input while a press
// runs: so the press gives up a reset that makes no progress and fails.

#include <chrono>
#include <filesystem>

#include "capture/output_folder.h"

namespace downweb {

// resetOutputFolder on a thread of its own. When the file system leaves one
// call unanswered for `stallBound`, throws Failure; the reset is then left
// behind, stuck in that call, and takes no further step once it returns.
OutputFolder resetOutputFolderWatched(const std::filesystem::path& folder,
                                      std::chrono::milliseconds stallBound);

}  // namespace downweb
