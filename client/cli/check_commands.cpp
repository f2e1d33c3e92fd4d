// check: reads the card through the service and reports, part by part,
// whether it is what a finished full format leaves.
#include <cstdio>
#include <string>
#include <vector>

#include "client/cli/card_console.h"
#include "client/cli/cli.h"
#include "client/cli/json_answer.h"
#include "client/cli/several_cards.h"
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
[[nodiscard]] bool ServiceKnowsTheCheck(Client& client, CardConsole& console) {
  const auto reply = client.Call(CMD_LIST_FILES | kCheckCardFlag, {});
  if (reply && reply->Failed() && reply->ErrorCode() == ERR_IMAGE_MISSING) return true;
  console.Error(std::string("tavrix check: the service does not know the card check (") +
                (!reply ? "it closed the connection" : "it answered the check as a listing") +
                "); it is older than this client");
  return false;
}

// Checks one card in its own connection.
CardOutcome CheckOneCard(Client& client, const Options& options, const std::vector<std::uint8_t>& payload,
                         std::uint32_t drive, CardConsole& console) {
  const std::uint32_t started = platform::TickCountMs();
  if (auto failed = ConnectAndOpenCard(client, options, drive, console, "check", started)) return *failed;
  CardOutcome outcome;
  if (!ServiceKnowsTheCheck(client, console)) {
    outcome.exitCode = kExitServiceFailed;
    outcome.result = "failed: the service does not know the check";
    outcome.elapsedMs = platform::TickCountMs() - started;
    outcome.json = JsonSummary("check", std::nullopt, outcome.exitCode, outcome.elapsedMs, ",\"report\":null", "");
    return outcome;
  }
  outcome.requestSent = true;
  // The report printed below says what the service's lines say, part by
  // part; they are shown only when no report comes.
  FrameCallbacks callbacks = console.Callbacks(nullptr);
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
  outcome.elapsedMs = platform::TickCountMs() - started;
  if (!reply || reply->Failed()) {
    for (const std::string& line : checkLines) show(line);
    console.EndProgress(ProgressEnd::Stopped);
    outcome.exitCode = ReportReplyTo(console, reply, options.json);
    outcome.result = FailureResult(reply);
    outcome.json =
        JsonSummary("check", reply, outcome.exitCode, outcome.elapsedMs, ",\"report\":null", console.LastLog());
    return outcome;
  }
  console.EndProgress(ProgressEnd::Finished);
  const auto report = DecodeCardCheckReport(reply->payload);
  if (!report) {
    console.Error("tavrix check: the service's report cannot be read (" + std::to_string(reply->payload.size()) +
                  " bytes)");
    outcome.exitCode = kExitServiceFailed;
    outcome.result = "failed: unreadable report";
    outcome.json =
        JsonSummary("check", reply, outcome.exitCode, outcome.elapsedMs, ",\"report\":null", console.LastLog());
    return outcome;
  }
  outcome.exitCode = ExitCodeOf(report->verdict);
  outcome.result = std::string(VerdictName(report->verdict));
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", outcome.elapsedMs / 1000.0);
  outcome.json = "{\"command\":\"check\",\"result\":\"" + outcome.result +
                 "\",\"exit_code\":" + std::to_string(outcome.exitCode) + ",\"error\":null,\"seconds\":" + seconds +
                 ",\"report\":" + card_check_text::Json(*report) + "}";
  if (!options.json) {
    for (const std::string& line : card_check_text::Lines(*report)) console.Output(line);
  }
  return outcome;
}

int Check(Client& client, const Options& options, const Args& args) {
  const Subcommand& command = CheckCommand();
  std::vector<std::uint32_t> drives;
  if (const auto refused = DriveListArgument(command, args, &drives)) return *refused;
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
  if (drives.size() > 1) {
    return RunSeveralCards(options, drives,
                           [&options, &payload](Client& card, std::uint32_t drive, CardConsole& console) {
                             return CheckOneCard(card, options, payload, drive, console);
                           });
  }
  SingleCardConsole console(options);
  const CardOutcome outcome = CheckOneCard(client, options, payload, drives[0], console);
  // Also when the card was never reached: the object says why.
  if (options.json && !outcome.json.empty()) PrintJsonAnswer(outcome.json);
  std::fflush(stdout);
  return outcome.exitCode;
}

const Registration kCheck{{"check",
                           "--drive N [--boot PATH] [--rootfs PATH] [--extra PATH]",
                           "read the card and report whether it is fully prepared (nothing is written)",
                           {
                               {"--drive", "N", "the drive to check; several, comma-separated, at once"},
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
                           "With --json: one object (command, result, exit_code, error, seconds, report).\n"
                           "--drive 0,2,3 checks several cards, as many at once as the service serves,\n"
                           "and ends with a table (with --json an array of the objects, each with \"drive\").\n",
                           true}};

}  // namespace
}  // namespace tavrix::cli
