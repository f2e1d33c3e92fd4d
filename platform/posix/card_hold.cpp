#include "platform/posix/card_hold.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/posix/drive_mounts.h"
#include "platform/posix/sysfs.h"

namespace platform::posix {

namespace {

// The other name held beside a card's descriptor: the backing file of a
// loop device.  Kept until the card's descriptor is closed.
std::mutex g_otherNamesMutex;
std::map<int, int> g_otherNames;

[[nodiscard]] int OpenRetrying(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

[[nodiscard]] bool Lock(int fd, CardUse use) {
  const int operation = (use == CardUse::Write ? LOCK_EX : LOCK_SH) | LOCK_NB;
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

std::string HolderOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? FlockHolder(st.st_dev, st.st_ino) : std::string();
}

// Fills the refusal, closes what was opened and leaves errno as the
// service's callers know it: EBUSY for a card in use.
int Refuse(CardRefusal* refusal, CardRefusal::Reason reason, const std::string& name, std::string holder, int error,
           int fd) {
  refusal->reason = reason;
  refusal->name = name;
  refusal->holder = std::move(holder);
  refusal->error = static_cast<std::uint32_t>(error);
  if (fd >= 0) ::close(fd);
  errno = reason == CardRefusal::Reason::InUse ? EBUSY : error;
  return -1;
}

// The path of a loop device's backing file when it is a regular file (a
// partition of a loop device counts as the loop device); empty otherwise.
std::string LoopBackingFile(dev_t device) {
  const std::string disk = DiskSysPath("/sys", MajorMinor(device));
  if (disk.empty()) return {};
  const std::string backing = ReadFirstLine(disk + "/loop/backing_file");
  struct stat st {};
  if (backing.empty() || ::stat(backing.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return backing;
}

int HoldImageFile(const std::string& path, CardUse use, CardRefusal* refusal) {
  const int fd = OpenRetrying(path, (use == CardUse::Write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Refuse(refusal, CardRefusal::Reason::NotOpened, path, {}, errno, -1);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // replaced under us
    return Refuse(refusal, CardRefusal::Reason::NotOpened, path, {}, EAGAIN, fd);
  }
  if (!Lock(fd, use)) {
    const int error = errno;
    if (error != EWOULDBLOCK) return Refuse(refusal, CardRefusal::Reason::NotOpened, path, {}, error, fd);
    return Refuse(refusal, CardRefusal::Reason::InUse, path, HolderOf(fd), error, fd);
  }
  // Whoever holds a loop device over the file holds the file too, and was
  // kept out by the lock above.  A writer also keeps out of a loop device
  // over the file that a program without that lock has opened exclusively:
  // the exclusive probe fails then.  Readers leave the probe out, since the
  // probe is an exclusive open itself, for a moment, and would make two
  // readers (or a reader and a writer opening at that moment) refuse each
  // other.
  if (use == CardUse::Write) {
    for (const std::string& disk : LoopDisksBackedBy("/sys", st)) {
      const std::string node = "/dev/" + disk.substr(disk.rfind('/') + 1);
      const int probe = OpenRetrying(node, O_RDONLY | O_CLOEXEC | O_EXCL);
      if (probe >= 0) {
        ::close(probe);
      } else if (errno == EBUSY) {
        struct stat nodeStat {};
        const std::string holder =
            ::stat(node.c_str(), &nodeStat) == 0 ? FlockHolder(nodeStat.st_dev, nodeStat.st_ino) : std::string();
        return Refuse(refusal, CardRefusal::Reason::InUse, node, holder, EBUSY, fd);
      }
    }
  }
  return fd;
}

int HoldBlockDevice(const std::string& path, CardUse use, bool unbufferedDevice, CardRefusal* refusal) {
  int flags = O_CLOEXEC | O_NOCTTY | (use == CardUse::Write ? O_RDWR | O_EXCL : O_RDONLY);
  if (use == CardUse::Write && unbufferedDevice) flags |= O_DSYNC;
  int fd = OpenRetrying(path, flags | (use == CardUse::Write && unbufferedDevice ? O_DIRECT : 0));
  if (fd < 0 && errno == EINVAL) fd = OpenRetrying(path, flags);
  if (fd < 0) {
    const int error = errno;
    if (error != EBUSY) return Refuse(refusal, CardRefusal::Reason::NotOpened, path, {}, error, -1);
    struct stat st {};
    const std::string holder = ::stat(path.c_str(), &st) == 0 ? FlockHolder(st.st_dev, st.st_ino) : std::string();
    return Refuse(refusal, CardRefusal::Reason::InUse, path, holder, error, -1);
  }
  // An entry for this number is left by a descriptor closed without Close:
  // its lock on a backing file goes before it can stand in the way.
  ReleaseOtherNames(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) {  // replaced under us
    return Refuse(refusal, CardRefusal::Reason::NotOpened, path, {}, EAGAIN, fd);
  }
  if (!Lock(fd, use)) {
    const int error = errno;
    if (error != EWOULDBLOCK) return Refuse(refusal, CardRefusal::Reason::NotOpened, path, {}, error, fd);
    return Refuse(refusal, CardRefusal::Reason::InUse, path, HolderOf(fd), error, fd);
  }
  // A loop device's backing file is the same card under another name: it is
  // held as well, for as long as the device is.
  const std::string backing = LoopBackingFile(st.st_rdev);
  if (backing.empty()) return fd;
  const int other = OpenRetrying(backing, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (other < 0) return fd;  // a file nobody can open by its name any more
  if (!Lock(other, use)) {
    const int error = errno;
    std::string holder = error == EWOULDBLOCK ? HolderOf(other) : std::string();
    ::close(other);
    if (error != EWOULDBLOCK) return Refuse(refusal, CardRefusal::Reason::NotOpened, backing, {}, error, fd);
    return Refuse(refusal, CardRefusal::Reason::InUse, backing, std::move(holder), error, fd);
  }
  const std::lock_guard<std::mutex> guard(g_otherNamesMutex);
  g_otherNames[fd] = other;
  return fd;
}

}  // namespace

int HoldCardFile(const std::string& path, CardUse use, bool unbufferedDevice, CardRefusal* refusal) {
  *refusal = CardRefusal{};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Refuse(refusal, CardRefusal::Reason::NotOpened, path, {}, errno, -1);
  if (S_ISREG(st.st_mode)) return HoldImageFile(path, use, refusal);
  if (S_ISBLK(st.st_mode)) return HoldBlockDevice(path, use, unbufferedDevice, refusal);
  return Refuse(refusal, CardRefusal::Reason::NotOpened, path, {}, ENOTBLK, -1);
}

void ReleaseOtherNames(int fd) {
  const std::lock_guard<std::mutex> guard(g_otherNamesMutex);
  const auto it = g_otherNames.find(fd);
  if (it == g_otherNames.end()) return;
  ::close(it->second);
  g_otherNames.erase(it);
}

std::string FlockHolder(dev_t device, ino_t inode, const std::string& locksPath) {
  // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10953185 0 EOF": the device's
  // major and minor in hex, the inode in decimal.  Waiters ("1: -> FLOCK")
  // hold nothing.
  std::ifstream in(locksPath);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, place;
    if (!(fields >> number >> kind >> mode >> access >> pid >> place) || kind != "FLOCK") continue;
    unsigned major = 0, minor = 0;
    unsigned long long node = 0;
    if (std::sscanf(place.c_str(), "%x:%x:%llu", &major, &minor, &node) != 3) continue;
    if (major != ::major(device) || minor != ::minor(device) || node != inode) continue;
    const std::string name = ReadFirstLine("/proc/" + pid + "/comm");
    return "pid " + pid + (name.empty() ? std::string() : " (" + name + ")");
  }
  return {};
}

}  // namespace platform::posix

namespace platform {

Handle HoldCard(const std::string& utf8Path, CardUse use, CardRefusal* refusal) {
  const int fd = posix::HoldCardFile(utf8Path, use, false, refusal);
  if (fd < 0) {
    // The kernel holds a device with a mounted file system as well: that is
    // the reason to give.
    if (refusal->reason == CardRefusal::Reason::InUse) {
      const std::vector<std::string> mounts = posix::MountPointsOfPath(utf8Path);
      if (!mounts.empty()) {
        refusal->reason = CardRefusal::Reason::Mounted;
        refusal->name = utf8Path;
        refusal->mountPoint = mounts.front();
      }
    }
    return kInvalidHandle;
  }
  // Looked at once held, so that a mount made while the hold was taken is
  // seen too.
  const std::vector<std::string> mounts = posix::MountPointsOfDrive(fd);
  if (!mounts.empty()) {
    // Not platform::Close: that lives above this file and calls back into it.
    posix::ReleaseOtherNames(fd);
    ::close(fd);
    *refusal = CardRefusal{CardRefusal::Reason::Mounted, utf8Path, {}, mounts.front(), EBUSY};
    errno = EBUSY;
    return kInvalidHandle;
  }
  return static_cast<Handle>(fd);
}

}  // namespace platform
