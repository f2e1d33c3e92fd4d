// A failed unmount may leave the kit's mount point "/" in use, still pointing
// at the partition that failed.  These calls keep track of that partition so
// that the mount point is released before anything else mounts on it, and
// before the partition's records are rewritten or destroyed.  Like the kit's
// mount points, this is kept per thread: a partition is mounted, unmounted and
// destroyed on the thread that works with it.
#pragma once

class CExt3Partition;

namespace ext4part {

// `owner`'s unmount failed: the kit may still hold "/" on its device.
void NoteStaleMount(CExt3Partition* owner);

// Releases a mount point left by a failed unmount: the unmount is tried once
// more on the owner's device, then with its writes discarded (what a failing
// device could not take is lost either way).  True when nothing is left.
[[nodiscard]] bool ReleaseStaleMount();

// `owner` is about to be destroyed or re-initialised: release a stale mount
// point that is still on its device.
void ForgetPartition(CExt3Partition* owner);

}  // namespace ext4part
