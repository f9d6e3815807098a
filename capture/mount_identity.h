#pragma once
// Which mount a file lies on, to keep a reset on the file system of the
// folder it empties. A bind mount of a folder of the same file system has
// the same device number, so the mount's own id decides where the system
// gives one.

#include <cstdint>

namespace downweb {

struct MountIdentity {
  bool known = false;  // false: the system told nothing; nothing is taken for a mount
  bool hasMountId = false;
  std::uint64_t mountId = 0;
  std::uint64_t device = 0;
  bool mountRoot = false;  // the root of a mount, where the system says so
};

// Of `name` in `folder` itself, never what a link there points to, nor
// anything an automounter would mount; of `folder` itself for "".
MountIdentity mountIdentityOf(int folder, const char* name);

// Whether `entry` is the root of a mount other than the one `folder` is on:
// a mount point inside the folder.
bool isOtherMount(const MountIdentity& folder, const MountIdentity& entry);

}  // namespace downweb
