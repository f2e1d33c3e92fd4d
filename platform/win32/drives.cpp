// Physical drives: "\\.\PhysicalDrive%d", queried read-only or opened for raw
// sector I/O that goes straight to the card.
#include <cstdio>
#include <windows.h>
#include <winioctl.h>

#include "platform/platform.h"
#include "platform/win32/handle.h"
#include "platform/win32/unbuffered.h"

namespace platform {

namespace {

std::string DrivePath(int drive) {
  char path[32];
  std::snprintf(path, sizeof path, "\\\\.\\PhysicalDrive%d", drive);
  return path;
}

}  // namespace

Handle OpenDriveForQuery(int drive) {
  if (drive < 0) {
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    return kInvalidHandle;
  }
  return FromWin(CreateFileA(DrivePath(drive).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_READONLY, nullptr));
}

Handle OpenDriveForIo(int drive) {
  if (drive < 0) {
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    return kInvalidHandle;
  }
  // Others may still read the drive (the system's queries, our own), but
  // nobody else may write it while we hold it: a second writer's open fails
  // with a sharing violation.
  const HANDLE h = CreateFileA(DrivePath(drive).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING, nullptr);
  if (h != INVALID_HANDLE_VALUE) win32::RememberUnbuffered(h);
  return FromWin(h);
}

// Windows names its drives itself; a drive table is a Linux notion.
bool ConfigureDrives(const std::vector<std::string>& commandLineEntries, std::string* error) {
  if (commandLineEntries.empty()) return true;
  *error = "drive entry \"" + commandLineEntries.front() +
           "\": drives cannot be named on Windows; the system's physical drives are used";
  return false;
}

std::string DescribeDrives() { return "the system's physical drives"; }

std::string DriveDevicePath(int drive) { return drive < 0 ? std::string() : DrivePath(drive); }

bool QueryRemovableMedia(Handle drive) {
  DISK_GEOMETRY geometry{};
  DWORD returned = 0;
  if (!DeviceIoControl(ToWin(drive), IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof geometry, &returned,
                       nullptr)) {
    return false;
  }
  return geometry.MediaType == RemovableMedia;
}

bool QueryWholeDrivePartition(Handle drive, WholeDrivePartition* info) {
  PARTITION_INFORMATION partition{};
  DWORD returned = 0;
  if (!DeviceIoControl(ToWin(drive), IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, &partition, sizeof partition, &returned,
                       nullptr)) {
    return false;
  }
  info->startingOffset = static_cast<std::uint64_t>(partition.StartingOffset.QuadPart);
  info->length = static_cast<std::uint64_t>(partition.PartitionLength.QuadPart);
  info->type = partition.PartitionType;
  return true;
}

}  // namespace platform
