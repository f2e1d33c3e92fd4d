// tavrix-ext4 CARD check: the service's card check on a card image or a
// card's block device, without a service.  The card is opened for reading
// only.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "cardprep/card_check.h"
#include "cardprep/card_reader.h"
#include "protocol/card_check_text.h"
#include "tools/tavrix-ext4/commands.h"

namespace tavrix_ext4 {
namespace {

constexpr int kExitIncomplete = 5;
constexpr int kExitDamaged = 6;

// Keeps the check's lines: the report printed at the end says the same,
// so they are shown only when the check fails.
class KeptLines final : public CProgress {
 public:
  std::int32_t Log(const char* format, ...) override __attribute__((format(printf, 2, 3))) {
    char text[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return 0;
    lines.emplace_back(text);
    return 1;
  }
  std::vector<std::string> lines;
};

[[nodiscard]] int Usage(const std::string& message) {
  std::fprintf(stderr,
               "tavrix-ext4: check: %s\nusage: tavrix-ext4 CARD check [--boot PATH] [--rootfs PATH] [--extra PATH] "
               "[--json]\n",
               message.c_str());
  return 2;
}

}  // namespace

int RunCheck(const ImageLocation& image, const Args& args) {
  if (image.offsetGiven || image.partition != 0) return Usage("takes a whole card, not a partition or an offset");
  cardprep::CardCheckImages images;
  bool json = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string* path = args[i] == "--boot"     ? &images.boot
                        : args[i] == "--rootfs" ? &images.root
                        : args[i] == "--extra"  ? &images.extra
                                                : nullptr;
    if (args[i] == "--json") {
      json = true;
    } else if (path != nullptr && i + 1 < args.size() && !args[i + 1].empty()) {
      *path = args[++i];
    } else {
      return Usage(path != nullptr ? args[i] + " needs a PATH" : "unknown argument " + args[i]);
    }
  }

  std::uint64_t size = 0;
  std::string error;
  const platform::Handle file = OpenCardForReading(image, &size, &error);
  if (!platform::IsValid(file)) {
    std::fprintf(stderr, "tavrix-ext4: %s\n", error.c_str());
    return 1;
  }
  cardprep::HostCardReader card(file, size);
  KeptLines log;
  CardCheckReport report;
  if (Status checked = cardprep::CheckCard(card, images, log, &report); !checked) {
    TellReason(log, checked);
    for (const std::string& line : log.lines) std::fprintf(stderr, "tavrix-ext4: %s", line.c_str());
    return 1;
  }
  const int exitCode = report.verdict == CheckVerdict::Complete     ? 0
                       : report.verdict == CheckVerdict::Incomplete ? kExitIncomplete
                                                                    : kExitDamaged;
  if (json) {
    std::printf("{\"command\":\"check\",\"card\":%s,\"result\":\"%s\",\"exit_code\":%d,\"report\":%s}\n",
                JsonString(image.path).c_str(), std::string(VerdictName(report.verdict)).c_str(), exitCode,
                card_check_text::Json(report).c_str());
  } else {
    for (const std::string& line : card_check_text::Lines(report)) std::printf("%s\n", line.c_str());
  }
  return exitCode;
}

}  // namespace tavrix_ext4
