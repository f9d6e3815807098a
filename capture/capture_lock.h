#pragma once
// The advisory lock on an output folder, held for a capture's length, from
// the reset through the last file: another downweb process that presses in
// the same working folder finds it and leaves the capture alone, instead of
// emptying the folder under it.
//
// flock(2) locks belong to one open file, so two opens of one folder in this
// process would shut each other out too; this process's captures share one
// lock per folder instead, so a new press still empties a folder that its
// own stopped download holds.

#include <memory>

namespace downweb {

class CaptureLock {
 public:
  enum class Outcome {
    taken,          // held now (or already by this process)
    heldElsewhere,  // another process captures into the folder
  };

  CaptureLock() = default;

  // Takes the lock of the folder open as `folder`, or a share of this
  // process's own lock on it. A file system without such locks gives an
  // empty lock: then nothing guards the folder, as before locks.
  static Outcome take(int folder, CaptureLock& lock);

  // Lets go of this share; the lock ends with its last share.
  void release() { held_.reset(); }

  // The open file the lock belongs to, or -1: closing it would end the lock.
  int fd() const;

  // What the shares of one lock hold together.
  struct Held;

 private:
  std::shared_ptr<Held> held_;
};

}  // namespace downweb
