// format: the quick FAT32 format or the full card preparation.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "client/cli/cli.h"
#include "client/cli/connect.h"
#include "protocol/format_steps.h"

namespace fs = std::filesystem;

namespace tavrix::cli {
namespace {

constexpr const char* kUsage =
    "usage: tavrix format [--drive N] --quick\n"
    "       tavrix format [--drive N] --p1-sectors N --p2-sectors N --ext4-image PATH --boot PATH\n"
    "                     [--rootfs PATH] [--extra PATH] [--copy-list PATH | --copy-dir HOSTDIR]\n"
    "                     [--written-chunks-only]\n";

struct FormatArgs {
  std::optional<std::uint32_t> drive;
  bool quick = false;
  std::optional<std::int32_t> p1, p2;
  std::string ext4Image, boot, rootfs, extra, copyList, copyDir;
  bool writtenChunksOnly = false;
};

[[nodiscard]] bool ParseInt(const std::string& text, long long min, long long max, long long* value) {
  char* end = nullptr;
  const long long parsed = std::strtoll(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || parsed < min || parsed > max) return false;
  *value = parsed;
  return true;
}

// The service opens the paths itself, from its own working folder.
std::string Absolute(const std::string& text) {
  if (text.empty()) return text;
  std::error_code error;
  const fs::path absolute = fs::absolute(fs::path(text), error);
  if (error) return text;
  // The request carries UTF-8, whatever the console's code page.
  const std::u8string utf8 = absolute.lexically_normal().u8string();
  return std::string(utf8.begin(), utf8.end());
}

[[nodiscard]] bool Parse(const std::vector<std::string>& args, FormatArgs* out) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    long long n = 0;
    if (a == "--quick") {
      out->quick = true;
    } else if (a == "--written-chunks-only") {
      out->writtenChunksOnly = true;
    } else if (!hasValue) {
      return false;
    } else if (a == "--drive") {
      if (!ParseInt(args[++i], 0, kArgumentMask, &n)) return false;
      out->drive = static_cast<std::uint32_t>(n);
    } else if (a == "--p1-sectors" || a == "--p2-sectors") {
      if (!ParseInt(args[++i], 0, INT32_MAX, &n)) return false;
      (a == "--p1-sectors" ? out->p1 : out->p2) = static_cast<std::int32_t>(n);
    } else if (a == "--ext4-image") {
      out->ext4Image = Absolute(args[++i]);
    } else if (a == "--boot") {
      out->boot = Absolute(args[++i]);
    } else if (a == "--rootfs") {
      out->rootfs = Absolute(args[++i]);
    } else if (a == "--extra") {
      out->extra = Absolute(args[++i]);
    } else if (a == "--copy-list") {
      out->copyList = Absolute(args[++i]);
    } else if (a == "--copy-dir") {
      out->copyDir = Absolute(args[++i]);
    } else {
      return false;
    }
  }
  if (out->quick) return !out->p1 && !out->p2 && out->ext4Image.empty() && out->boot.empty();
  return out->p1 && out->p2 && !out->ext4Image.empty() && !out->boot.empty() &&
         (out->copyList.empty() || out->copyDir.empty());
}

// A copy list of HOSTDIR's tree into the ext4 root, written by make-copy-list
// into a new file of our own; deleted again after the format.
class TemporaryCopyList {
 public:
  bool Build(Client& client, const Options& options, const std::string& hostDir) {
    for (int attempt = 0; attempt < 100 && m_path.empty(); ++attempt) {
      const std::string candidate =
          platform::TempFolder() + "tavrix-copylist-" + std::to_string(platform::TickCountMs()) + "-" +
          std::to_string(attempt);
      const platform::Handle h = platform::OpenHostFile(candidate, platform::FileAccess::CreateNew);
      if (!platform::IsValid(h)) continue;
      platform::Close(h);
      m_path = candidate;
    }
    if (m_path.empty()) {
      std::fprintf(stderr, "tavrix: cannot create a copy list in %s\n", platform::TempFolder().c_str());
      return false;
    }
    for (const Subcommand& command : Subcommands()) {
      if (std::string(command.name) == "make-copy-list") return command.run(client, options, {hostDir, "/", m_path}) == 0;
    }
    return false;
  }
  ~TemporaryCopyList() {
    // Left behind only if the folder refuses: it holds paths, nothing secret.
    if (!m_path.empty()) static_cast<void>(platform::DeleteHostFile(m_path));
  }
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

// The console's bar, with the step of the format beside it.
FrameCallbacks FormatCallbacks(const Options& options) {
  FrameCallbacks callbacks = ConsoleCallbacks(options);
  auto bar = callbacks.onProgress;
  const bool terminal = isatty(STDERR_FILENO) != 0;
  // Off a terminal one line per whole percent is plenty.
  auto lastPercent = std::make_shared<std::uint32_t>(UINT32_MAX);
  callbacks.onProgress = [bar, terminal, lastPercent, quiet = options.quiet](std::uint32_t perMille) {
    if (quiet) return;
    const std::uint32_t step = std::min<std::uint32_t>(perMille * kFormatSteps / 1000, kFormatSteps);
    if (!terminal) {
      if (perMille / 10 == *lastPercent) return;
      *lastPercent = perMille / 10;
      std::fprintf(stderr, "progress %u%% step %u/%d\n", perMille / 10, step, kFormatSteps);
      return;
    }
    bar(perMille);
    std::fprintf(stderr, " step %2u/%d", step, kFormatSteps);
    std::fflush(stderr);
  };
  return callbacks;
}

int Format(Client& client, const Options& options, const std::vector<std::string>& args) {
  FormatArgs format;
  if (!Parse(args, &format)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  TemporaryCopyList temporaryList;
  std::string copyList = format.copyList;
  if (!format.copyDir.empty()) {
    if (!temporaryList.Build(client, options, format.copyDir)) return 1;
    copyList = temporaryList.Path();
  }

  std::vector<std::uint8_t> payload;
  std::uint32_t argument = 0;
  if (format.quick) {
    AppendI32(payload, -1);
  } else {
    AppendI32(payload, *format.p1);
    AppendI32(payload, *format.p2);
    for (const std::string* s : {&format.ext4Image, &format.boot, &format.rootfs, &format.extra, &copyList}) {
      AppendString(payload, *s);
    }
    argument = format.writtenChunksOnly ? 1 : 0;
  }
  if (payload.size() > kPayloadCapacity) {
    std::fprintf(stderr, "tavrix: the paths take %zu bytes; a request holds %zu\n", payload.size(), kPayloadCapacity);
    return 2;
  }

  if (!ConnectOrComplain(client, options)) return 2;
  if (format.drive) {
    const auto opened = client.Call(CMD_OPEN_DRIVE | *format.drive, {}, ConsoleCallbacks(options));
    if (!opened || opened->Failed()) return ReportReply(opened);
  }
  const auto reply = client.Call(CMD_FORMAT_CARD | argument, payload, FormatCallbacks(options));
  return ReportReply(reply);
}

const Registration kFormat{{"format", "--quick | --p1-sectors N --p2-sectors N --ext4-image PATH --boot PATH ...\n"
                                      "                           format the open card (see tavrix format --help)",
                            Format}};

}  // namespace
}  // namespace tavrix::cli
