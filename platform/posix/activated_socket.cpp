#include "platform/posix/activated_socket.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr int kFirstHandedDescriptor = 3;

[[nodiscard]] bool ParseCount(const char* text, unsigned long* value) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtoul(text, &end, 10);
  return errno == 0 && *end == '\0';
}

[[nodiscard]] bool IsListeningUnixStream(int fd) {
  int value = 0;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &size) != 0 || value != SOCK_STREAM) return false;
  size = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &size) != 0 || value == 0) return false;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.ss_family == AF_UNIX;
}

}  // namespace

Activation TakeActivatedListener(int* fd) {
  *fd = -1;
  unsigned long pid = 0;
  unsigned long count = 0;
  if (!ParseCount(std::getenv("LISTEN_PID"), &pid) || pid != static_cast<unsigned long>(::getpid())) {
    return Activation::None;
  }
  const bool counted = ParseCount(std::getenv("LISTEN_FDS"), &count);
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (!counted || count == 0) return Activation::None;
  // One pipe, one socket: more would mean a unit written for another program.
  if (count != 1 || !IsListeningUnixStream(kFirstHandedDescriptor)) {
    errno = ENOTSOCK;
    return Activation::Unusable;
  }
  ::fcntl(kFirstHandedDescriptor, F_SETFD, FD_CLOEXEC);
  *fd = kFirstHandedDescriptor;
  return Activation::Taken;
}

}  // namespace platform
