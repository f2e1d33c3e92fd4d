#include <cstdio>
#include <unistd.h>

#include "client/cli/cli.h"

namespace tavrix::cli {
namespace {
bool g_barShown = false;
}

std::vector<Subcommand>& Subcommands() {
  static std::vector<Subcommand> table;
  return table;
}

void FinishProgress() {
  if (g_barShown) std::fputc('\n', stderr);
  g_barShown = false;
}

FrameCallbacks ConsoleCallbacks(const Options& options) {
  FrameCallbacks callbacks;
  const bool terminal = isatty(STDERR_FILENO) != 0;
  callbacks.onProgress = [terminal, quiet = options.quiet](std::uint32_t perMille) {
    if (quiet) return;
    if (!terminal) {
      std::fprintf(stderr, "progress %u.%u%%\n", perMille / 10, perMille % 10);
      return;
    }
    constexpr int kWidth = 40;
    const int filled = static_cast<int>(std::min<std::uint32_t>(perMille, 1000) * kWidth / 1000);
    std::fprintf(stderr, "\r[%.*s%*s] %5.1f%%", filled, "########################################",
                 kWidth - filled, "", perMille / 10.0);
    g_barShown = true;
  };
  callbacks.onLog = [quiet = options.quiet](const std::string& line) {
    if (quiet) return;
    FinishProgress();
    std::fputs(line.c_str(), stdout);
    if (line.empty() || line.back() != '\n') std::fputc('\n', stdout);
    std::fflush(stdout);
  };
  return callbacks;
}

const char* ErrorName(std::uint32_t code) {
  switch (code) {
    case ERR_OPEN_DRIVE: return "ERR_OPEN_DRIVE";
    case ERR_NO_DRIVE: return "ERR_NO_DRIVE";
    case ERR_LIST: return "ERR_LIST";
    case ERR_COPY: return "ERR_COPY";
    case ERR_PARTITIONING: return "ERR_PARTITIONING";
    case ERR_NO_DATA_PARTITION: return "ERR_NO_DATA_PARTITION";
    case ERR_EXT4_CREATE: return "ERR_EXT4_CREATE";
    case ERR_NO_PARTITION: return "ERR_NO_PARTITION";
    case ERR_EXT4_COPY: return "ERR_EXT4_COPY";
    case ERR_BOOT_PARTITION: return "ERR_BOOT_PARTITION";
    case ERR_IMAGE_TOO_LARGE: return "ERR_IMAGE_TOO_LARGE";
    case ERR_IMAGE_MISSING: return "ERR_IMAGE_MISSING";
    case ERR_NO_MEMORY: return "ERR_NO_MEMORY";
    case ERR_WRITE: return "ERR_WRITE";
    case ERR_IMAGE_READ: return "ERR_IMAGE_READ";
    default: return "unknown error";
  }
}

int ReportReply(const std::optional<Reply>& reply) {
  FinishProgress();
  if (!reply) {
    std::fprintf(stderr, "tavrix: the service closed the connection without a reply\n");
    return 2;
  }
  if (reply->Failed()) {
    std::fprintf(stderr, "tavrix: failed: %s (0x%02X)\n", ErrorName(reply->ErrorCode()), reply->ErrorCode());
    return 1;
  }
  std::printf("ok\n");
  return 0;
}

}  // namespace tavrix::cli
