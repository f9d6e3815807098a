#include "capture/output_folder.h"

#include <system_error>

#include "capture/failure.h"

namespace downweb {

namespace fs = std::filesystem;

void resetOutputFolder(const fs::path& folder) {
  const std::string what = "emptying the folder " + folder.string();
  std::error_code error;
  // symlink_status: a link named "web" is looked at itself, never followed.
  const fs::file_status status = fs::symlink_status(folder, error);
  if (error && status.type() != fs::file_type::not_found) throw Failure(what, error.message());
  if (fs::is_symlink(status))
    throw Failure(what, "it is a symbolic link; it is left alone and nothing is downloaded");
  if (fs::exists(status)) {
    if (!fs::is_directory(status))
      throw Failure(what, "a file of that name is in the way; it is left alone and nothing is downloaded");
    fs::remove_all(folder, error);
    if (error) throw Failure(what, error.message());
  }
  fs::create_directory(folder, error);
  if (error) throw Failure("creating the folder " + folder.string(), error.message());
}

}  // namespace downweb
