#pragma once
// Reading what tests and the program left on disk.

#include <filesystem>
#include <map>
#include <string>

namespace downweb::test {

// The whole file, as bytes (empty if it can't be read).
std::string readFile(const std::filesystem::path& path);

// Only the files directly in `folder`, by name, with their bytes; anything
// that is not a regular file shows as "<not a file>".
std::map<std::string, std::string> savedFiles(const std::filesystem::path& folder);

// Everything under `root`, by path relative to it: a file's bytes, "<folder>"
// for a folder, "<link to TARGET>" for a symbolic link (never followed).
std::map<std::string, std::string> folderContents(const std::filesystem::path& root);

}  // namespace downweb::test
