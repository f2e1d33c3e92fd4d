// Physical drives on Linux: the drive table names them (drive_table.h).
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/drive_mounts.h"
#include "platform/posix/drive_table.h"

namespace platform {

Handle OpenDriveForQuery(int drive) {
  const auto path = posix::DrivePath(drive);
  if (!path) {
    errno = ENODEV;
    return kInvalidHandle;
  }
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  return fd < 0 ? kInvalidHandle : static_cast<Handle>(fd);
}

Handle OpenDriveForIo(int drive) {
  const auto path = posix::DrivePath(drive);
  if (!path) {
    errno = ENODEV;
    return kInvalidHandle;
  }
  const int fd = posix::OpenRemovableForIo(*path);
  return fd < 0 ? kInvalidHandle : static_cast<Handle>(fd);
}

bool IsDriveInUseError(std::uint32_t code) { return code == EBUSY; }

bool IsFixedDiskError(std::uint32_t code) { return code == EMEDIUMTYPE; }

std::string MountedFileSystemOf(Handle drive) {
  const std::vector<std::string> mounts = posix::MountPointsOfDrive(static_cast<int>(drive));
  return mounts.empty() ? std::string() : mounts.front();
}

// Linux never takes a file system away from its users on our behalf: a
// mounted one keeps the drive from being written.
bool ClaimDriveVolumes(Handle drive, std::string* mountPoint) {
  *mountPoint = MountedFileSystemOf(drive);
  if (mountPoint->empty()) return true;
  errno = EBUSY;
  return false;
}

void ReleaseDriveVolumes(Handle) {}

bool QueryRemovableMedia(Handle drive) { return posix::IsRemovableMedium(static_cast<int>(drive)); }

bool QueryWholeDrivePartition(Handle drive, WholeDrivePartition* info) {
  std::uint64_t size = 0;
  if (!GetSize(drive, &size)) return false;
  *info = WholeDrivePartition{0, size, 0};
  return true;
}

bool ConfigureDrives(const std::vector<std::string>& commandLineEntries, std::string* error) {
  if (!commandLineEntries.empty()) {
    std::string joined;
    for (const std::string& entry : commandLineEntries) {
      // The table is one comma-separated variable, so a comma cannot be part
      // of a path given here.
      if (entry.find(',') != std::string::npos) {
        *error = "drive entry \"" + entry + "\": a path given with --drive cannot contain a comma";
        return false;
      }
      if (!joined.empty()) joined += ',';
      joined += entry;
    }
    ::setenv(posix::kDriveTableVariable, joined.c_str(), 1);
  }
  const char* text = std::getenv(posix::kDriveTableVariable);
  if (text == nullptr) return true;  // discovery
  std::vector<posix::DriveEntry> entries;
  if (!posix::ParseDriveTable(text, &entries, error)) return false;
  for (const posix::DriveEntry& e : entries) {
    struct stat st {};
    if (::stat(e.path.c_str(), &st) != 0) {
      *error = "drive entry \"" + std::to_string(e.number) + "=" + e.path + "\": " + e.path + " does not exist";
      return false;
    }
  }
  return true;
}

std::string DriveDevicePath(int drive) { return posix::DrivePath(drive).value_or(""); }

std::string DescribeDrives() {
  // Discovery numbers every whole disk, the system's own too, which is never
  // opened: shown, it would look like the card to prepare.  A fixed disk
  // named in the table is shown with what becomes of it.
  const bool discovered = std::getenv(posix::kDriveTableVariable) == nullptr;
  std::string text;
  for (const posix::DriveEntry& e : posix::CurrentDriveTable()) {
    const bool fixed = posix::IsFixedDisk(e.path);
    if (fixed && discovered) continue;
    text += (text.empty() ? "" : ", ") + std::to_string(e.number) + "=" + e.path;
    if (fixed) text += " (a fixed disk, not a removable card: refused)";
  }
  if (!text.empty()) return text;
  return discovered ? "no removable drive found" : "none";
}

namespace {
class NoVolumes final : public VolumeSource {
 public:
  std::vector<char> LogicalDriveLetters() override { return {}; }
  bool FirstExtent(char, std::uint32_t*, std::uint64_t*) override { return false; }
  void ReadLabel(char, char*) override {}
};
}  // namespace

VolumeSource& SystemVolumes() {
  static NoVolumes volumes;
  return volumes;
}

}  // namespace platform
