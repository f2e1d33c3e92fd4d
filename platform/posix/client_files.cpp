// Host files named by a client: opened without blocking, kept only when of
// an allowed kind.
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

namespace platform {

namespace {

HostFileKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return HostFileKind::Regular;
  if (S_ISDIR(mode)) return HostFileKind::Directory;
  if (S_ISBLK(mode)) return HostFileKind::BlockDevice;
  if (S_ISCHR(mode)) return HostFileKind::CharDevice;
  if (S_ISFIFO(mode)) return HostFileKind::Fifo;
  if (S_ISSOCK(mode)) return HostFileKind::Socket;
  if (S_ISLNK(mode)) return HostFileKind::SymbolicLink;
  return HostFileKind::Other;
}

FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool Allowed(HostFileKind kind, HostFileRule rule) {
  if (kind == HostFileKind::Regular) return true;
  return kind == HostFileKind::CharDevice && rule == HostFileRule::RegularOrCharDevice;
}

int AccessFlags(FileAccess access) {
  switch (access) {
    case FileAccess::ReadExisting: return O_RDONLY;
    case FileAccess::ReadWriteExisting: return O_RDWR;
    case FileAccess::CreateAlways: return O_RDWR | O_CREAT;
    case FileAccess::CreateNew: return O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
  }
  return O_RDONLY;
}

Handle Refuse(int fd, int error) {
  if (fd >= 0) ::close(fd);
  errno = error;
  return kInvalidHandle;
}

}  // namespace

HostFileKind ExamineHostPath(const std::string& utf8Path, FileIdentity* identity) {
  struct stat st {};
  if (::lstat(utf8Path.c_str(), &st) != 0) return HostFileKind::NotOpened;
  if (identity != nullptr) *identity = IdentityOf(st);
  return KindOf(st.st_mode);
}

Handle OpenClientFile(const std::string& utf8Path, FileAccess access, HostFileRule rule, HostFileKind* kind,
                      FileIdentity* identity) {
  *kind = HostFileKind::NotOpened;
  const bool noLink = rule == HostFileRule::RegularNotALink;
  // Looked at first, so that a device node is not even opened (opening some
  // has effects of its own); the check after the open is the one that counts.
  struct stat before {};
  const int looked = noLink ? ::lstat(utf8Path.c_str(), &before) : ::stat(utf8Path.c_str(), &before);
  if (looked == 0 && !Allowed(KindOf(before.st_mode), rule)) {
    *kind = KindOf(before.st_mode);
    return Refuse(-1, EPERM);
  }

  // Without O_NONBLOCK a FIFO's open waits for the other end.
  int flags = AccessFlags(access) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (noLink) flags |= O_NOFOLLOW;
  const int fd = ::open(utf8Path.c_str(), flags, access == FileAccess::CreateNew ? 0600 : 0644);
  if (fd < 0) {
    if (noLink && errno == ELOOP) *kind = HostFileKind::SymbolicLink;
    return kInvalidHandle;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Refuse(fd, errno);
  *kind = KindOf(st.st_mode);
  if (!Allowed(*kind, rule)) return Refuse(fd, EPERM);
  // Reads and writes of a character device wait as they normally do.
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return Refuse(fd, errno);
  // Truncated only when there is something to cut (see OpenHostFile).
  if (access == FileAccess::CreateAlways && *kind == HostFileKind::Regular && st.st_size != 0 &&
      ::ftruncate(fd, 0) != 0) {
    return Refuse(fd, errno);
  }
  if (identity != nullptr) *identity = IdentityOf(st);
  return static_cast<Handle>(fd);
}

bool DeleteHostFileIfSame(const std::string& utf8Path, const FileIdentity& identity) {
  FileIdentity now;
  if (ExamineHostPath(utf8Path, &now) != HostFileKind::Regular || !(now == identity)) return false;
  return ::unlink(utf8Path.c_str()) == 0;
}

LinkResult MakeSymbolicLink(const std::string& utf8Path, const std::string& target, HostFileKind* found) {
  *found = ExamineHostPath(utf8Path, nullptr);
  if (*found != HostFileKind::NotOpened && *found != HostFileKind::Regular && *found != HostFileKind::SymbolicLink) {
    errno = EPERM;
    return LinkResult::Refused;
  }
  // Made under a name of its own beside the path, then renamed over it: the
  // rename replaces a link at the path itself, and no moment sees neither.
  static std::atomic<std::uint32_t> s_counter{0};
  const std::size_t slash = utf8Path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : utf8Path.substr(0, slash + 1);
  const std::string temporary = folder + ".tavrix-link-" + std::to_string(::getpid()) + "-" +
                                std::to_string(s_counter.fetch_add(1));
  if (::symlink(target.c_str(), temporary.c_str()) != 0) return LinkResult::Failed;
  if (::rename(temporary.c_str(), utf8Path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
    return LinkResult::Failed;
  }
  return LinkResult::Made;
}

}  // namespace platform
