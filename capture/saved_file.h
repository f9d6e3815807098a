#pragma once
// A body on its way into the output folder. It streams into a temporary file
// inside the folder, so memory stays flat however large the body, and only a
// complete body is renamed onto its saved name. A file that is never committed
// is removed.
//
// The temporary name has a single dot, its first character, and doesn't end
// in ".html"; no saved name looks like that (a saved name either ends in
// ".html" or holds two dots), so no link can overwrite a body in flight.

#include <filesystem>
#include <string>
#include <string_view>

#include "capture/unique_fd.h"

namespace downweb {

class SavedFile {
 public:
  // Creates the temporary file exclusively inside `folder`. Throws Failure.
  explicit SavedFile(const std::filesystem::path& folder);
  ~SavedFile();
  SavedFile(const SavedFile&) = delete;
  SavedFile& operator=(const SavedFile&) = delete;

  // Appends bytes. Throws Failure.
  void write(std::string_view bytes);

  // Closes the file and gives it its final path (replacing what stood there).
  // A path that holds U+0000 is refused whole. Throws Failure; the temporary
  // file is removed on failure.
  void commit(const std::string& path);

 private:
  std::filesystem::path tempPath_;
  UniqueFd fd_;
  bool committed_ = false;
};

}  // namespace downweb
