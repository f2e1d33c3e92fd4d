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
#include "service/server.h"

namespace {

constexpr int kUsageExit = 2;

[[nodiscard]] int Usage(const char* message) {
  std::fprintf(stderr, "tavrix-service: %s\nusage: tavrix-service [PIPE] [--drive N=PATH]...\n", message);
  return kUsageExit;
}

}  // namespace

int main(int argc, char** argv) {
  std::string pipeName = kDefaultPipeName;
  bool havePipe = false;
  std::vector<std::string> drives;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--drive") {
      if (i + 1 >= argc) return Usage("--drive needs N=PATH");
      drives.emplace_back(argv[++i]);
    } else if (arg.starts_with("--drive=")) {
      drives.emplace_back(arg.substr(8));
    } else if (!havePipe && !arg.starts_with("--")) {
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
