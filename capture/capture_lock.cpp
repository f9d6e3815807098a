#include "capture/capture_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "capture/unique_fd.h"

namespace downweb {

struct CaptureLock::Held {
  dev_t device;
  ino_t inode;
  UniqueFd fd;  // the open file the lock belongs to
};

namespace {

// This process's locks, by folder. A folder whose lock is held can't be
// freed, so its device and inode number name it for as long as it is listed.
struct HeldLocks {
  std::mutex mutex;
  std::vector<std::weak_ptr<CaptureLock::Held>> locks;
};

HeldLocks& heldLocks() {
  static HeldLocks locks;
  return locks;
}

}  // namespace

CaptureLock::Outcome CaptureLock::take(int folder, CaptureLock& lock) {
  struct stat status {};
  if (::fstat(folder, &status) != 0) return Outcome::taken;
  HeldLocks& held = heldLocks();
  std::lock_guard guard(held.mutex);
  std::erase_if(held.locks, [](const std::weak_ptr<Held>& entry) { return entry.expired(); });
  for (const std::weak_ptr<Held>& entry : held.locks) {
    if (std::shared_ptr<Held> own = entry.lock();
        own && own->device == status.st_dev && own->inode == status.st_ino) {
      lock.held_ = std::move(own);
      return Outcome::taken;
    }
  }
  UniqueFd fd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Outcome::taken;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Outcome::heldElsewhere;
    return Outcome::taken;  // no locks on this file system
  }
  auto own = std::make_shared<Held>(Held{status.st_dev, status.st_ino, std::move(fd)});
  held.locks.push_back(own);
  lock.held_ = std::move(own);
  return Outcome::taken;
}

int CaptureLock::fd() const { return held_ ? held_->fd.get() : -1; }

}  // namespace downweb
