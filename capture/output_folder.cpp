#include "capture/output_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "capture/capture_lock.h"
#include "capture/failure.h"
#include "capture/folder_emptying.h"
#include "capture/folder_reset_calls.h"
#include "capture/mount_identity.h"
#include "capture/reset_steps.h"
#include "capture/system_error.h"

namespace downweb {
namespace {

namespace fs = std::filesystem;

constexpr int emptyingRounds = 8;

// O_NOFOLLOW: a link of that name fails to open instead of being followed.
UniqueFd openDirectoryAt(int at, const char* name, ResetSteps& steps) {
  return UniqueFd(
      steps.step([&] { return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
}

// Why `name` in `parent` could not be opened as a folder, `code` being the
// errno of the attempt.
std::string whyNotAFolder(int parent, const char* name, int code, ResetSteps& steps) {
  struct stat status {};
  if (steps.step([&] { return ::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW); }) == 0) {
    if (S_ISLNK(status.st_mode)) return "it is a symbolic link; it is left alone and nothing is downloaded";
    if (!S_ISDIR(status.st_mode))
      return "a file of that name is in the way; it is left alone and nothing is downloaded";
  }
  return systemError(code);
}

UniqueFd openParent(const fs::path& folder, const std::string& what, ResetSteps& steps) {
  const fs::path parent = folder.has_parent_path() ? folder.parent_path() : fs::path(".");
  UniqueFd fd(steps.step([&] { return ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd) throw Failure(what, systemError(errno));
  return fd;
}

// The lock of the folder open as `folder`, unless another process holds it.
CaptureLock lockOf(int folder, const std::string& what, ResetSteps& steps) {
  CaptureLock lock;
  if (steps.step([&] { return CaptureLock::take(folder, lock); }) == CaptureLock::Outcome::heldElsewhere)
    throw Failure(what,
                  "another capture still writes into it (a second downweb window in this folder, or the last "
                  "capture, held up by the system); it is left alone");
  return lock;
}

OutputFolder openIn(int parent, const fs::path& folder, const std::string& what, ResetSteps& steps) {
  const std::string name = folder.filename().string();
  UniqueFd fd = openDirectoryAt(parent, name.c_str(), steps);
  if (!fd) throw Failure(what, whyNotAFolder(parent, name.c_str(), errno, steps));
  CaptureLock lock = lockOf(fd.get(), what, steps);
  return OutputFolder(std::move(fd), folder.string(), std::move(lock));
}

MountIdentity mountOf(int folder, ResetSteps& steps) {
  return steps.step([&] { return mountIdentityOf(folder, ""); });
}

}  // namespace

OutputFolder::NamingTurn::~NamingTurn() {
  {
    std::lock_guard lock(gate_->mutex);
    gate_->naming = false;
  }
  gate_->changed.notify_all();
}

OutputFolder::NamingTurn OutputFolder::namingTurn() const {
  std::unique_lock lock(gate_->mutex);
  gate_->changed.wait(lock, [&] { return !gate_->naming; });
  if (gate_->sealed) throw Cancelled();
  gate_->naming = true;
  return NamingTurn(*gate_);
}

bool OutputFolder::seal(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(gate_->mutex);
  gate_->sealed = true;
  return gate_->changed.wait_until(lock, deadline, [&] { return !gate_->naming; });
}

OutputFolder resetOutputFolder(const fs::path& folder) {
  ResetSteps steps;
  return resetOutputFolder(folder, steps);
}

OutputFolder resetOutputFolder(const fs::path& folder, ResetSteps& steps) {
  const std::string what = "emptying the folder " + folder.string();
  const UniqueFd parent = openParent(folder, what, steps);
  const std::string name = folder.filename().string();
  if (UniqueFd old = openDirectoryAt(parent.get(), name.c_str(), steps)) {
    // A mount point stays, and so does the folder that holds it: the capture
    // goes into it as it is, emptied of everything on its own file system.
    CaptureLock lock = lockOf(old.get(), what, steps);
    const bool mountedItself = isOtherMount(mountOf(parent.get(), steps), mountOf(old.get(), steps));
    // A worker stopped in the middle of naming a file, too late to be waited
    // for, can still add that one file while the folder is emptied: then it
    // is emptied again.
    for (int round = 1;; ++round) {
      if (!emptyFolder(old.get(), what, steps) || mountedItself)
        return OutputFolder(std::move(old), folder.string(), std::move(lock));
      if (steps.step([&] { return folderResetCalls().unlinkAt(parent.get(), name.c_str(), AT_REMOVEDIR); }) ==
              0 ||
          errno == ENOENT)
        break;
      if ((errno != ENOTEMPTY && errno != EEXIST) || round == emptyingRounds)
        throw Failure(what, systemError(errno));
    }
  } else if (errno != ENOENT) {
    throw Failure(what, whyNotAFolder(parent.get(), name.c_str(), errno, steps));
  }
  // Created anew, so a worker that still holds the old folder can never reach
  // this capture: its folder is gone.
  if (steps.step([&] { return ::mkdirat(parent.get(), name.c_str(), 0777); }) != 0)
    throw Failure("creating the folder " + folder.string(), systemError(errno));
  return openIn(parent.get(), folder, "opening the folder " + folder.string(), steps);
}

}  // namespace downweb
