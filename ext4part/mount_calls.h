// The kit's device, mount and journal entry points as Mount and Unmount use
// them.  They are reached through this table so that tests can see the
// exact calls and make any of them fail.
#pragma once

#include "ext4kit/ext4.h"

namespace ext4part {

struct MountCalls {
  int (*device_unregister_all)();
  int (*device_register)(ext4_blockdev* bdev, const char* dev_name);
  int (*mount)(const char* dev_name, const char* mount_point, bool read_only);
  int (*recover)(const char* mount_point);
  int (*journal_start)(const char* mount_point);
  int (*journal_stop)(const char* mount_point);
  int (*umount)(const char* mount_point);
  int (*cache_write_back)(const char* path, bool on);
  const char* (*last_refusal)();  // what the last ENOTSUP was about (may be null)
  const char* (*last_replay_damage)();  // what the last recover found damaged ("" or null: nothing)
  int (*stats)(const char* mount_point, ext4_mount_stats* stats);
};

// The kit's own functions.
MountCalls KitMountCalls();

// What Mount, Unmount and the stale-mount release call (the kit's functions
// unless a test replaced them).  Shared by every thread and only read on their
// way: a test replaces it before it starts any thread that mounts.
extern MountCalls g_MountCalls;

}  // namespace ext4part
