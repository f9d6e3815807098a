#pragma once
// The output folder "web" in the current working folder, and the handle
// through which a capture reaches it.

#include <filesystem>
#include <string>
#include <utility>

#include "capture/unique_fd.h"

namespace downweb {

inline const std::filesystem::path outputFolderPath{"web"};

// One output folder, held open. Every file of a capture is created, named and
// removed relative to this handle, never by path: whatever happens to the path
// later (moved away, replaced by a link), files land in this folder or nowhere.
class OutputFolder {
 public:
  OutputFolder(UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

  int fd() const { return fd_.get(); }
  // The path it was opened by, for diagnostics.
  const std::string& name() const { return name_; }

 private:
  UniqueFd fd_;
  std::string name_;
};

// Leaves `folder` existing and empty and returns it open. A real folder is
// removed with its content and created anew; its content is walked through
// handles, so a link inside is removed, never followed. A file or a symbolic
// link named `folder` is never removed or followed: that throws Failure, as
// does any refusal of the system.
OutputFolder resetOutputFolder(const std::filesystem::path& folder);

}  // namespace downweb
