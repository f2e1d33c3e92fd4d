#include "tools/diskpart/mounts.h"

#include <algorithm>
#include <sys/mount.h>
#include <sys/stat.h>

#include "platform/posix/drive_mounts.h"

namespace diskpart {

std::vector<std::string> MountsOf(const std::string& devicePath) {
  struct stat st {};
  if (::stat(devicePath.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
  // Stacked mounts come off in the reverse of their mounting.
  std::vector<std::string> mounts = platform::posix::MountPointsOfPath(devicePath);
  std::reverse(mounts.begin(), mounts.end());
  return mounts;
}

bool UnmountAll(const std::string& devicePath, std::string* error) {
  for (const std::string& mountPoint : MountsOf(devicePath)) ::umount2(mountPoint.c_str(), 0);
  const std::vector<std::string> left = MountsOf(devicePath);
  if (left.empty()) return true;
  *error = left.front() + " stays mounted";
  return false;
}

}  // namespace diskpart
