#include "capture/output_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "capture/failure.h"
#include "capture/system_error.h"

namespace downweb {
namespace {

namespace fs = std::filesystem;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// O_NOFOLLOW: a link of that name fails to open instead of being followed.
UniqueFd openDirectoryAt(int at, const char* name) {
  return UniqueFd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Why `name` in `parent` could not be opened as a folder, `code` being the
// errno of the attempt.
std::string whyNotAFolder(int parent, const char* name, int code) {
  struct stat status {};
  if (::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(status.st_mode)) return "it is a symbolic link; it is left alone and nothing is downloaded";
    if (!S_ISDIR(status.st_mode))
      return "a file of that name is in the way; it is left alone and nothing is downloaded";
  }
  return systemError(code);
}

struct Entry {
  std::string name;
  unsigned char type;
};

std::vector<Entry> entriesOf(int folder, const std::string& what) {
  // A handle of its own: fdopendir takes over what it is given.
  UniqueFd listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) throw Failure(what, systemError(errno));
  UniqueDir dir(::fdopendir(listing.get()));
  if (!dir) throw Failure(what, systemError(errno));
  (void)listing.release();
  std::vector<Entry> entries;
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries.push_back({std::string(name), entry->d_type});
    errno = 0;
  }
  if (errno != 0) throw Failure(what, systemError(errno));
  return entries;
}

bool isFolder(int folder, const Entry& entry) {
  if (entry.type != DT_UNKNOWN) return entry.type == DT_DIR;
  struct stat status {};
  return ::fstatat(folder, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

// Empties a folder through handles alone: each sub-folder is opened relative
// to its parent without following links, and a link is removed itself. The
// names are read before anything is removed, as removing while reading may
// skip entries. Something already gone is no failure.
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
  FolderEmptier(int top, const std::string& what) : top_(top), what_(what) {}

  void empty() {
    do {
      movedUp_ = false;
      emptyLevel(top_, 0);
    } while (movedUp_);
  }

 private:
  static constexpr int heldLevels = 32;
  static constexpr int freshNameAttempts = 16;

  // Empties `folder`, which is `depth` levels below the top.
  void emptyLevel(int folder, int depth) {
    for (const Entry& entry : entriesOf(folder, what_)) {
      const char* name = entry.name.c_str();
      if (!isFolder(folder, entry)) {
        removeEntry(folder, name, 0);
      } else if (depth + 1 < heldLevels) {
        const UniqueFd inner = openDirectoryAt(folder, name);
        if (!inner) {
          if (errno == ENOENT) continue;
          throw Failure(what_, systemError(errno));
        }
        emptyLevel(inner.get(), depth + 1);
        removeEntry(folder, name, AT_REMOVEDIR);
      } else if (::unlinkat(folder, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
        if (errno != ENOTEMPTY && errno != EEXIST) throw Failure(what_, systemError(errno));
        moveToTop(folder, name);
      }
    }
  }

  void removeEntry(int folder, const char* name, int flags) const {
    if (::unlinkat(folder, name, flags) != 0 && errno != ENOENT) throw Failure(what_, systemError(errno));
  }

  // RENAME_NOREPLACE: a fresh name never takes the place of an entry. Where
  // the file system has no such rename, a plain one can only replace an empty
  // folder at the top, which goes anyway.
  void moveToTop(int folder, const char* name) {
    for (int attempt = 0; attempt < freshNameAttempts; ++attempt) {
      const std::string fresh = ".downweb-deep-" + std::to_string(nextName_++);
      int moved = ::renameat2(folder, name, top_, fresh.c_str(), RENAME_NOREPLACE);
      if (moved != 0 && errno == EINVAL) moved = ::renameat(folder, name, top_, fresh.c_str());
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
  bool movedUp_ = false;
  std::uint64_t nextName_ = 0;
};

UniqueFd openParent(const fs::path& folder, const std::string& what) {
  const fs::path parent = folder.has_parent_path() ? folder.parent_path() : fs::path(".");
  UniqueFd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw Failure(what, systemError(errno));
  return fd;
}

OutputFolder openIn(int parent, const fs::path& folder, const std::string& what) {
  const std::string name = folder.filename().string();
  UniqueFd fd = openDirectoryAt(parent, name.c_str());
  if (!fd) throw Failure(what, whyNotAFolder(parent, name.c_str(), errno));
  return OutputFolder(std::move(fd), folder.string());
}

}  // namespace

OutputFolder resetOutputFolder(const fs::path& folder) {
  const std::string what = "emptying the folder " + folder.string();
  const UniqueFd parent = openParent(folder, what);
  const std::string name = folder.filename().string();
  if (UniqueFd old = openDirectoryAt(parent.get(), name.c_str())) {
    FolderEmptier(old.get(), what).empty();
    old.reset();
    if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      throw Failure(what, systemError(errno));
  } else if (errno != ENOENT) {
    throw Failure(what, whyNotAFolder(parent.get(), name.c_str(), errno));
  }
  // Created anew, so a worker that still holds the old folder can never reach
  // this capture: its folder is gone.
  if (::mkdirat(parent.get(), name.c_str(), 0777) != 0)
    throw Failure("creating the folder " + folder.string(), systemError(errno));
  return openIn(parent.get(), folder, "opening the folder " + folder.string());
}

}  // namespace downweb
