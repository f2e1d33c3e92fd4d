// The volumes that hold drive letters, and where each one starts on which
// physical drive.
#include <cstdio>
#include <cstring>
#include <windows.h>
#include <winioctl.h>

#include "platform/platform.h"

namespace platform {

namespace {

constexpr DWORD kRootListChars = 128;

class Win32Volumes final : public VolumeSource {
 public:
  std::vector<char> LogicalDriveLetters() override {
    char roots[kRootListChars] = {};
    const DWORD n = GetLogicalDriveStringsA(kRootListChars, roots);
    std::vector<char> letters;
    if (n == 0 || n >= kRootListChars) return letters;  // none, or a list that did not fit
    for (const char* root = roots; *root != '\0' && root < roots + n; root += std::strlen(root) + 1) {
      letters.push_back(root[0]);
    }
    return letters;
  }

  bool FirstExtent(char letter, std::uint32_t* disk, std::uint64_t* offset) override {
    char path[8];
    std::snprintf(path, sizeof path, "\\\\.\\%c:", letter);
    const HANDLE volume = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_READONLY, nullptr);
    if (volume == INVALID_HANDLE_VALUE) return false;
    // Room for one extent: a volume that spans more makes the query fail.
    VOLUME_DISK_EXTENTS extents{};
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &extents, sizeof extents,
                                    &returned, nullptr);
    CloseHandle(volume);
    if (!ok || extents.NumberOfDiskExtents < 1) return false;
    *disk = extents.Extents[0].DiskNumber;
    *offset = static_cast<std::uint64_t>(extents.Extents[0].StartingOffset.QuadPart);
    return true;
  }

  void ReadLabel(char letter, char label[32]) override {
    // The root path needs its backslash: without it the query is refused.
    char root[4] = {letter, ':', '\\', '\0'};
    char name[32] = {};
    DWORD flags = 0;
    if (!GetVolumeInformationA(root, name, sizeof name, nullptr, nullptr, &flags, nullptr, 0)) return;
    std::memcpy(label, name, sizeof name);
  }
};

}  // namespace

VolumeSource& SystemVolumes() {
  static Win32Volumes volumes;
  return volumes;
}

}  // namespace platform
