// Mounted partitions of a block device, so that "clean" can take them away.
#pragma once

#include <string>
#include <vector>

namespace diskpart {

// Mount points (most recently mounted first) of file systems mounted from
// the block device `devicePath`: from it or one of its partitions, or from
// a loop device over it.  Empty for image files.
std::vector<std::string> MountsOf(const std::string& devicePath);

// Unmounts every mount of the device; false when one stays mounted
// (`error` names it).
[[nodiscard]] bool UnmountAll(const std::string& devicePath, std::string* error);

}  // namespace diskpart
