// The named pipe as a Unix stream socket.  The listening socket lives as long
// as the process; each "instance" is one accepted connection.
#include "platform/platform.h"
#include "platform/posix/activated_socket.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr const char kPipePrefix[] = "\\\\.\\pipe\\";

// The socket file this process made, by its identity: removed when the
// service ends (also by SIGTERM, SIGINT or SIGHUP), and only while it is
// still ours (a later service may have replaced a file it found stale).
// Plain data, as the signal handler reads it.
struct OwnSocketFile {
  char path[sizeof(sockaddr_un{}.sun_path)] = {};
  dev_t device = 0;
  ino_t inode = 0;
  volatile sig_atomic_t set = 0;
};
OwnSocketFile g_ownSocket;

void RemoveOwnSocketFile() {
  if (g_ownSocket.set == 0) return;
  struct stat st {};
  if (::lstat(g_ownSocket.path, &st) == 0 && st.st_dev == g_ownSocket.device && st.st_ino == g_ownSocket.inode) {
    ::unlink(g_ownSocket.path);
  }
  g_ownSocket.set = 0;
}

// Only async-signal-safe calls: lstat, unlink, signal, raise.
void OnEndingSignal(int signal) {
  RemoveOwnSocketFile();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void RememberOwnSocketFile(const std::string& path) {
  struct stat st {};
  if (path.size() >= sizeof g_ownSocket.path || ::lstat(path.c_str(), &st) != 0) return;
  std::memcpy(g_ownSocket.path, path.c_str(), path.size() + 1);
  g_ownSocket.device = st.st_dev;
  g_ownSocket.inode = st.st_ino;
  g_ownSocket.set = 1;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) std::signal(signal, OnEndingSignal);
}

std::map<std::string, int>& Listeners() {
  static std::map<std::string, int> listeners;
  return listeners;
}

// The names whose listener the service manager handed over, by its path.
std::map<std::string, std::string>& HandedOverAddresses() {
  static std::map<std::string, std::string> addresses;
  return addresses;
}

std::string SocketPath(int fd) {
  sockaddr_un address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
  return std::string(address.sun_path, strnlen(address.sun_path, sizeof address.sun_path));
}

std::string RuntimeFolder() {
  if (geteuid() == 0) return "/run/tavrix";
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && *xdg != '\0') return std::string(xdg) + "/tavrix";
  return "/tmp/tavrix-" + std::to_string(geteuid());
}

[[nodiscard]] bool FillAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The parent folder of a mapped pipe name is ours: created private, and
// refused when somebody else owns it.
[[nodiscard]] bool EnsurePrivateFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != geteuid()) {
    errno = EPERM;
    return false;
  }
  if (geteuid() == 0) ::chmod(folder.c_str(), 0755);  // the disk group must reach the socket
  return true;
}

// A socket file left behind by a service that is gone is replaced; a live
// one is not taken over.
[[nodiscard]] bool RemoveStaleSocket(const std::string& path, const sockaddr_un& addr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISSOCK(st.st_mode)) {
    errno = EEXIST;
    return false;
  }
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool alive = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(probe);
  if (alive) {
    errno = EADDRINUSE;
    return false;
  }
  return ::unlink(path.c_str()) == 0;
}

[[nodiscard]] int Listen(const std::string& path) {
  sockaddr_un addr{};
  // The socket is bound under a temporary name and renamed into place once it
  // listens, so a client that sees the name can always connect.
  const std::string staging = path + ".new" + std::to_string(::getpid());
  sockaddr_un stagingAddr{};
  if (!FillAddress(path, &addr) || !FillAddress(staging, &stagingAddr)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (!RemoveStaleSocket(path, addr)) return -1;
  ::unlink(staging.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Created with no access for others from the first instant.
  const mode_t old = ::umask(0177);
  const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&stagingAddr), sizeof stagingAddr);
  ::umask(old);
  // Clients beyond the queue would hang inside connect(), where neither the
  // client's waiting notice nor its --timeout reaches them; in the queue
  // they wait for their turn and can say so.
  constexpr int kWaitingClients = 64;
  if (rc != 0 || ::listen(fd, kWaitingClients) != 0) {
    ::close(fd);
    ::unlink(staging.c_str());
    return -1;
  }
  if (geteuid() == 0) {
    if (const group* disk = ::getgrnam("disk"); disk != nullptr) {
      if (::chown(staging.c_str(), 0, disk->gr_gid) == 0) ::chmod(staging.c_str(), 0660);
    }
  }
  if (::rename(staging.c_str(), path.c_str()) != 0) {
    ::close(fd);
    ::unlink(staging.c_str());
    return -1;
  }
  RememberOwnSocketFile(path);
  return fd;
}

}  // namespace

std::string PipeAddress(const std::string& name) {
  const std::size_t prefixLength = sizeof kPipePrefix - 1;
  if (name.compare(0, prefixLength, kPipePrefix) == 0 && name.size() > prefixLength) {
    return RuntimeFolder() + "/" + name.substr(prefixLength);
  }
  return name;
}

std::string ServedAddress(const std::string& name) {
  const auto& handed = HandedOverAddresses();
  const auto it = handed.find(name);
  return it == handed.end() || it->second.empty() ? PipeAddress(name) : it->second;
}

