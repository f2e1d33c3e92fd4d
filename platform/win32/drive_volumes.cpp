// The volumes on a physical drive opened for I/O: locked and dismounted for
// as long as the service writes the drive, so that no file system of the
// system's keeps (and writes back) a view of the card of its own.
#include <map>
#include <string>
#include <vector>
#include <windows.h>
#include <winioctl.h>

#include "platform/platform.h"
#include "platform/win32/handle.h"
#include "platform/win32/text.h"

namespace platform {

namespace {

// Locked volume handles by the drive handle they were taken for.  The service
// works on one thread.
std::map<HANDLE, std::vector<HANDLE>>& Claims() {
  static std::map<HANDLE, std::vector<HANDLE>> claims;
  return claims;
}

bool DiskNumberOf(HANDLE drive, DWORD* number) {
  STORAGE_DEVICE_NUMBER device{};
  DWORD returned = 0;
  if (!DeviceIoControl(drive, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &device, sizeof device, &returned,
                       nullptr)) {
    return false;
  }
  *number = device.DeviceNumber;
  return true;
}

// True when any extent of the open volume lies on disk `disk`.
bool LiesOnDisk(HANDLE volume, DWORD disk) {
  // Room for a volume spread over a few disks.
  union {
    VOLUME_DISK_EXTENTS extents;
    char bytes[sizeof(VOLUME_DISK_EXTENTS) + 7 * sizeof(DISK_EXTENT)];
  } buffer{};
  DWORD returned = 0;
  if (!DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &buffer, sizeof buffer, &returned,
                       nullptr)) {
    return false;
  }
  for (DWORD i = 0; i < buffer.extents.NumberOfDiskExtents && i < 8; ++i) {
    if (buffer.extents.Extents[i].DiskNumber == disk) return true;
  }
  return false;
}

// "E:\" when the volume has a letter or a folder, else its GUID name.
std::string VolumeDisplayName(const std::wstring& guidName) {
  wchar_t names[MAX_PATH + 1] = {};
  DWORD length = 0;
  if (GetVolumePathNamesForVolumeNameW(guidName.c_str(), names, MAX_PATH, &length) && names[0] != L'\0') {
    return WideToUtf8(names);
  }
  return WideToUtf8(guidName);
}

void Unlock(std::vector<HANDLE>& volumes) {
  for (const HANDLE v : volumes) {
    DWORD returned = 0;
    DeviceIoControl(v, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
    CloseHandle(v);
  }
  volumes.clear();
}

}  // namespace

bool IsDriveInUseError(std::uint32_t code) { return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION; }

bool IsFixedDiskError(std::uint32_t) { return false; }

std::string MountedFileSystemOf(Handle) { return {}; }

bool ClaimDriveVolumes(Handle drive, std::string* mountPoint) {
  mountPoint->clear();
  DWORD disk = 0;
  if (!DiskNumberOf(ToWin(drive), &disk)) {
    // Which volumes lie on the drive cannot be told: none is taken for free.
    *mountPoint = "the drive's volumes (the system does not name its disk number)";
    return false;
  }
  std::vector<HANDLE> locked;
  wchar_t name[MAX_PATH + 1] = {};
  const HANDLE search = FindFirstVolumeW(name, MAX_PATH);
  if (search == INVALID_HANDLE_VALUE) {
    Claims()[ToWin(drive)] = {};
    return true;  // no volume at all
  }
  bool ok = true;
  do {
    std::wstring guidName = name;
    // The volume is opened without the final backslash (with it, its root
    // folder would be).
    std::wstring device = guidName;
    if (!device.empty() && device.back() == L'\\') device.pop_back();
    const HANDLE volume = CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (volume == INVALID_HANDLE_VALUE) continue;
    if (!LiesOnDisk(volume, disk)) {
      CloseHandle(volume);
      continue;
    }
    DWORD returned = 0;
    if (!DeviceIoControl(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr) ||
        !DeviceIoControl(volume, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr)) {
      const DWORD error = GetLastError();
      CloseHandle(volume);
      *mountPoint = VolumeDisplayName(guidName);
      ::SetLastError(error);
      ok = false;
      break;
    }
    locked.push_back(volume);
  } while (FindNextVolumeW(search, name, MAX_PATH));
  FindVolumeClose(search);
  if (!ok) {
    const DWORD error = GetLastError();
    Unlock(locked);
    ::SetLastError(error);
    return false;
  }
  Claims()[ToWin(drive)] = std::move(locked);
  return true;
}

void ReleaseDriveVolumes(Handle drive) {
  const auto it = Claims().find(ToWin(drive));
  if (it == Claims().end()) return;
  Unlock(it->second);
  Claims().erase(it);
}

}  // namespace platform
