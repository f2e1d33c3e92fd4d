// Host files named by a client: kept only when they are files on a disk
// (GetFileType), never through a reparse point where the rule says so.
#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/handle.h"
#include "platform/win32/text.h"

namespace platform {

namespace {

HostFileKind KindOfAttributes(DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return HostFileKind::SymbolicLink;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return HostFileKind::Directory;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return HostFileKind::CharDevice;
  return HostFileKind::Regular;
}

// The kind of an open handle: a pipe or a character device (NUL, CON, COM1)
// is told by GetFileType, a folder or reparse point by its attributes.
HostFileKind KindOfHandle(HANDLE h, BY_HANDLE_FILE_INFORMATION* info) {
  switch (GetFileType(h)) {
    case FILE_TYPE_CHAR: return HostFileKind::CharDevice;
    case FILE_TYPE_PIPE: return HostFileKind::Fifo;
    case FILE_TYPE_DISK: break;
    default: return HostFileKind::Other;
  }
  if (!GetFileInformationByHandle(h, info)) return HostFileKind::Other;
  return KindOfAttributes(info->dwFileAttributes);
}

FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return FileIdentity{info.dwVolumeSerialNumber,
                      (std::uint64_t{info.nFileIndexHigh} << 32) | std::uint64_t{info.nFileIndexLow}};
}

bool Allowed(HostFileKind kind, HostFileRule rule) {
  if (kind == HostFileKind::Regular) return true;
  return kind == HostFileKind::CharDevice && rule == HostFileRule::RegularOrCharDevice;
}

Handle Refuse(HANDLE h, DWORD error) {
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  ::SetLastError(error);
  return kInvalidHandle;
}

}  // namespace

HostFileKind ExamineHostPath(const std::string& utf8Path, FileIdentity* identity) {
  const std::wstring path = Utf8ToWide(utf8Path);
  if (path.empty()) {
    ::SetLastError(ERROR_INVALID_NAME);
    return HostFileKind::NotOpened;
  }
  const HANDLE h =
      CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return HostFileKind::NotOpened;
  BY_HANDLE_FILE_INFORMATION info{};
  const HostFileKind kind = KindOfHandle(h, &info);
  if (identity != nullptr && GetFileType(h) == FILE_TYPE_DISK) *identity = IdentityOf(info);
  CloseHandle(h);
  return kind;
}

Handle OpenClientFile(const std::string& utf8Path, FileAccess access, HostFileRule rule, HostFileKind* kind,
                      FileIdentity* identity) {
  *kind = HostFileKind::NotOpened;
  const std::wstring path = Utf8ToWide(utf8Path);
  if (path.empty()) return Refuse(INVALID_HANDLE_VALUE, ERROR_INVALID_NAME);
  DWORD desired = GENERIC_READ | GENERIC_WRITE;
  DWORD disposition = OPEN_EXISTING;
  DWORD share = FILE_SHARE_READ;
  switch (access) {
    case FileAccess::ReadExisting: desired = GENERIC_READ; break;
    case FileAccess::ReadWriteExisting: share = FILE_SHARE_READ | FILE_SHARE_WRITE; break;
    // Truncated below, once the kind is known.
    case FileAccess::CreateAlways: disposition = OPEN_ALWAYS; break;
    case FileAccess::CreateNew: disposition = CREATE_NEW; break;
  }
  const DWORD flags = rule == HostFileRule::RegularNotALink ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
  const HANDLE h = CreateFileW(path.c_str(), desired, share, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // A folder cannot be opened as a file: say so rather than "cannot open".
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      *kind = HostFileKind::Directory;
    }
    ::SetLastError(error);
    return kInvalidHandle;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  *kind = KindOfHandle(h, &info);
  if (!Allowed(*kind, rule)) return Refuse(h, ERROR_ACCESS_DENIED);
  if (access == FileAccess::CreateAlways && *kind == HostFileKind::Regular &&
      (info.nFileSizeHigh != 0 || info.nFileSizeLow != 0) && !SetEndOfFile(h)) {
    return Refuse(h, GetLastError());
  }
  if (identity != nullptr && *kind == HostFileKind::Regular) *identity = IdentityOf(info);
  return FromWin(h);
}

bool DeleteHostFileIfSame(const std::string& utf8Path, const FileIdentity& identity) {
  const std::wstring path = Utf8ToWide(utf8Path);
  if (path.empty()) return false;
  // Compared and deleted through one handle: nothing can take the name's
  // place in between.
  const HANDLE h =
      CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  bool deleted = false;
  if (KindOfHandle(h, &info) == HostFileKind::Regular && IdentityOf(info) == identity) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    deleted = SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != FALSE;
  }
  CloseHandle(h);
  return deleted;
}

// Making a link asks for a privilege most users lack, and what reads the
// copies on such a host expects files: the link's target goes into one.
LinkResult MakeSymbolicLink(const std::string&, const std::string&, HostFileKind* found) {
  *found = HostFileKind::NotOpened;
  return LinkResult::Unsupported;
}

}  // namespace platform
