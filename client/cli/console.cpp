#include <cstdio>
#include <unistd.h>

#include "client/cli/cli.h"
#include "protocol/error_codes.h"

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

int ReportReply(const std::optional<Reply>& reply) {
  FinishProgress();
  if (!reply) {
    std::fprintf(stderr, "tavrix: the service closed the connection without a reply\n");
    return 2;
  }
  if (reply->Failed()) {
    const ErrorDescription* error = DescribeError(reply->ErrorCode());
    if (error != nullptr) {
      std::fprintf(stderr, "tavrix: failed: %.*s (0x%02X): %.*s\n", static_cast<int>(error->name.size()),
                   error->name.data(), reply->ErrorCode(), static_cast<int>(error->meaning.size()),
                   error->meaning.data());
    } else {
      std::fprintf(stderr, "tavrix: failed: unknown error (0x%02X)\n", reply->ErrorCode());
    }
    return 1;
  }
  std::printf("ok\n");
  return 0;
}

}  // namespace tavrix::cli
