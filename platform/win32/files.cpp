// Handle I/O and host files.  Host paths arrive as UTF-8 and are opened with
// the wide-character calls, so any name the file system can hold works.
#include <cstring>
#include <windows.h>
#include <winioctl.h>

#include "platform/platform.h"
#include "platform/win32/handle.h"
#include "platform/win32/owner_only.h"
#include "platform/win32/text.h"
#include "platform/win32/unbuffered.h"

namespace platform {

namespace {

constexpr std::size_t kIoAlignment = 4096;
constexpr std::uint32_t kBounceLimit = 1u << 20;

bool Aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % kIoAlignment == 0; }

[[nodiscard]] bool PlainTransfer(HANDLE h, void* buffer, std::uint32_t size, std::uint32_t* done, bool write) {
  DWORD moved = 0;
  const BOOL ok = write ? WriteFile(h, buffer, size, &moved, nullptr) : ReadFile(h, buffer, size, &moved, nullptr);
  *done = moved;
  return ok != FALSE;
}

// An unbuffered handle with a caller's unaligned buffer: the transfer goes
// piece by piece through aligned memory.
[[nodiscard]] bool BouncedTransfer(HANDLE h, void* buffer, std::uint32_t size, std::uint32_t* done, bool write) {
  const std::uint32_t bounceSize = size < kBounceLimit ? size : kBounceLimit;
  void* bounce = AllocateIoBuffer(bounceSize);
  if (bounce == nullptr) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  bool ok = true;
  while (*done < size) {
    const std::uint32_t piece = size - *done < bounceSize ? size - *done : bounceSize;
    if (write) std::memcpy(bounce, bytes + *done, piece);
    std::uint32_t moved = 0;
    if (!PlainTransfer(h, bounce, piece, &moved, write)) {
      ok = *done > 0;  // what already moved is reported, as a short transfer
      break;
    }
    if (!write) std::memcpy(bytes + *done, bounce, moved);
    *done += moved;
    if (moved < piece) break;
  }
  const DWORD saved = GetLastError();
  FreeIoBuffer(bounce);
  ::SetLastError(saved);
  return ok;
}

[[nodiscard]] bool Transfer(Handle h, void* buffer, std::uint32_t size, std::uint32_t* done, bool write) {
  *done = 0;
  const HANDLE w = ToWin(h);
  if (!Aligned(buffer) && size != 0 && win32::IsUnbuffered(w)) return BouncedTransfer(w, buffer, size, done, write);
  return PlainTransfer(w, buffer, size, done, write);
}

}  // namespace

bool Read(Handle h, void* buffer, std::uint32_t size, std::uint32_t* done) {
  return Transfer(h, buffer, size, done, false);
}

bool Write(Handle h, const void* buffer, std::uint32_t size, std::uint32_t* done) {
  // Only read from when writing.
  return Transfer(h, const_cast<void*>(buffer), size, done, true);
}

bool Flush(Handle h) {
  if (::FlushFileBuffers(ToWin(h)) != FALSE) return true;
  // Devices that keep nothing to flush say so.
  return ::GetLastError() == ERROR_INVALID_FUNCTION;
}

bool Seek(Handle h, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
    ::SetLastError(ERROR_NEGATIVE_SEEK);
    return false;
  }
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(ToWin(h), to, nullptr, FILE_BEGIN) != FALSE;
}

// A drive has no file size; it answers the length query instead.
bool GetModifiedTime(Handle h, std::int64_t* seconds, std::uint32_t* nanoseconds) {
  FILETIME written{};
  if (!GetFileTime(ToWin(h), nullptr, nullptr, &written)) return false;
  // 100-nanosecond ticks since 1601-01-01 UTC.
  constexpr std::uint64_t kTicksPerSecond = 10000000;
  constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600;
  const std::uint64_t ticks = (std::uint64_t{written.dwHighDateTime} << 32) | written.dwLowDateTime;
  *seconds = static_cast<std::int64_t>(ticks / kTicksPerSecond) - kSecondsFrom1601To1970;
  *nanoseconds = static_cast<std::uint32_t>(ticks % kTicksPerSecond) * 100;
  return true;
}

bool GetSize(Handle h, std::uint64_t* size) {
  LARGE_INTEGER fileSize{};
  const bool isFile = GetFileSizeEx(ToWin(h), &fileSize) != FALSE;
  if (isFile && fileSize.QuadPart > 0) {
    *size = static_cast<std::uint64_t>(fileSize.QuadPart);
    return true;
  }
  GET_LENGTH_INFORMATION length{};
  DWORD returned = 0;
  if (DeviceIoControl(ToWin(h), IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &returned, nullptr)) {
    *size = static_cast<std::uint64_t>(length.Length.QuadPart);
    return true;
  }
  if (!isFile) return false;
  *size = 0;
  return true;
}

void Close(Handle h) {
  if (!IsValid(h)) return;
  // A drive held with HoldCard gives its volumes back (nothing when none
  // were claimed for the handle).
  ReleaseDriveVolumes(h);
  win32::ForgetUnbuffered(ToWin(h));
  CloseHandle(ToWin(h));
}

Handle OpenHostFile(const std::string& utf8Path, FileAccess access) {
  const std::wstring path = Utf8ToWide(utf8Path);
  if (path.empty()) {
    ::SetLastError(ERROR_INVALID_NAME);
    return kInvalidHandle;
  }
  switch (access) {
    case FileAccess::ReadExisting:
      return FromWin(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    case FileAccess::ReadWriteExisting:
      return FromWin(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr));
    case FileAccess::CreateAlways:
      return FromWin(
          CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr));
    case FileAccess::CreateNew: {
      // CREATE_NEW fails on any existing name, a link included.
      win32::OwnerOnlySecurity owner;
      if (!owner.Build()) return kInvalidHandle;
      return FromWin(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, owner.Attributes(),
                                 CREATE_NEW, 0, nullptr));
    }
  }
  ::SetLastError(ERROR_INVALID_PARAMETER);
  return kInvalidHandle;
}

bool DeleteHostFile(const std::string& utf8Path) {
  const std::wstring path = Utf8ToWide(utf8Path);
  return !path.empty() && DeleteFileW(path.c_str()) != FALSE;
}

// Grown sparse where the file system can; the file position stays put.
bool SetFileLength(Handle h, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(INT64_MAX)) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const HANDLE w = ToWin(h);
  LARGE_INTEGER zero{}, position{}, end{};
  if (!SetFilePointerEx(w, zero, &position, FILE_CURRENT)) return false;
  DWORD returned = 0;
  DeviceIoControl(w, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  end.QuadPart = static_cast<LONGLONG>(size);
  const bool ok = SetFilePointerEx(w, end, nullptr, FILE_BEGIN) && SetEndOfFile(w);
  const DWORD saved = GetLastError();
  SetFilePointerEx(w, position, nullptr, FILE_BEGIN);
  ::SetLastError(saved);
  return ok;
}

}  // namespace platform
