// Small readings of the file system that the drive table and the mount
// check both make: where a device lives in sysfs, and the first line of a
// sysfs file.
#pragma once

#include <string>
#include <sys/types.h>

namespace platform::posix {

// The path with every link and ".." resolved; empty when it does not exist.
std::string RealPath(const std::string& path);
bool PathExists(const std::string& path);
// The file's first line without its newline; empty when it cannot be read.
std::string ReadFirstLine(const std::string& path);

// "MAJOR:MINOR", as sysfs and mountinfo name a device number.
std::string MajorMinor(dev_t device);
// The sysfs folder of the disk that device number "MAJOR:MINOR" belongs to
// (a partition counts as its disk); empty when sysfs does not know it.
std::string DiskSysPath(const std::string& sysRoot, const std::string& majorMinor);

}  // namespace platform::posix
