#pragma once
// Named part files (".downweb-part-...") in flight, so that a signal that
// ends the capture (SIGTERM, SIGINT, SIGHUP, or a crash's) removes them
// before it does: only whole bodies stay in the folder. Unnamed files need no note; they
// vanish with the process.

#include <string>

namespace downweb {

// Notes one part file for as long as it lives. Holds the folder's descriptor
// number and the name, not the folder: the owner keeps both alive meanwhile.
class PartFileNote {
 public:
  PartFileNote() = default;
  ~PartFileNote() { clear(); }
  PartFileNote(const PartFileNote&) = delete;
  PartFileNote& operator=(const PartFileNote&) = delete;

  // Notes `name` in `folder`, replacing what this note held. With every
  // place taken (more part files in flight than a program ever has) the
  // file goes unnoted; the next press's reset removes it then.
  void set(int folder, const std::string& name) noexcept;
  // The file was named or removed.
  void clear() noexcept;

 private:
  int slot_ = -1;
};

// Installs the handlers: each removes the noted part files, then ends the
// process by the same signal, as it would have ended without them.
void removePartFilesWhenSignalsEnd() noexcept;

}  // namespace downweb
