// list-drives, open, raw.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/cli/cli.h"
#include "client/cli/connect.h"
#include "protocol/drive_info.h"

namespace tavrix::cli {

bool ConnectOrComplain(Client& client, const Options& options) {
  if (client.Connect(options.pipe)) return true;
  std::fprintf(stderr, "tavrix: cannot connect to %s (%s)\n", options.pipe.c_str(),
               platform::PipeAddress(options.pipe).c_str());
  return false;
}

namespace {

void PrintDriveRecord(const DriveInfo& info) {
  const std::string label(info.Label.data(), strnlen(info.Label.data(), info.Label.size()));
  std::printf("drive %u: %" PRIu64 " bytes, label \"%s\"\n", info.Drive, info.Length[0], label.c_str());
  for (std::size_t i = 1; i < info.Length.size(); ++i) {
    if (info.Length[i] == 0) continue;
    const std::int32_t letter = info.Letter[i];
    std::printf("  partition %zu: offset %" PRIu64 " length %" PRIu64 " type 0x%02X%s%c%s\n", i, info.Offset[i],
                info.Length[i], info.Type[i], letter >= 0 ? " letter " : "",
                letter >= 0 ? static_cast<char>('A' + letter) : ' ', letter >= 0 ? ":" : "");
  }
}

int ListDrives(Client& client, const Options& options, const std::vector<std::string>&) {
  if (!ConnectOrComplain(client, options)) return 2;
  const auto reply = client.Call(CMD_LIST_DRIVES, {}, ConsoleCallbacks(options));
  if (!reply) return ReportReply(reply);
  const std::size_t records = reply->payload.size() / kDriveInfoSize;
  if (records == 0) std::printf("no removable drives\n");
  for (std::size_t r = 0; r < records; ++r) {
    PrintDriveRecord(DecodeDriveInfo(
        std::span<const std::uint8_t, kDriveInfoSize>(reply->payload.data() + r * kDriveInfoSize, kDriveInfoSize)));
  }
  return 0;
}

[[nodiscard]] bool ParseNumber(const std::string& text, std::uint32_t* value) {
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0') return false;
  *value = static_cast<std::uint32_t>(parsed);
  return true;
}

int Open(Client& client, const Options& options, const std::vector<std::string>& args) {
  std::uint32_t drive = 0;
  if (args.size() != 1 || !ParseNumber(args[0], &drive) || drive > kArgumentMask) {
    std::fprintf(stderr, "usage: tavrix open DRIVE\n");
    return 2;
  }
  if (!ConnectOrComplain(client, options)) return 2;
  return ReportReply(client.Call(CMD_OPEN_DRIVE | drive, {}, ConsoleCallbacks(options)));
}

// Sends a bare request: CODE is the command code (0x01 ... 0x3F), ARG its
// argument bits.  Prints the reply's header.
int Raw(Client& client, const Options& options, const std::vector<std::string>& args) {
  std::uint32_t code = 0, argument = 0;
  if (args.empty() || args.size() > 2 || !ParseNumber(args[0], &code) || code > 0x3F ||
      (args.size() == 2 && (!ParseNumber(args[1], &argument) || argument > kArgumentMask))) {
    std::fprintf(stderr, "usage: tavrix raw CODE [ARG]\n");
    return 2;
  }
  if (!ConnectOrComplain(client, options)) return 2;
  const auto reply = client.Call((code << 24) | argument, {}, ConsoleCallbacks(options));
  FinishProgress();
  if (!reply) {
    std::printf("no reply (connection closed)\n");
    return 1;
  }
  std::printf("reply: Command %08X Length %d Value %u\n", reply->header.Command, reply->header.Length,
              reply->header.Value);
  return reply->Failed() ? 1 : 0;
}

const Registration kListDrives{{"list-drives", "                 list the removable drives", ListDrives}};
const Registration kOpen{{"open", "DRIVE                   open drive DRIVE for the card commands", Open}};
const Registration kRaw{{"raw", "CODE [ARG]               send a bare request and print the reply", Raw}};

}  // namespace
}  // namespace tavrix::cli
