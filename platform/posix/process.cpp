#include "platform/platform.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

// The partitioning tool is the one shipped beside the service, never one found
// through PATH, and it gets the script path as a single argument (no shell).
bool RunPartitionTool(const std::string& scriptPath) {
  const std::string tool = ExecutableFolder() + "tavrix-diskpart";
  std::string arg0 = tool, flag = "/s", script = scriptPath;
  char* argv[] = {arg0.data(), flag.data(), script.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace platform
