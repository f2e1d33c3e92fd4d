#include "platform/posix/drive_mounts.h"

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "platform/posix/sysfs.h"

namespace platform::posix {

namespace {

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

std::vector<std::string> MountPointsOf(const struct stat& st, const std::string& sysRoot,
                                       const std::string& mountInfo) {
  std::set<std::string> disks;
  if (S_ISBLK(st.st_mode)) {
    const std::string disk = DiskSysPath(sysRoot, MajorMinor(st.st_rdev));
    if (!disk.empty()) disks.insert(disk);
    // A loop device over the device (mount -o offset= makes one) may be mounted.
    disks.merge(LoopDisksBackedBy(sysRoot, st));
    // A loop device's file may be mounted through another loop device too.
    const std::string backing = disk.empty() ? std::string() : ReadFirstLine(disk + "/loop/backing_file");
    struct stat file {};
    if (!disk.empty() && !backing.empty() && ::stat(backing.c_str(), &file) == 0 && S_ISREG(file.st_mode)) {
      disks.merge(LoopDisksBackedBy(sysRoot, file));
    }
  } else if (S_ISREG(st.st_mode)) {
    disks = LoopDisksBackedBy(sysRoot, st);
  }
  std::vector<std::string> mounts;
  if (disks.empty()) return mounts;
  std::ifstream in(mountInfo);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, majorMinor, root, mountPoint;
    if (!(fields >> id >> parent >> majorMinor >> root >> mountPoint)) continue;
    if (disks.count(DiskSysPath(sysRoot, majorMinor)) != 0) mounts.push_back(Unescape(mountPoint));
  }
  return mounts;
}

}  // namespace

std::set<std::string> LoopDisksBackedBy(const std::string& sysRoot, const struct stat& target) {
  std::set<std::string> disks;
  DIR* dir = ::opendir((sysRoot + "/block").c_str());
  if (dir == nullptr) return disks;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.compare(0, 4, "loop") != 0) continue;
    const std::string disk = RealPath(sysRoot + "/block/" + name);
    const std::string backing = ReadFirstLine(disk + "/loop/backing_file");
    struct stat st {};
    if (disk.empty() || backing.empty() || ::stat(backing.c_str(), &st) != 0) continue;
    const bool sameFile =
        S_ISREG(st.st_mode) && S_ISREG(target.st_mode) && st.st_dev == target.st_dev && st.st_ino == target.st_ino;
    const bool sameDevice = S_ISBLK(st.st_mode) && S_ISBLK(target.st_mode) && st.st_rdev == target.st_rdev;
    if (sameFile || sameDevice) disks.insert(disk);
  }
  ::closedir(dir);
  return disks;
}

std::vector<std::string> MountPointsOfDrive(int fd, const std::string& sysRoot, const std::string& mountInfo) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  return MountPointsOf(st, sysRoot, mountInfo);
}

std::vector<std::string> MountPointsOfPath(const std::string& path, const std::string& sysRoot,
                                           const std::string& mountInfo) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return MountPointsOf(st, sysRoot, mountInfo);
}

}  // namespace platform::posix
