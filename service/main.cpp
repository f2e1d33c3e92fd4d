// tavrix-service [PIPE] [--drive N=PATH]...: serves the configuration program
// over one pipe.  --drive presents an image file or a card reader as physical
// drive N; given at least once, these entries replace TAVRIX_DRIVES (which
// child processes such as the partitioning tool inherit).
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "protocol/pipe_name.h"
#include "protocol/version.h"
#include "service/server.h"

namespace {

constexpr int kUsageExit = 2;

constexpr const char* kUsage = "usage: tavrix-service [PIPE] [--drive N=PATH]...\n";

[[nodiscard]] int Usage(const char* message) {
  std::fprintf(stderr, "tavrix-service: %s\n%s(tavrix-service --help tells more)\n", message, kUsage);
  return kUsageExit;
}

void PrintHelp() {
  std::printf(
      "%s\n"
      "Serves the configuration program over one named pipe (a Unix socket on Linux).\n\n"
      "  PIPE              the pipe name (default %s) or a socket path\n"
      "  --drive N=PATH    present PATH (a card image or a card reader) as drive N;\n"
      "                    repeatable, replaces TAVRIX_DRIVES (POSIX only)\n"
      "  --help, -h        this text\n"
      "  --version         the program's version\n",
      kUsage, kDefaultPipeName);
}

}  // namespace

int main(int argc, char** argv) {
  std::string pipeName = kDefaultPipeName;
  bool havePipe = false;
  std::vector<std::string> drives;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintHelp();
      return 0;
    }
    if (arg == "--version") {
      std::printf("tavrix-service %s\n", kTavrixVersion);
      return 0;
    }
    if (arg == "--drive") {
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
  return RunService(pipeName);
}
