// Mounted partitions of a block device, so that "clean" can take them away.
#pragma once

#include <string>
#include <vector>

namespace diskpart {

// Mount points (most recently mounted first) whose device is the block
// device `devicePath` or one of its partitions.  Empty for image files.
std::vector<std::string> MountsOf(const std::string& devicePath);

// Unmounts every mount of the device; false when one stays mounted
// (`error` names it).
[[nodiscard]] bool UnmountAll(const std::string& devicePath, std::string* error);

}  // namespace diskpart
