#include "platform/platform.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

// The partitioning tool is the one shipped beside the service, never one found
// through PATH, and it gets the script path as a single argument (no shell).
// It runs hidden: its standard output (the service's console carries only the
// reply lines) goes nowhere; its error messages stay on standard error.
bool RunPartitionTool(const std::string& scriptPath) {
  const std::string tool = ExecutableFolder() + "tavrix-diskpart";
  std::string arg0 = tool, flag = "/s", script = scriptPath;
  char* argv[] = {arg0.data(), flag.data(), script.data(), nullptr};
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace platform
