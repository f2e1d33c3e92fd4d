#include "platform/platform.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool Read(Handle h, void* buffer, std::uint32_t size, std::uint32_t* done) {
  *done = 0;
  ssize_t n;
  do {
    n = ::read(static_cast<int>(h), buffer, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  *done = static_cast<std::uint32_t>(n);
  return true;
}

bool Write(Handle h, const void* buffer, std::uint32_t size, std::uint32_t* done) {
  *done = 0;
  ssize_t n;
  do {
    n = ::write(static_cast<int>(h), buffer, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  *done = static_cast<std::uint32_t>(n);
  return true;
}

bool Seek(Handle h, std::uint64_t offset) {
  return ::lseek(static_cast<int>(h), static_cast<off_t>(offset), SEEK_SET) >= 0;
}

bool GetSize(Handle h, std::uint64_t* size) {
  struct stat st {};
  if (::fstat(static_cast<int>(h), &st) != 0) return false;
  if (S_ISBLK(st.st_mode)) {
    const off_t end = ::lseek(static_cast<int>(h), 0, SEEK_END);
    if (end < 0) return false;
    *size = static_cast<std::uint64_t>(end);
    return true;
  }
  *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

void Close(Handle h) {
  if (IsValid(h)) ::close(static_cast<int>(h));
}

Handle OpenHostFile(const std::string& utf8Path, FileAccess access) {
  int flags = O_CLOEXEC;
  switch (access) {
    case FileAccess::ReadExisting: flags |= O_RDONLY; break;
    case FileAccess::ReadWriteExisting: flags |= O_RDWR; break;
    case FileAccess::CreateAlways: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
  }
  const int fd = ::open(utf8Path.c_str(), flags, 0644);
  return fd < 0 ? kInvalidHandle : static_cast<Handle>(fd);
}

bool DeleteHostFile(const std::string& utf8Path) { return ::unlink(utf8Path.c_str()) == 0; }

bool SetFileLength(Handle h, std::uint64_t size) {
  return ::ftruncate(static_cast<int>(h), static_cast<off_t>(size)) == 0;
}

}  // namespace platform
