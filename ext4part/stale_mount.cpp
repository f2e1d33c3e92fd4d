#include "ext4part/stale_mount.h"

#include "ext4part/ext3_partition.h"
#include "ext4part/mount_calls.h"

namespace ext4part {
namespace {

// Per thread, as the kit's mount points are: the partition whose failed unmount
// may still hold this thread's "/".  Another thread's stale mount is on its own
// "/", which this thread can neither see nor release.
thread_local CExt3Partition* g_pStaleOwner = nullptr;

int DiscardWrite(ext4_blockdev*, const void*, std::uint64_t, std::uint32_t) { return EXT4_ERR_OK; }
int FailRead(ext4_blockdev*, void*, std::uint64_t, std::uint32_t) { return EXT4_ERR_IO; }

// The kit keeps the device open exactly while something is mounted on it.
bool KitHoldsDevice(const CExt3Partition* owner) { return owner->m_BlockDevIface.ph_refctr != 0; }

}  // namespace

void NoteStaleMount(CExt3Partition* owner) { g_pStaleOwner = owner; }

bool ReleaseStaleMount() {
  CExt3Partition* owner = g_pStaleOwner;
  if (owner == nullptr) return true;
  if (KitHoldsDevice(owner)) g_MountCalls.umount(kExt4MountPoint);
  if (KitHoldsDevice(owner)) {
    ext4_blockdev_iface& iface = owner->m_BlockDevIface;
    const auto read = iface.bread;
    const auto write = iface.bwrite;
    iface.bread = &FailRead;
    iface.bwrite = &DiscardWrite;
    g_MountCalls.umount(kExt4MountPoint);
    iface.bread = read;
    iface.bwrite = write;
  }
  if (KitHoldsDevice(owner)) return false;
  g_pStaleOwner = nullptr;
  return true;
}

void ForgetPartition(CExt3Partition* owner) {
  if (g_pStaleOwner != owner) return;
  static_cast<void>(ReleaseStaleMount());
  // Should the kit still hold the device, a later Mount finds its own device
  // unopened after mounting and fails instead of using this one.
  g_pStaleOwner = nullptr;
}

}  // namespace ext4part
