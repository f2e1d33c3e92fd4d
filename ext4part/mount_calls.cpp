#include "ext4part/mount_calls.h"

namespace ext4part {

MountCalls KitMountCalls() {
  return MountCalls{
      &ext4_device_unregister_all, &ext4_device_register, &ext4_mount,  &ext4_recover,
      &ext4_journal_start,         &ext4_journal_stop,    &ext4_umount, &ext4_cache_write_back,
      &ext4_last_refusal,          &ext4_last_replay_damage, &ext4_mount_point_stats,
  };
}

MountCalls g_MountCalls = KitMountCalls();

}  // namespace ext4part
