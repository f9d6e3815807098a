#pragma once
// The output folder "web" in the current working folder.

#include <filesystem>

namespace downweb {

inline const std::filesystem::path outputFolder{"web"};

// Leaves `folder` existing and empty. A real folder is removed with its
// content and created anew; a file or a symbolic link of that name is never
// removed or followed: that throws Failure, as does any refusal of the system.
void resetOutputFolder(const std::filesystem::path& folder);

}  // namespace downweb
