// check: reads the card through the service and reports, part by part,
// whether it is what a finished full format leaves.
#include <cstdio>
#include <string>
#include <vector>

#include "client/cli/cli.h"
#include "client/cli/host_checks.h"
#include "protocol/card_check_report.h"
#include "protocol/card_check_text.h"
#include "protocol/error_codes.h"

namespace tavrix::cli {
namespace {

const Subcommand& CheckCommand() { return *FindSubcommand("check"); }

int ExitCodeOf(CheckVerdict verdict) {
  switch (verdict) {
    case CheckVerdict::Complete: return kExitDone;
    case CheckVerdict::Incomplete: return kExitCardIncomplete;
    case CheckVerdict::Damaged: return kExitCardDamaged;
  }
  return kExitServiceFailed;
}

// A service from before the check takes the request for a listing and
// writes it to the first path, which is the boot image.  Asked first with
// no payload, today's service refuses the payload (ERR_IMAGE_MISSING),
// while an older one fails the listing (ERR_LIST, or ERR_NO_DRIVE without a
// data partition) without touching any file.
[[nodiscard]] bool ServiceKnowsTheCheck(Client& client) {
  const auto reply = client.Call(CMD_LIST_FILES | kCheckCardFlag, {});
  if (reply && reply->Failed() && reply->ErrorCode() == ERR_IMAGE_MISSING) return true;
  std::fprintf(stderr, "tavrix check: the service does not know the card check (%s); it is older than this client\n",
               !reply ? "it closed the connection" : "it answered the check as a listing");
  return false;
}

int Check(Client& client, const Options& options, const Args& args) {
  const Subcommand& command = CheckCommand();
  std::uint32_t drive = 0;
  if (!DriveArgument(command, args, &drive)) return kExitUsage;
  if (!args.positional.empty()) return UsageError(command, "unexpected argument " + args.positional[0]);
  struct ImageOption {
    const char* name;
    const char* what;
    std::string path;
  };
  ImageOption images[3] = {
      {"--boot", "the boot image", ""}, {"--rootfs", "the root image", ""}, {"--extra", "the extra image", ""}};
  std::vector<std::uint8_t> payload;
  for (ImageOption& image : images) {
    if (const std::string* text = args.Value(image.name); text != nullptr) {
      if (!AbsoluteHostPath(*text, &image.path)) {
        return UsageError(command, std::string("unusable path for ") + image.name + ": \"" + *text + "\"");
      }
      if (!CheckImage(command, image.what, image.path)) return kExitUsage;
    }
    AppendString(payload, image.path);
  }
  if (payload.size() > kPayloadCapacity) {
    std::fprintf(stderr, "tavrix check: the paths take %zu bytes; a request holds %zu\n", payload.size(),
                 kPayloadCapacity);
    return kExitUsage;
  }

  const std::uint32_t started = platform::TickCountMs();
  if (const auto failed = ConnectAndOpen(client, options, drive)) return *failed;
  if (!ServiceKnowsTheCheck(client)) return kExitServiceFailed;
  // The report printed below says what the service's lines say, part by
  // part; they are shown only when no report comes.
  FrameCallbacks callbacks = ConsoleCallbacks(options);
  const auto show = callbacks.onLog;
  std::vector<std::string> checkLines;
  callbacks.onLog = [&show, &checkLines](const std::string& line) {
    if (line.rfind("CHK:", 0) == 0) {
      checkLines.push_back(line);
    } else {
      show(line);
    }
  };
  const auto reply = client.Call(CMD_LIST_FILES | kCheckCardFlag, payload, callbacks);
  const std::uint32_t elapsed = platform::TickCountMs() - started;
  if (!reply || reply->Failed()) {
    for (const std::string& line : checkLines) show(line);
    FinishProgress();
    const int exitCode = ReportReply(reply, options);
    if (options.json) PrintJsonSummary("check", reply, exitCode, elapsed, ",\"report\":null");
    return exitCode;
  }
  FinishProgress();
  const auto report = DecodeCardCheckReport(reply->payload);
  if (!report) {
    std::fprintf(stderr, "tavrix check: the service's report cannot be read (%zu bytes)\n", reply->payload.size());
    if (options.json) PrintJsonSummary("check", reply, kExitServiceFailed, elapsed, ",\"report\":null");
    return kExitServiceFailed;
  }
  const int exitCode = ExitCodeOf(report->verdict);
  if (options.json) {
    std::printf(
        "{\"command\":\"check\",\"result\":\"%s\",\"exit_code\":%d,\"error\":null,\"seconds\":%.3f,"
        "\"report\":%s}\n",
        std::string(VerdictName(report->verdict)).c_str(), exitCode, elapsed / 1000.0,
        card_check_text::Json(*report).c_str());
  } else {
    for (const std::string& line : card_check_text::Lines(*report)) std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
  return exitCode;
}

const Registration kCheck{{"check",
                           "--drive N [--boot PATH] [--rootfs PATH] [--extra PATH]",
                           "read the card and report whether it is fully prepared (nothing is written)",
                           {
                               {"--drive", "N", "the drive to check"},
                               {"--boot", "PATH", "compare the three boot copies with this boot image"},
                               {"--rootfs", "PATH", "compare the three root copies with this root image"},
                               {"--extra", "PATH", "compare partition 7 with this extra image"},
                           },
                           Check,
                           "Reports the partition table (GPT, the full format's layout), the FAT boot\n"
                           "sector of partition 1, the boot signatures (ED FE ED FE) of the three slots and\n"
                           "whether the copies are equal, the three root copies, the extra image and the\n"
                           "state of the ext4 data partition (clean, needs recovery, errors; a journal is\n"
                           "never replayed), then the verdict:\n"
                           "  complete    everything as a finished full format leaves it      exit 0\n"
                           "  incomplete  a format that did not finish: no boot signature (or\n"
                           "              not all three), or an ext4 journal to replay       exit 5\n"
                           "  damaged     the boot signatures are there, something else is\n"
                           "              wrong (copies differ, another layout, ext4 errors)  exit 6\n"
                           "Without an image the copies are compared with each other over their whole\n"
                           "partitions (slots); with one, over the sectors the image takes.\n"
                           "With --json: one object (command, result, exit_code, error, seconds, report).\n"}};

}  // namespace
}  // namespace tavrix::cli
