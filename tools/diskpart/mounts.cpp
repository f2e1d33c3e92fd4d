#include "tools/diskpart/mounts.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace diskpart {

namespace {

std::string RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string result(resolved);
  std::free(resolved);
  return result;
}

// The sysfs folder of the disk a device number belongs to (a partition
// counts as its disk).
std::string DiskSysPath(const std::string& majorMinor) {
  std::string dev = RealPath("/sys/dev/block/" + majorMinor);
  if (dev.empty()) return {};
  struct stat st {};
  if (::stat((dev + "/partition").c_str(), &st) == 0) dev = dev.substr(0, dev.rfind('/'));
  return dev;
}

// Mount points in mountinfo escape blanks and the like as \ooo.
std::string Unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto octal = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '7'; };
    if (s[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> MountsOf(const std::string& devicePath) {
  struct stat st {};
  if (::stat(devicePath.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
  const std::string disk = DiskSysPath(std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)));
  if (disk.empty()) return {};
  std::vector<std::string> mounts;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, majorMinor, root, mountPoint;
    if (!(fields >> id >> parent >> majorMinor >> root >> mountPoint)) continue;
    if (DiskSysPath(majorMinor) == disk) mounts.insert(mounts.begin(), Unescape(mountPoint));
  }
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
