#include "platform/platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/card_hold.h"

namespace platform {

namespace {

constexpr std::size_t kIoAlignment = 4096;
constexpr std::uint32_t kSectorBytes = 512;
constexpr std::uint32_t kBounceLimit = 1u << 20;

bool IsDirect(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_DIRECT) != 0;
}

// Falls back to buffered I/O (O_DSYNC stays) where the file system or the
// device does not take a transfer unbuffered.
void DropDirect(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_DIRECT);
}

ssize_t PlainTransfer(int fd, void* buffer, std::size_t size, bool write) {
  ssize_t n;
  do {
    n = write ? ::write(fd, buffer, size) : ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// One transfer on a descriptor that may be open with O_DIRECT.  Callers'
// buffers need not be aligned: unaligned ones go through an aligned bounce
// buffer, piece by piece.
ssize_t Transfer(int fd, void* buffer, std::uint32_t size, bool write) {
  // Tried as it stands first: only an unbuffered descriptor refuses (EINVAL,
  // before moving anything) a transfer it cannot take.
  const ssize_t plain = PlainTransfer(fd, buffer, size, write);
  if (plain >= 0 || errno != EINVAL || !IsDirect(fd)) return plain;
  if (size % kSectorBytes != 0 || reinterpret_cast<std::uintptr_t>(buffer) % kIoAlignment == 0) {
    DropDirect(fd);
    return PlainTransfer(fd, buffer, size, write);
  }
  const std::uint32_t bounceSize = size < kBounceLimit ? size : kBounceLimit;
  void* bounce = std::aligned_alloc(kIoAlignment, (bounceSize + kIoAlignment - 1) / kIoAlignment * kIoAlignment);
  if (bounce == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  std::uint32_t done = 0;
  ssize_t result = 0;
  while (done < size) {
    const std::uint32_t piece = size - done < bounceSize ? size - done : bounceSize;
    if (write) std::memcpy(bounce, bytes + done, piece);
    ssize_t n = PlainTransfer(fd, bounce, piece, write);
    if (n < 0 && errno == EINVAL && IsDirect(fd)) {
      DropDirect(fd);
      n = PlainTransfer(fd, bounce, piece, write);
    }
    if (n < 0) {
      result = done > 0 ? static_cast<ssize_t>(done) : -1;
      break;
    }
    if (!write) std::memcpy(bytes + done, bounce, static_cast<std::size_t>(n));
    done += static_cast<std::uint32_t>(n);
    result = static_cast<ssize_t>(done);
    if (static_cast<std::uint32_t>(n) < piece) break;
  }
  const int saved = errno;
  std::free(bounce);
  errno = saved;
  return result;
}

}  // namespace

bool Read(Handle h, void* buffer, std::uint32_t size, std::uint32_t* done) {
  *done = 0;
  const ssize_t n = Transfer(static_cast<int>(h), buffer, size, false);
  if (n < 0) return false;
  *done = static_cast<std::uint32_t>(n);
  return true;
}

bool Write(Handle h, const void* buffer, std::uint32_t size, std::uint32_t* done) {
  *done = 0;
  // The buffer is only read from when writing.
  const ssize_t n = Transfer(static_cast<int>(h), const_cast<void*>(buffer), size, true);
  if (n < 0) return false;
  *done = static_cast<std::uint32_t>(n);
  return true;
}

bool Seek(Handle h, std::uint64_t offset) {
  return ::lseek(static_cast<int>(h), static_cast<off_t>(offset), SEEK_SET) >= 0;
}

bool GetModifiedTime(Handle h, std::int64_t* seconds, std::uint32_t* nanoseconds) {
  struct stat st {};
  if (::fstat(static_cast<int>(h), &st) != 0) return false;
  *seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  *nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  return true;
}

bool GetSize(Handle h, std::uint64_t* size) {
  struct stat st {};
  if (::fstat(static_cast<int>(h), &st) != 0) return false;
  if (S_ISBLK(st.st_mode)) {
    // Asked of the device, so that the file position stays where it is.
    std::uint64_t bytes = 0;
    if (::ioctl(static_cast<int>(h), BLKGETSIZE64, &bytes) != 0) return false;
    *size = bytes;
    return true;
  }
  *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

bool Flush(Handle h) {
  int rc;
  do {
    rc = ::fdatasync(static_cast<int>(h));
  } while (rc != 0 && errno == EINTR);
  // Pipes and character devices keep nothing to flush.
  return rc == 0 || errno == EINVAL || errno == EROFS;
}

void Close(Handle h) {
  if (!IsValid(h)) return;
  posix::ReleaseOtherNames(static_cast<int>(h));
  ::close(static_cast<int>(h));
}

Handle OpenHostFile(const std::string& utf8Path, FileAccess access) {
  int flags = O_CLOEXEC;
  switch (access) {
    case FileAccess::ReadExisting: flags |= O_RDONLY; break;
    case FileAccess::ReadWriteExisting: flags |= O_RDWR; break;
    // Truncated below, and only when there is something to cut: the host file
    // system takes a truncation to zero as a file being replaced and writes it
    // out at close, which costs a copy into many pre-made empty files dearly.
    case FileAccess::CreateAlways: flags |= O_RDWR | O_CREAT; break;
    case FileAccess::CreateNew: flags |= O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW; break;
  }
  const int fd = ::open(utf8Path.c_str(), flags, access == FileAccess::CreateNew ? 0600 : 0644);
  if (fd < 0) return kInvalidHandle;
  if (access == FileAccess::CreateAlways) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || (st.st_size != 0 && ::ftruncate(fd, 0) != 0)) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return kInvalidHandle;
    }
  }
  return static_cast<Handle>(fd);
}

bool DeleteHostFile(const std::string& utf8Path) { return ::unlink(utf8Path.c_str()) == 0; }

bool SetFileLength(Handle h, std::uint64_t size) {
  return ::ftruncate(static_cast<int>(h), static_cast<off_t>(size)) == 0;
}

}  // namespace platform
