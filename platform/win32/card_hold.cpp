// Holding a card on Windows: the share mode of the open is the hold.  A
// writer shares an image file with nobody and a drive with readers of the
// system's only (as the service's own drive open does); a reader shares with
// readers.  A writer of a drive takes its volumes from the system's file
// systems as the service does, so nothing stays mounted from it; the volumes
// go back when the handle is closed.  Windows keeps no file system mounted
// from an image file that it does not also hold open, so an image file's
// share mode covers that case as well.
#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/handle.h"
#include "platform/win32/text.h"

namespace platform {

namespace {

bool IsDevicePath(const std::string& path) { return path.rfind("\\\\.\\", 0) == 0; }

}  // namespace

Handle HoldCard(const std::string& utf8Path, CardUse use, CardRefusal* refusal) {
  *refusal = CardRefusal{};
  refusal->name = utf8Path;
  const std::wstring path = Utf8ToWide(utf8Path);
  if (path.empty()) {
    refusal->reason = CardRefusal::Reason::NotOpened;
    refusal->error = ERROR_INVALID_NAME;
    ::SetLastError(ERROR_INVALID_NAME);
    return kInvalidHandle;
  }
  const bool device = IsDevicePath(utf8Path);
  const DWORD access = use == CardUse::Write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
  const DWORD share = use == CardUse::Read || device ? FILE_SHARE_READ : 0;
  const HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    refusal->reason = IsDriveInUseError(error) ? CardRefusal::Reason::InUse : CardRefusal::Reason::NotOpened;
    refusal->error = error;
    ::SetLastError(error);
    return kInvalidHandle;
  }
  if (device && use == CardUse::Write) {
    std::string mountPoint;
    if (!ClaimDriveVolumes(FromWin(h), &mountPoint)) {
      const DWORD error = GetLastError();
      CloseHandle(h);
      refusal->reason = CardRefusal::Reason::Mounted;
      refusal->mountPoint = mountPoint;
      refusal->error = error;
      ::SetLastError(error);
      return kInvalidHandle;
    }
  }
  return FromWin(h);
}

}  // namespace platform
