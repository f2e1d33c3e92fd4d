#include "tools/diskpart/fat_format.h"

#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace diskpart {

namespace {

constexpr const char* kMkfsFolders[] = {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"};

std::string FindMkfsFat() {
  for (const char* folder : kMkfsFolders) {
    const std::string path = std::string(folder) + "mkfs.fat";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

}  // namespace

std::vector<std::string> MkfsFatArguments(const FatRequest& r) {
  const std::string start = std::to_string(r.startSector);
  std::vector<std::string> args = {"-F", r.kind == FatKind::Fat32 ? "32" : "16"};
  if (r.label) {
    args.push_back("-n");
    args.push_back(*r.label);
  }
  // The boot sector must not carry a made-up partition table of its own.
  args.push_back("--mbr=n");
  args.push_back("--offset=" + start);
  args.push_back("-h");
  args.push_back(start);
  // mkfs.fat refuses a whole disk without this; the offset keeps it inside
  // the partition.
  if (r.blockDevice) args.push_back("-I");
  args.push_back(r.devicePath);
  args.push_back(std::to_string(r.sectorCount / 2));
  return args;
}

bool FormatFat(const FatRequest& request, std::string* error) {
  if (request.label && request.label->size() > 11) {
    *error = "the label \"" + *request.label + "\" is longer than 11 characters";
    return false;
  }
  const std::string mkfs = FindMkfsFat();
  if (mkfs.empty()) {
    *error = "mkfs.fat not found (package dosfstools)";
    return false;
  }
  std::vector<std::string> args = MkfsFatArguments(request);
  args.insert(args.begin(), mkfs);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, mkfs.c_str(), nullptr, nullptr, argv.data(), environ);
  if (spawned != 0) {
    *error = "cannot start mkfs.fat: " + std::string(std::strerror(spawned));
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      *error = "lost mkfs.fat";
      return false;
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = "mkfs.fat failed";
    return false;
  }
  return true;
}

}  // namespace diskpart
