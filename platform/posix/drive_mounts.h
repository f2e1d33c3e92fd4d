// File systems the kernel has mounted from a drive of the table: from the
// block device itself or any of its partitions, and for an image file from
// a loop device backed by that file (or any of that loop device's
// partitions); for a block device, also from a loop device over it, and
// for a loop device from another loop device over the same file.  Such a
// drive is not formatted or written.
#pragma once

#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace platform::posix {

// The disks (sysfs folders) of the loop devices whose backing file is `target`:
// the same regular file (device and inode; a file named again by another path, or
// deleted and replaced, is told apart by that), or the same block device.
std::set<std::string> LoopDisksBackedBy(const std::string& sysRoot, const struct stat& target);

// The mount points (as /proc/self/mountinfo names them, unescaped) of file
// systems mounted from the drive open as `fd`; empty when there are none or
// `fd` is neither a block device nor a regular file.
std::vector<std::string> MountPointsOfDrive(int fd, const std::string& sysRoot = "/sys",
                                            const std::string& mountInfo = "/proc/self/mountinfo");
// The same for the drive at `path`.
std::vector<std::string> MountPointsOfPath(const std::string& path, const std::string& sysRoot = "/sys",
                                           const std::string& mountInfo = "/proc/self/mountinfo");

}  // namespace platform::posix
