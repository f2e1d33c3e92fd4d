#include "platform/posix/drive_table.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/posix/card_hold.h"
#include "platform/posix/sysfs.h"

namespace platform::posix {

namespace {

[[nodiscard]] bool ParseNumber(std::string_view text, int* value) {
  if (text.empty() || text.size() > 3) return false;
  int v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}

bool StartsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Devices that are never a card: loop, RAM disks, device-mapper, software
// RAID and optical drives.
bool IsExcludedBlockName(const std::string& name) {
  for (const std::string_view prefix : {"loop", "ram", "zram", "dm-", "md", "sr"}) {
    if (StartsWith(name, prefix)) return true;
  }
  return false;
}

}  // namespace

bool ParseDriveTable(std::string_view text, std::vector<DriveEntry>* entries, std::string* error) {
  entries->clear();
  std::set<int> seen;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = text.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    int number = -1;
    if (eq == std::string_view::npos || eq + 1 == item.size()) {
      *error = "drive entry \"" + std::string(item) + "\": expected N=PATH";
      return false;
    }
    if (!ParseNumber(item.substr(0, eq), &number) || number > kMaxDriveNumber) {
      *error = "drive entry \"" + std::string(item) + "\": the drive number must be 0 to 63";
      return false;
    }
    if (!seen.insert(number).second) {
      *error = "drive entry \"" + std::string(item) + "\": drive " + std::to_string(number) + " is given twice";
      return false;
    }
    entries->push_back(DriveEntry{number, std::string(item.substr(eq + 1))});
  }
  return true;
}

std::vector<DriveEntry> DiscoverDrives(const std::string& sysRoot) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir((sysRoot + "/block").c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name.empty() || name[0] == '.' || IsExcludedBlockName(name)) continue;
      names.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  std::vector<DriveEntry> drives;
  for (const std::string& name : names) {
    if (static_cast<int>(drives.size()) > kMaxDriveNumber) break;
    drives.push_back(DriveEntry{static_cast<int>(drives.size()), "/dev/" + name});
  }
  return drives;
}

std::vector<DriveEntry> CurrentDriveTable() {
  const char* text = std::getenv(kDriveTableVariable);
  if (text == nullptr) return DiscoverDrives();
  std::vector<DriveEntry> entries;
  std::string error;
  if (!ParseDriveTable(text, &entries, &error)) return {};
  return entries;
}

std::optional<std::string> DrivePath(int drive) {
  for (const DriveEntry& e : CurrentDriveTable()) {
    if (e.number == drive) return e.path;
  }
  return std::nullopt;
}

namespace {

bool IsRemovableFile(const struct stat& st, const std::string& sysRoot) {
  if (S_ISREG(st.st_mode)) return true;
  if (!S_ISBLK(st.st_mode)) return false;
  const std::string dev = DiskSysPath(sysRoot, MajorMinor(st.st_rdev));
  if (dev.empty()) return false;
  const std::string name = dev.substr(dev.rfind('/') + 1);
  if (StartsWith(name, "loop")) return PathExists(dev + "/loop/backing_file");
  return StartsWith(name, "mmcblk") || ReadFirstLine(dev + "/removable") == "1";
}

}  // namespace

bool IsRemovableMedium(int fd, const std::string& sysRoot) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && IsRemovableFile(st, sysRoot);
}

bool IsFixedDisk(const std::string& path, const std::string& sysRoot) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && !IsRemovableFile(st, sysRoot);
}

int OpenRemovableForIo(const std::string& path) {
  // A card is written through, unbuffered, so that every write is on the card
  // when the call returns.  An image file standing in for a card goes through
  // the page cache instead: a synchronous write per file copied costs a
  // device flush each, and the image gets the same guarantees from flushes
  // at the points that need them (journal commits, unmount, the end of a
  // format, closing the drive).
  //
  // Two services, or a service and a tool, never write one card at the same
  // time, also not under two names of it (an image file and a loop device
  // over it): the card is held for as long as it is open.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    // A fixed disk is never opened for writing, also not by mistake in the
    // table: looked at before the exclusive open, which would hold it, and
    // without opening it at all (the system may not even let us).
    if (!IsRemovableFile(st, "/sys")) {
      errno = EMEDIUMTYPE;
      return -1;
    }
  }
  CardRefusal refusal;
  const int fd = HoldCardFile(path, CardUse::Write, true, &refusal);
  if (fd < 0) return -1;
  if (!IsRemovableMedium(fd)) {  // the path was changed meanwhile
    platform::Close(fd);
    errno = EMEDIUMTYPE;
    return -1;
  }
  return fd;
}

}  // namespace platform::posix
