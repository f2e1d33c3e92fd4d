#include "platform/platform.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {
// How tavrix-diskpart begins the lines that say what failed.
constexpr const char* kToolErrorPrefix = "tavrix-diskpart:";
}  // namespace

// The partitioning tool is the one shipped beside the service, never one found
// through PATH, and it gets the script path as a single argument (no shell).
// It runs hidden: its standard output (the service's console carries only the
// reply lines) goes nowhere; its standard error is collected line by line for
// the caller, so that the tool's own errors reach the client and the
// chatter of the programs it runs stays off the console.
bool RunPartitionTool(const std::string& scriptPath, std::vector<std::string>* errorLines) {
  const std::string tool = ExecutableFolder() + "tavrix-diskpart";
  std::string arg0 = tool, flag = "/s", script = scriptPath;
  char* argv[] = {arg0.data(), flag.data(), script.data(), nullptr};
  int errors[2] = {-1, -1};
  if (::pipe2(errors, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    ::close(errors[0]);
    ::close(errors[1]);
    return false;
  }
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(errors[1]);
  if (spawned != 0) {
    ::close(errors[0]);
    return false;
  }
  // Read to the end before waiting: a tool that fills the pipe would wait for us.
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(errors[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (text.size() < 65536) text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(errors[0]);
  if (errorLines != nullptr) {
    // The tool's own lines say what failed; the programs it runs only chatter.
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      if (line.rfind(kToolErrorPrefix, 0) == 0) errorLines->push_back(line);
      start = end + 1;
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace platform
