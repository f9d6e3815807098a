/*
 * Asks statx for a file's mount id, device and mount-root flag, then compares two such answers, by
 * id if both have one.
 */
#include "capture/mount_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace downweb {

MountIdentity mountIdentityOf(int folder, const char* name) {
  struct statx status {};
  // Without AT_EMPTY_PATH, statx fails with ENOENT on an empty name instead of describing the
  // descriptor itself.
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(folder, name, flags, STATX_BASIC_STATS | STATX_MNT_ID, &status) != 0) return {};
  MountIdentity identity;
  identity.known = true;
  // A kernel that doesn't know the field leaves its bit out of stx_mask, and mountId then means
  // nothing.
  identity.hasMountId = (status.stx_mask & STATX_MNT_ID) != 0;
  identity.mountId = status.stx_mnt_id;
  identity.device = makedev(status.stx_dev_major, status.stx_dev_minor);
  identity.mountRoot = (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                       (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return identity;
}

bool isOtherMount(const MountIdentity& folder, const MountIdentity& entry) {
  if (!folder.known || !entry.known) return false;
  if (folder.hasMountId && entry.hasMountId) return folder.mountId != entry.mountId;
  // Older systems: a mount root, or another device at least.
  return entry.mountRoot || folder.device != entry.device;
}

}  // namespace downweb