std::string DescribeListenError(std::uint32_t error) {
  switch (error) {
    case EADDRINUSE: return "a service is listening on that name already";
    case EEXIST: return "the name is taken by a file that is no socket";
    case ENOENT: return "the socket's folder does not exist";
    case EPERM: return "the socket's folder belongs to another user";
    case ENAMETOOLONG: return "the path is too long for a socket";
    case ENOTSOCK: return "the service manager handed over something other than one listening Unix socket";
    default: return std::strerror(static_cast<int>(error));
  }
}

bool BuildPipeSecurity(PipeSecurity* security) {
  // The socket's mode and group carry the access rule (see Listen).
  *security = PipeSecurity{};
  security->built = true;
  return true;
}

void ReleasePipeSecurity(PipeSecurity* security) { *security = PipeSecurity{}; }

Handle CreatePipeInstance(const std::string& name, const PipeSecurity* /*security*/, std::uint32_t /*maxInstances*/) {
  std::signal(SIGPIPE, SIG_IGN);  // a client gone shows as a failed write instead
  auto& listeners = Listeners();
  if (auto it = listeners.find(name); it != listeners.end()) return it->second;
  // A socket the service manager made and handed over is the pipe, whatever
  // its path: the manager owns the socket file and removes it, not us.
  int handed = -1;
  switch (TakeActivatedListener(&handed)) {
    case Activation::Taken:
      listeners[name] = handed;
      HandedOverAddresses()[name] = SocketPath(handed);
      return handed;
    case Activation::Unusable: return kInvalidHandle;
    case Activation::None: break;
  }
  const std::string path = PipeAddress(name);
  if (path != name) {
    const std::string folder = path.substr(0, path.rfind('/'));
    if (!EnsurePrivateFolder(folder)) return kInvalidHandle;
  }
  const int fd = Listen(path);
  if (fd < 0) return kInvalidHandle;
  listeners[name] = fd;
  return fd;
}

bool ConnectPipe(Handle* pipe) {
  int client;
  do {
    client = ::accept4(static_cast<int>(*pipe), nullptr, nullptr, SOCK_CLOEXEC);
  } while (client < 0 && errno == EINTR);
  if (client < 0) return false;
  *pipe = client;
  return true;
}

void ReleasePipeName() { RemoveOwnSocketFile(); }

void StopReading(Handle pipe) { static_cast<void>(::shutdown(static_cast<int>(pipe), SHUT_RDWR)); }

void ClosePipeInstance(Handle pipe) {
  for (const auto& [name, fd] : Listeners()) {
    if (fd == pipe) return;  // the listener outlives every instance
  }
  Close(pipe);
}

namespace {
ConnectFailure CauseOf(int error, const std::string& path) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return ConnectFailure::NoService;
    case EACCES:
    case EPERM: return ConnectFailure::PermissionDenied;
    case ECONNREFUSED: {
      // Linux refuses a connect to a file that is no socket the same way as
      // one to a socket nobody listens on.
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) return ConnectFailure::NotAPipe;
      return ConnectFailure::NotListening;
    }
    case ENOTSOCK:
    case EPROTOTYPE: return ConnectFailure::NotAPipe;
    default: return ConnectFailure::Other;
  }
}
}  // namespace

Handle ConnectToPipe(const std::string& name, ConnectFailure* why) {
  std::signal(SIGPIPE, SIG_IGN);
  ConnectFailure unused;
  if (why == nullptr) why = &unused;
  *why = ConnectFailure::None;
  const std::string path = PipeAddress(name);
  sockaddr_un addr{};
  if (!FillAddress(path, &addr)) {
    errno = ENAMETOOLONG;
    *why = ConnectFailure::Other;
    return kInvalidHandle;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = ConnectFailure::Other;
    return kInvalidHandle;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int error = errno;
    ::close(fd);
    *why = CauseOf(error, path);
    errno = error;
    return kInvalidHandle;
  }
  return fd;
}

PipeWait WaitForPipeData(Handle pipe, std::uint32_t timeoutMs) {
  pollfd entry{static_cast<int>(pipe), POLLIN, 0};
  const std::uint32_t start = TickCountMs();
  for (;;) {
    const std::uint32_t waited = TickCountMs() - start;
    const int wait = static_cast<int>(std::min<std::uint32_t>(timeoutMs - std::min(waited, timeoutMs), INT32_MAX));
    const int ready = ::poll(&entry, 1, wait);
    if (ready > 0) return PipeWait::Readable;  // data, or a hang-up the read reports
    if (ready == 0) return PipeWait::TimedOut;
    if (errno != EINTR) return PipeWait::Failed;
  }
}

void HangUpPipe(Handle pipe, std::uint32_t timeoutMs) {
  if (!IsValid(pipe)) return;
  // Our end of the conversation is over: the server reads the end of it and
  // closes the connection once it has closed the card.  Whatever it still
  // sends meanwhile is nobody's business any more.
  if (::shutdown(static_cast<int>(pipe), SHUT_WR) == 0) {
    const std::uint32_t start = TickCountMs();
    std::array<char, 4096> unread{};
    for (;;) {
      const std::uint32_t waited = TickCountMs() - start;
      if (waited >= timeoutMs) break;
      if (WaitForPipeData(pipe, timeoutMs - waited) != PipeWait::Readable) break;
      const ssize_t got = ::read(static_cast<int>(pipe), unread.data(), unread.size());
      if (got == 0) break;
      if (got < 0 && errno != EINTR) break;
    }
  }
  Close(pipe);
}

}  // namespace platform
