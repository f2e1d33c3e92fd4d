// Holding a card on Linux.  Every holder locks the card with flock (shared
// for readers, exclusive for writers): an image file itself, a block device
// on its device node.  A writer opens a block device with O_EXCL besides, so
// that programs which know nothing of the lock (the kernel's mounts, mkfs)
// keep out too.  A loop device and its backing file are one card: whoever
// holds the loop device locks the backing file as well, and a writer of an
// image file finds the loop devices over it that are open exclusively.
#pragma once

#include <string>
#include <sys/types.h>

#include "platform/platform.h"

namespace platform::posix {

// Opens the card at `path` and holds it under all its names, without the
// mount check.  A writer's block device is opened unbuffered and
// synchronous with `unbufferedDevice` (the service's card reader).  -1 with
// *refusal filled in (errno as well) when the card cannot be had.
[[nodiscard]] int HoldCardFile(const std::string& path, CardUse use, bool unbufferedDevice, CardRefusal* refusal);

// Lets go of the other names of the card held beside `fd` (Close does this).
void ReleaseOtherNames(int fd);

// "pid N (NAME)" of a process that holds a flock on the file `device` and
// `inode` name, as the lock table `locksPath` lists it; empty when none does.
std::string FlockHolder(dev_t device, ino_t inode, const std::string& locksPath = "/proc/locks");

}  // namespace platform::posix
