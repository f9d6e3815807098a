#pragma once
// The output folder "web" in the current working folder, and the handle
// through which a capture reaches it.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "capture/capture_lock.h"
#include "capture/unique_fd.h"

namespace downweb {

inline const std::filesystem::path outputFolderPath{"web"};

// One output folder, held open. Every file of a capture is created, named and
// removed relative to this handle, never by path: whatever happens to the path
// later (moved away, replaced by a link), files land in this folder or nowhere.
class OutputFolder {
 public:
  OutputFolder(UniqueFd fd, std::string name, CaptureLock lock = {})
      : fd_(std::move(fd)),
        name_(std::move(name)),
        lock_(std::move(lock)),
        gate_(std::make_unique<NamingGate>()) {}

  int fd() const { return fd_.get(); }
  // The descriptor its lock is held by (-1 for none), which must stay open.
  int lockFd() const { return lock_.fd(); }
  // The path it was opened by, for diagnostics.
  const std::string& name() const { return name_; }

  // The capture has ended: another process may empty the folder now.
  void endCapture() { lock_.release(); }

  // A mutex and a condition, not a timed mutex: ThreadSanitizer can't see a
  // timed mutex's lock through the call libstdc++ makes for it.
  struct NamingGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool naming = false;
    bool sealed = false;
  };

  // Held while a name is given to a file in the folder.
  class NamingTurn {
   public:
    explicit NamingTurn(NamingGate& gate) : gate_(&gate) {}
    ~NamingTurn();
    NamingTurn(const NamingTurn&) = delete;
    NamingTurn& operator=(const NamingTurn&) = delete;

   private:
    NamingGate* gate_;
  };

  // The turn to name a file; throws Cancelled once the folder is sealed.
  NamingTurn namingTurn() const;

  // Lets no file be named in the folder any more, and waits, until
  // `deadline` at most, for a naming under way; false if one still is then.
  bool seal(std::chrono::steady_clock::time_point deadline) const;

 private:
  UniqueFd fd_;
  std::string name_;
  CaptureLock lock_;
  std::unique_ptr<NamingGate> gate_;
};

// Leaves `folder` existing and empty and returns it open. A real folder is
// removed with its content and created anew; its content is walked through
// handles, so a link inside is removed, never followed, and never beyond its
// own file system: a mount point inside stays with what it holds, and so
// does the folder, which is then returned emptied of everything else. A
// file or a symbolic link named `folder` is never removed or followed: that
// throws Failure, as does any refusal of the system. So does a folder that
// another process captures into (its CaptureLock): it is left alone. The
// folder returned holds the lock.
OutputFolder resetOutputFolder(const std::filesystem::path& folder);

class ResetSteps;
// The same, every call into the file system one of `steps`, which a watcher
// on another thread can give up (watched_reset.h).
OutputFolder resetOutputFolder(const std::filesystem::path& folder, ResetSteps& steps);

}  // namespace downweb
