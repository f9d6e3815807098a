#include "capture/folder_emptying.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "capture/failure.h"
#include "capture/folder_reset_calls.h"
#include "capture/mount_identity.h"
#include "capture/reset_steps.h"
#include "capture/system_error.h"
#include "capture/unique_fd.h"

namespace downweb {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

struct Entry {
  std::string name;
  unsigned char type;
};

std::vector<Entry> entriesOf(int folder, const std::string& what, ResetSteps& steps) {
  // A handle of its own: fdopendir takes over what it is given.
  UniqueFd listing(steps.step([&] { return ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!listing) throw Failure(what, systemError(errno));
  UniqueDir dir(steps.step([&] { return ::fdopendir(listing.get()); }));
  if (!dir) throw Failure(what, systemError(errno));
  (void)listing.release();
  std::vector<Entry> entries;
  const auto next = [&] {
    errno = 0;
    return ::readdir(dir.get());
  };
  while (const dirent* entry = steps.step(next)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries.push_back({std::string(name), entry->d_type});
  }
  if (errno != 0) throw Failure(what, systemError(errno));
  return entries;
}

bool isFolder(int folder, const Entry& entry, ResetSteps& steps) {
  if (entry.type != DT_UNKNOWN) return entry.type == DT_DIR;
  struct stat status {};
  return steps.step([&] { return ::fstatat(folder, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW); }) ==
             0 &&
         S_ISDIR(status.st_mode);
}

// A name no earlier run can have taken in a way that lasts: drawn afresh for
// every attempt, so whatever names a reset cut short left behind, a free one
// is found.
std::string freshDeepName() {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
  std::string name = ".downweb-deep-";
  for (int i = 0; i < 16; ++i) name += alphabet[pick(generator)];
  return name;
}

// The names are read before anything is removed, as removing while reading
// may skip entries.
//
// A chain of folders can be deeper than the process may hold descriptors, or
// than its stack allows calls. So the walk holds at most `heldLevels` folders
// open: a folder deeper than that is moved up, under a fresh name, to the top
// of the folder being emptied, and emptied from there on a later pass. Moving
// keeps every step a single name relative to a handle (re-opening the chain by
// its names instead would walk it anew for every level), and the moved folder
// stays inside the folder being emptied, so nothing outside is ever reached.
class FolderEmptier {
 public:
  FolderEmptier(int top, const std::string& what, ResetSteps& steps)
      : top_(top),
        what_(what),
        steps_(steps),
        topMount_(steps.step([&] { return mountIdentityOf(top, ""); })) {}

  bool empty() {
    bool emptied = true;
    do {
      movedUp_ = false;
      emptied = emptyLevel(top_, 0);
    } while (movedUp_);
    return emptied;
  }

 private:
  static constexpr int heldLevels = 32;
  static constexpr int freshNameAttempts = 16;

  bool isMountPoint(int folder, const char* name) const {
    return isOtherMount(topMount_, steps_.step([&] { return mountIdentityOf(folder, name); }));
  }

  // Empties `folder`, which is `depth` levels below the top; false if it
  // keeps a mount point.
  bool emptyLevel(int folder, int depth) {
    bool emptied = true;
    for (const Entry& entry : entriesOf(folder, what_, steps_)) {
      const char* name = entry.name.c_str();
      if (!isFolder(folder, entry, steps_)) {
        // A file bound over a file is busy; only then is it looked at.
        if (unlinkAt(folder, name, 0) == 0 || errno == ENOENT) continue;
        if (errno == EBUSY && isMountPoint(folder, name)) {
          emptied = false;
          continue;
        }
        throw Failure(what_, systemError(errno));
      }
      if (isMountPoint(folder, name)) {
        emptied = false;
      } else if (depth + 1 < heldLevels) {
        const UniqueFd inner(steps_.step(
            [&] { return ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
        if (!inner) {
          if (errno == ENOENT) continue;
          throw Failure(what_, systemError(errno));
        }
        if (emptyLevel(inner.get(), depth + 1)) {
          removeEntry(folder, name, AT_REMOVEDIR);
        } else {
          emptied = false;
        }
      } else if (unlinkAt(folder, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
        if (errno != ENOTEMPTY && errno != EEXIST) throw Failure(what_, systemError(errno));
        moveToTop(folder, name);
      }
    }
    return emptied;
  }

  int unlinkAt(int folder, const char* name, int flags) const {
    return steps_.step([&] { return folderResetCalls().unlinkAt(folder, name, flags); });
  }

  void removeEntry(int folder, const char* name, int flags) const {
    if (unlinkAt(folder, name, flags) != 0 && errno != ENOENT) throw Failure(what_, systemError(errno));
  }

  // RENAME_NOREPLACE: a fresh name never takes the place of an entry. Where
  // the file system has no such rename, a plain one can only replace an empty
  // folder at the top, which goes anyway.
  void moveToTop(int folder, const char* name) {
    for (int attempt = 0; attempt < freshNameAttempts; ++attempt) {
      const std::string fresh = freshDeepName();
      int moved =
          steps_.step([&] { return ::renameat2(folder, name, top_, fresh.c_str(), RENAME_NOREPLACE); });
      if (moved != 0 && errno == EINVAL)
        moved = steps_.step([&] { return ::renameat(folder, name, top_, fresh.c_str()); });
      if (moved == 0) {
        movedUp_ = true;
        return;
      }
      if (errno == ENOENT) return;
      if (errno != EEXIST && errno != ENOTEMPTY && errno != ENOTDIR) throw Failure(what_, systemError(errno));
    }
    throw Failure(what_, "no free name to move a deep folder to");
  }

  const int top_;
  const std::string& what_;
  ResetSteps& steps_;
  const MountIdentity topMount_;
  bool movedUp_ = false;
};

}  // namespace

bool emptyFolder(int folder, const std::string& what, ResetSteps& steps) {
  return FolderEmptier(folder, what, steps).empty();
}

}  // namespace downweb
