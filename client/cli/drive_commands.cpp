// list-drives, open, raw.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/cli/cli.h"
#include "client/cli/connect.h"
#include "protocol/error_codes.h"
#include "protocol/drive_info.h"

namespace tavrix::cli {

namespace {

std::string Size(std::uint64_t bytes) {
  char text[32];
  if (bytes >= (std::uint64_t{1} << 30)) {
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1 << 30));
  } else if (bytes >= (std::uint64_t{1} << 20)) {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  } else {
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
  }
  return text;
}

std::string Label(const DriveInfo& info) {
  return std::string(info.Label.data(), strnlen(info.Label.data(), info.Label.size()));
}

void PrintDriveRecord(const DriveInfo& info) {
  std::printf("drive %u: %s (%" PRIu64 " bytes), label \"%s\"\n", info.Drive, Size(info.Length[0]).c_str(),
              info.Length[0], Label(info).c_str());
  for (std::size_t i = 1; i < info.Length.size(); ++i) {
    if (info.Length[i] == 0) continue;
    const std::int32_t letter = info.Letter[i];
    std::printf("  partition %zu: %s at %s (offset %" PRIu64 ", %" PRIu64 " bytes) type 0x%02X%s%c%s\n", i,
                Size(info.Length[i]).c_str(), Size(info.Offset[i]).c_str(), info.Offset[i], info.Length[i],
                info.Type[i], letter >= 0 ? " letter " : "", letter >= 0 ? static_cast<char>('A' + letter) : ' ',
                letter >= 0 ? ":" : "");
  }
}

std::string DriveJson(const DriveInfo& info) {
  std::string json = "{\"drive\":" + std::to_string(info.Drive) + ",\"bytes\":" + std::to_string(info.Length[0]) +
                     ",\"label\":" + JsonString(Label(info)) + ",\"partitions\":[";
  bool first = true;
  for (std::size_t i = 1; i < info.Length.size(); ++i) {
    if (info.Length[i] == 0) continue;
    json += std::string(first ? "" : ",") + "{\"number\":" + std::to_string(i) +
            ",\"offset\":" + std::to_string(info.Offset[i]) + ",\"bytes\":" + std::to_string(info.Length[i]) +
            ",\"type\":" + std::to_string(info.Type[i]) + ",\"letter\":" +
            (info.Letter[i] >= 0 ? JsonString(std::string(1, static_cast<char>('A' + info.Letter[i]))) : "null") + "}";
    first = false;
  }
  return json + "]}";
}

int ListDrives(Client& client, const Options& options, const Args& args) {
  if (!args.positional.empty()) return UsageError(*FindSubcommand("list-drives"), "takes no arguments");
  if (!ConnectOrComplain(client, options)) return kExitNoConnection;
  const auto reply = client.Call(CMD_LIST_DRIVES, {}, ConsoleCallbacks(options));
  if (!reply || reply->Failed()) return ReportReply(reply, options);
  const std::size_t records = reply->payload.size() / kDriveInfoSize;
  if (options.json) std::printf("[");
  if (records == 0 && !options.json) std::printf("no removable drives\n");
  for (std::size_t r = 0; r < records; ++r) {
    const DriveInfo info = DecodeDriveInfo(
        std::span<const std::uint8_t, kDriveInfoSize>(reply->payload.data() + r * kDriveInfoSize, kDriveInfoSize));
    if (options.json) {
      std::printf("%s\n %s", r > 0 ? "," : "", DriveJson(info).c_str());
    } else {
      PrintDriveRecord(info);
    }
  }
  if (options.json) std::printf("%s]\n", records > 0 ? "\n" : "");
  return kExitDone;
}

[[nodiscard]] bool ParseNumber(const std::string& text, std::uint32_t* value) {
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0') return false;
  *value = static_cast<std::uint32_t>(parsed);
  return true;
}

int Open(Client& client, const Options& options, const Args& args) {
  std::uint32_t drive = 0;
  if (args.positional.size() != 1 || !ParseNumber(args.positional[0], &drive) || drive > kArgumentMask) {
    return UsageError(*FindSubcommand("open"), "name one drive number");
  }
  if (!ConnectOrComplain(client, options)) return kExitNoConnection;
  return ReportReply(client.Call(CMD_OPEN_DRIVE | drive, {}, ConsoleCallbacks(options)), options);
}

// Sends a bare request: CODE is the command code (0x01 ... 0x3F), ARG its
// argument bits.  Prints the reply's header.
int Raw(Client& client, const Options& options, const Args& parsed) {
  const std::vector<std::string>& args = parsed.positional;
  std::uint32_t code = 0, argument = 0;
  if (args.empty() || args.size() > 2 || !ParseNumber(args[0], &code) || code > 0x3F ||
      (args.size() == 2 && (!ParseNumber(args[1], &argument) || argument > kArgumentMask))) {
    return UsageError(*FindSubcommand("raw"), "CODE is 0 to 0x3F, ARG 0 to 0xFFFFFF");
  }
  if (!ConnectOrComplain(client, options)) return kExitNoConnection;
  const auto reply = client.Call((code << 24) | argument, {}, ConsoleCallbacks(options));
  FinishProgress();
  if (!reply) {
    std::printf("no reply (connection closed)\n");
    return kExitServiceFailed;
  }
  std::printf("reply: Command %08X Length %d Value %u\n", reply->header.Command, reply->header.Length,
              reply->header.Value);
  return reply->Failed() ? kExitServiceFailed : kExitDone;
}

const Registration kListDrives{{"list-drives",
                                "",
                                "list the removable drives with their partitions",
                                {},
                                ListDrives,
                                "With --json: a JSON array of drives (number, bytes, label, partitions).\n"}};
const Registration kOpen{{"open",
                          "DRIVE",
                          "open drive DRIVE (checks that it can be opened)",
                          {},
                          Open,
                          "The service closes the card when the client goes away: the card commands\n"
                          "take --drive N instead.\n"}};
const Registration kRaw{{"raw",
                         "CODE [ARG]",
                         "send a bare request and print the reply",
                         {},
                         Raw,
                         "A CODE that is no command (raw 0) ends the service.\n"}};

}  // namespace
}  // namespace tavrix::cli
