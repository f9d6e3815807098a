/*
 * Reads files and folders into strings and maps, so that a test can compare what is on disk with a
 * plain value.
 */
#include "tests/support/files.h"

#include <fstream>
#include <iterator>

namespace downweb::test {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::map<std::string, std::string> savedFiles(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    // is_regular_file looks through a link to its target, so links have to be ruled out
    // separately.
    const bool plain = entry.is_regular_file() && !entry.is_symlink();
    files[entry.path().filename().string()] = plain ? readFile(entry.path()) : "<not a file>";
  }
  return files;
}

std::map<std::string, std::string> folderContents(const fs::path& root) {
  std::map<std::string, std::string> contents;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    // Tested first because is_directory follows links: a link to a folder would otherwise show as
    // "<folder>". The iterator doesn't descend into such links by default.
    if (entry.is_symlink()) {
      contents[name] = "<link to " + fs::read_symlink(entry.path()).string() + ">";
    } else if (entry.is_directory()) {
      contents[name] = "<folder>";
    } else {
      contents[name] = readFile(entry.path());
    }
  }
  return contents;
}

}  // namespace downweb::test
