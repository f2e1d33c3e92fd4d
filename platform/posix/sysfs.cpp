#include "platform/posix/sysfs.h"

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace platform::posix {

std::string RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string result(resolved);
  std::free(resolved);
  return result;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string MajorMinor(dev_t device) { return std::to_string(major(device)) + ":" + std::to_string(minor(device)); }

std::string DiskSysPath(const std::string& sysRoot, const std::string& majorMinor) {
  std::string dev = RealPath(sysRoot + "/dev/block/" + majorMinor);
  if (dev.empty()) return {};
  if (PathExists(dev + "/partition")) dev = dev.substr(0, dev.rfind('/'));
  return dev;
}

}  // namespace platform::posix
