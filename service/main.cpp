// tavrix-service [PIPE] [--sessions N] [--drive N=PATH]...: serves the
// configuration program over one pipe, up to N clients (each on its own card)
// at the same time.  --drive presents an image file or a card reader as physical
// drive N; given at least once, these entries replace TAVRIX_DRIVES (which
// child processes such as the partitioning tool inherit).
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "protocol/pipe_name.h"
#include "protocol/service_sessions.h"
#include "protocol/version.h"
#include "service/server.h"

namespace {

constexpr int kUsageExit = 2;

constexpr const char* kUsage = "usage: tavrix-service [PIPE] [--sessions N] [--drive N=PATH]...\n";

[[nodiscard]] int Usage(const char* message) {
  std::fprintf(stderr, "tavrix-service: %s\n%s(tavrix-service --help tells more)\n", message, kUsage);
  return kUsageExit;
}

void PrintHelp() {
  std::printf(
      "%s\n"
      "Serves the configuration program over one named pipe (a Unix socket on Linux).\n\n"
      "  PIPE              the pipe name (default %s) or a socket path\n"
      "  --sessions N      serve up to N clients (1 to %u) at the same time, each on\n"
      "                    its own card; default 1: one client at a time\n"
      "  --drive N=PATH    present PATH (a card image or a card reader) as drive N;\n"
      "                    repeatable, replaces TAVRIX_DRIVES (POSIX only)\n"
      "  --help, -h        this text\n"
      "  --version, -V     the program's version\n",
      kUsage, kDefaultPipeName, static_cast<unsigned>(kMaxSessions));
}

[[nodiscard]] bool ParseSessions(std::string_view text, std::uint32_t* sessions) {
  if (text.empty() || text.size() > 2) return false;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value < 1 || value > kMaxSessions) return false;
  *sessions = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string pipeName = kDefaultPipeName;
  bool havePipe = false;
  std::vector<std::string> drives;
  std::uint32_t sessions = 1;
  bool haveSessions = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintHelp();
      return 0;
    }
    if (arg == "--version" || arg == "-V") {
      std::printf("tavrix-service %s\n", kTavrixVersion);
      return 0;
    }
    if (arg == "--sessions" || arg.starts_with("--sessions=")) {
      std::string_view value;
      if (arg == "--sessions") {
        if (i + 1 >= argc) return Usage("--sessions needs a number");
        value = argv[++i];
      } else {
        value = arg.substr(11);
      }
      if (haveSessions) return Usage("--sessions is given twice");
      if (!ParseSessions(value, &sessions)) {
        return Usage(("--sessions \"" + std::string(value) + "\": expected a number from 1 to " +
                      std::to_string(kMaxSessions))
                         .c_str());
      }
      haveSessions = true;
    } else if (arg == "--drive") {
      if (i + 1 >= argc) return Usage("--drive needs N=PATH");
      drives.emplace_back(argv[++i]);
    } else if (arg.starts_with("--drive=")) {
      drives.emplace_back(arg.substr(8));
    } else if (!havePipe && !arg.starts_with("-")) {
      pipeName = std::string(arg);
      havePipe = true;
    } else {
      return Usage(("unexpected argument \"" + std::string(arg) + "\"").c_str());
    }
  }
  std::string error;
  if (!platform::ConfigureDrives(drives, &error)) {
    std::fprintf(stderr, "tavrix-service: %s\n", error.c_str());
    return kUsageExit;
  }
  return RunService(pipeName, sessions);
}
