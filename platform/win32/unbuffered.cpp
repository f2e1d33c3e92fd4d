#include "platform/win32/unbuffered.h"

#include <mutex>
#include <set>

namespace platform::win32 {
namespace {

std::mutex& Guard() {
  static std::mutex guard;
  return guard;
}

std::set<HANDLE>& Handles() {
  static std::set<HANDLE> handles;
  return handles;
}

}  // namespace

void RememberUnbuffered(HANDLE h) {
  std::lock_guard lock(Guard());
  Handles().insert(h);
}

void ForgetUnbuffered(HANDLE h) {
  std::lock_guard lock(Guard());
  Handles().erase(h);
}

bool IsUnbuffered(HANDLE h) {
  std::lock_guard lock(Guard());
  return Handles().count(h) != 0;
}

}  // namespace platform::win32
