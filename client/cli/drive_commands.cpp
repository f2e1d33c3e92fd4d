// list-drives, open, raw.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "client/cli/cli.h"
#include "client/cli/card_console.h"
#include "client/cli/connect.h"
#include "client/cli/json_answer.h"
#include "protocol/drive_device_line.h"
#include "protocol/error_codes.h"
#include "protocol/drive_info.h"

namespace tavrix::cli {

namespace {


std::string Label(const DriveInfo& info) {
  return std::string(info.Label.data(), strnlen(info.Label.data(), info.Label.size()));
}

// A record with partitions past the first, or a whole-drive type that is
// not the first entry's, comes from a GPT card: an MBR card reports only its
// first entry, with the same type for the drive.
bool IsGptRecord(const DriveInfo& info) {
  for (std::size_t i = 2; i < info.Length.size(); ++i) {
    if (info.Length[i] != 0) return true;
  }
  return info.Type[0] != info.Type[1];
}

// What a type code says: on a GPT card the service reduces the type GUID to
// 6 (basic data), 0x83 (the EFI system GUID, which the card's ext4 data
// partition carries: named for what it holds) or 0 (any other); on an MBR
// card it is the entry's type byte.
std::string PartitionTypeName(std::uint32_t code, bool gpt) {
  if (gpt) {
    switch (code) {
      case 0x06: return "basic data";
      case 0x83: return "ext4 data partition";
      default: return "other";
    }
  }
  switch (code) {
    case 0x00: return "empty";
    case 0x01: return "FAT12";
    case 0x04:
    case 0x06:
    case 0x0E: return "FAT16";
    case 0x05:
    case 0x0F: return "extended";
    case 0x07: return "NTFS/exFAT";
    case 0x0B:
    case 0x0C: return "FAT32";
    case 0x82: return "Linux swap";
    case 0x83: return "Linux";
    case 0xEE: return "GPT protective";
    case 0xEF: return "EFI system";
    default: return "unknown";
  }
}

// `device` is empty when the service did not name it (a service from
// before it did).
void PrintDriveRecord(const DriveInfo& info, const std::string& device) {
  const bool gpt = IsGptRecord(info);
  std::printf("drive %u: %s (%" PRIu64 " bytes), label \"%s\"%s%s%s\n", info.Drive, SizeText(info.Length[0]).c_str(),
              info.Length[0], Label(info).c_str(),
              info.Length[1] == 0 ? ""
              : gpt               ? ", GPT"
                                  : ", MBR",
              device.empty() ? "" : ", device ", device.c_str());
  for (std::size_t i = 1; i < info.Length.size(); ++i) {
    if (info.Length[i] == 0) continue;
    const std::int32_t letter = info.Letter[i];
    std::printf("  partition %zu: %s at %s (offset %" PRIu64 ", %" PRIu64 " bytes) type 0x%02X (%s)%s%c%s\n", i,
                SizeText(info.Length[i]).c_str(), SizeText(info.Offset[i]).c_str(), info.Offset[i], info.Length[i],
                info.Type[i], PartitionTypeName(info.Type[i], gpt).c_str(), letter >= 0 ? " letter " : "",
                letter >= 0 ? static_cast<char>('A' + letter) : ' ', letter >= 0 ? ":" : "");
  }
}

std::string DriveJson(const DriveInfo& info, const std::string& device) {
  const bool gpt = IsGptRecord(info);
  std::string json =
      "{\"drive\":" + std::to_string(info.Drive) + ",\"device\":" + (device.empty() ? "null" : JsonString(device)) +
      ",\"bytes\":" + std::to_string(info.Length[0]) + ",\"label\":" + JsonString(Label(info)) + ",\"table\":" +
      (info.Length[1] == 0 ? "null"
       : gpt               ? "\"gpt\""
                           : "\"mbr\"") +
      ",\"partitions\":[";
  bool first = true;
  for (std::size_t i = 1; i < info.Length.size(); ++i) {
    if (info.Length[i] == 0) continue;
    json += std::string(first ? "" : ",") + "{\"number\":" + std::to_string(i) +
            ",\"offset\":" + std::to_string(info.Offset[i]) + ",\"bytes\":" + std::to_string(info.Length[i]) +
            ",\"type\":" + std::to_string(info.Type[i]) +
            ",\"type_name\":" + JsonString(PartitionTypeName(info.Type[i], gpt)) + ",\"letter\":" +
            (info.Letter[i] >= 0 ? JsonString(std::string(1, static_cast<char>('A' + info.Letter[i]))) : "null") + "}";
    first = false;
  }
  return json + "]}";
}

int ListDrives(Client& client, const Options& options, const Args& args) {
  if (!args.positional.empty()) return UsageError(*FindSubcommand("list-drives"), "takes no arguments");
  if (!ConnectOrComplain(client, options)) return kExitNoConnection;
  // The device paths come as log lines before the reply: shown with their
  // records, never as log lines of their own.
  std::map<std::uint32_t, std::string> devices;
  FrameCallbacks callbacks = ConsoleCallbacks(options);
  callbacks.onLog = [&devices, show = callbacks.onLog](const std::string& line) {
    if (const auto device = ParseDriveDeviceLine(line)) {
      devices[device->drive] = device->path;
    } else {
      show(line);
    }
  };
  const auto reply = client.Call(CMD_LIST_DRIVES, {}, callbacks);
  if (!reply || reply->Failed()) {
    const int exitCode = ReportReply(reply, options);
    if (options.json) PrintJsonSummary("list-drives", reply, exitCode, 0, "");
    return exitCode;
  }
  const std::size_t records = reply->payload.size() / kDriveInfoSize;
  if (records == 0 && !options.json) std::printf("no removable drives\n");
  std::string json = "[";
  for (std::size_t r = 0; r < records; ++r) {
    const DriveInfo info = DecodeDriveInfo(
        std::span<const std::uint8_t, kDriveInfoSize>(reply->payload.data() + r * kDriveInfoSize, kDriveInfoSize));
    const auto device = devices.find(info.Drive);
    const std::string path = device != devices.end() ? device->second : "";
    if (options.json) {
      json += std::string(r > 0 ? "," : "") + "\n " + DriveJson(info, path);
    } else {
      PrintDriveRecord(info, path);
    }
  }
  if (options.json) PrintJsonAnswer(json + (records > 0 ? "\n" : "") + "]");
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
  const std::uint32_t started = platform::TickCountMs();
  const auto reply = client.Call(CMD_OPEN_DRIVE | drive, {}, ConsoleCallbacks(options));
  const int exitCode = ReportReply(reply, options);
  if (options.json) {
    PrintJsonSummary("open", reply, exitCode, platform::TickCountMs() - started, ",\"drive\":" + std::to_string(drive));
  }
  return exitCode;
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
  const std::uint32_t started = platform::TickCountMs();
  const auto reply = client.Call((code << 24) | argument, {}, ConsoleCallbacks(options));
  FinishProgress();
  const int exitCode = reply && !reply->Failed() ? kExitDone : kExitServiceFailed;
  if (options.json) {
    char header[96] = "null";
    if (reply) {
      std::snprintf(header, sizeof header, "{\"command\":%u,\"length\":%d,\"value\":%u}", reply->header.Command,
                    reply->header.Length, reply->header.Value);
    }
    PrintJsonSummary("raw", reply, exitCode, platform::TickCountMs() - started,
                     std::string(",\"request\":") + std::to_string((code << 24) | argument) + ",\"reply\":" + header);
    return exitCode;
  }
  if (!reply) {
    std::printf("no reply (connection closed)\n");
    return kExitServiceFailed;
  }
  std::printf("reply: Command %08X Length %d Value %u\n", reply->header.Command, reply->header.Length,
              reply->header.Value);
  return exitCode;
}

// How long `stop` waits for the service to end: the requests it is serving
// (a format of a large card) finish first.
constexpr std::uint32_t kStopWaitMs = 15 * 60 * 1000;
constexpr std::uint32_t kStopPollMs = 100;

// Ends the service with the request that is no command, then waits until it
// has ended: its name leads to no service any more.
int Stop(Client& client, const Options& options, const Args& args) {
  if (!args.positional.empty()) return UsageError(*FindSubcommand("stop"), "stop takes no argument");
  if (!ConnectOrComplain(client, options)) return kExitNoConnection;
  if (!client.SendRequest(0, 0, {})) {
    std::fprintf(stderr, "tavrix stop: the request could not be sent: %s\n",
                 platform::ErrorText(platform::LastError()).c_str());
    return kExitServiceFailed;
  }
  const auto reply = client.ReadReply();
  client.Disconnect();
  if (reply) {
    std::fprintf(stderr, "tavrix stop: the service answered (%08X) instead of ending\n", reply->header.Command);
    return kExitServiceFailed;
  }
  for (std::uint32_t waited = 0; waited < kStopWaitMs; waited += kStopPollMs) {
    platform::ConnectFailure why = platform::ConnectFailure::None;
    const platform::Handle probe = platform::ConnectToPipe(options.pipe, &why);
    if (!platform::IsValid(probe)) {
      if (why == platform::ConnectFailure::NoService || why == platform::ConnectFailure::NotListening) {
        if (!options.quiet) std::fprintf(stderr, "tavrix: the service has ended\n");
        if (options.json) PrintJsonAnswer("{\"command\":\"stop\",\"result\":\"ok\",\"exit_code\":0,\"error\":null}");
        return kExitDone;
      }
    } else {
      // Still there, finishing what it serves; it takes no one any more.
      platform::Close(probe);
    }
    platform::SleepMs(kStopPollMs);
  }
  std::fprintf(stderr, "tavrix stop: the service has not ended within %u minutes\n",
               static_cast<unsigned>(kStopWaitMs / 60000));
  return kExitServiceFailed;
}

const Registration kListDrives{{"list-drives",
                                "",
                                "list the removable drives with their partitions",
                                {},
                                ListDrives,
                                "Each drive's device path is shown as the service names it (a service from\n"
                                "before that names none).  With --json: a JSON array of drives (drive, device,\n"
                                "bytes, label, table, partitions); a failure is one JSON object.\n"}};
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
                         "A CODE that is no command (raw 0) ends the service; `tavrix stop` does so\n"
                         "and waits until it has ended.\n"}};
const Registration kStop{{"stop",
                          "",
                          "end the service (after the requests it is serving) and wait until it has",
                          {},
                          Stop,
                          "Exit 0 once the service has ended; 3 when none runs.\n"}};

}  // namespace
}  // namespace tavrix::cli
