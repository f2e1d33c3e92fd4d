// format: the quick FAT32 format or the full card preparation.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "client/cli/cli.h"
#include "client/cli/connect.h"
#include "client/cli/host_checks.h"
#include "client/cli/progress_display.h"
#include "client/cli/record_report.h"
#include "protocol/format_steps.h"

namespace fs = std::filesystem;

namespace tavrix::cli {
namespace {

// The names the display gives the format's steps: a step spans the numbers
// from its own up to the next entry's.
struct StepName {
  FormatStep first;
  const char* name;
  int copies;
};
constexpr StepName kStepNames[] = {
    {FormatStep::Layout, "partitioning", 1},
    {FormatStep::ImageFile, "ext4 image", 1},
    {FormatStep::FileSystem, "ext4 file system", 1},
    {FormatStep::CopyList, "copying files into the image", 1},
    {FormatStep::CopyToCard, "copying to card", 1},
    {FormatStep::BootImage, "boot image", 3},
    // The three root copies are written side by side, chunk by chunk.
    {FormatStep::RootImage, "root image x3", 1},
    {FormatStep::ExtraImage, "extra image", 1},
    {FormatStep::Verify, "verifying", 1},
};

const Subcommand& FormatCommand() { return *FindSubcommand("format"); }

[[nodiscard]] bool ParseSectors(const Args& args, const char* name, std::int32_t* value) {
  const std::string* text = args.Value(name);
  if (text == nullptr) return false;
  char* end = nullptr;
  const long long parsed = std::strtoll(text->c_str(), &end, 0);
  if (text->empty() || *end != '\0' || parsed <= 0 || parsed > INT32_MAX) return false;
  *value = static_cast<std::int32_t>(parsed);
  return true;
}

std::uint64_t FileBytes(const std::string& path) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(fs::path(std::u8string(path.begin(), path.end())), error);
  return error ? 0 : size;
}

// Whether the service unpacks the image (an LZMA container) before writing.
bool IsContainer(const std::string& path, bool boot) {
  if (path.empty()) return false;
  if (path.find(".rfc") != std::string::npos) return true;
  if (!boot) return false;
  std::array<unsigned char, 4> head{};
  std::ifstream in(fs::path(std::u8string(path.begin(), path.end())), std::ios::binary);
  in.read(reinterpret_cast<char*>(head.data()), 4);
  return in.gcount() != 4 || head != std::array<unsigned char, 4>{0xED, 0xFE, 0xED, 0xFE};
}

// Bytes the service writes from an image, when the image is no container
// whose unpacked size only the service reads.
std::uint64_t PlainImageBytes(const std::string& path, bool boot) {
  if (path.empty() || IsContainer(path, boot)) return 0;
  return FileBytes(path);
}

ProgressDisplay FormatDisplay(const std::string& boot, const std::string& rootfs, const std::string& extra,
                              bool verify) {
  ProgressDisplay display;
  for (std::int32_t n = 0; n < FormatStepCount(verify); ++n) {
    const StepName* named = &kStepNames[0];
    for (const StepName& s : kStepNames) {
      if (StepNumber(s.first) <= n) named = &s;
    }
    ProgressStep step{named->name, named->copies, 0};
    if (named->first == FormatStep::BootImage) {
      step.bytes = 3 * PlainImageBytes(boot, true);
      step.unpacks = IsContainer(boot, true);
    }
    if (named->first == FormatStep::RootImage) {
      step.bytes = 3 * PlainImageBytes(rootfs, false);
      step.unpacks = IsContainer(rootfs, false);
    }
    if (named->first == FormatStep::ExtraImage) {
      step.bytes = PlainImageBytes(extra, false);
      step.unpacks = IsContainer(extra, false);
    }
    display.steps.push_back(step);
  }
  return display;
}

// A fresh name for a file the client owns for the duration of the command.
std::string FreshTemporaryName(const char* stem, const char* suffix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::array<std::uint8_t, 6> random{};
    if (!platform::RandomBytes(random.data(), random.size())) return {};
    std::string name = platform::TempFolder() + stem;
    for (const std::uint8_t b : random) {
      static constexpr char kHex[] = "0123456789abcdef";
      name += kHex[b >> 4];
      name += kHex[b & 15];
    }
    name += suffix;
    std::error_code error;
    if (!fs::exists(fs::symlink_status(fs::path(std::u8string(name.begin(), name.end())), error))) return name;
  }
  return {};
}

// A copy list of HOSTDIR's tree into the ext4 root, written by make-copy-list
// into a new file of our own; deleted again after the format or on Ctrl-C.
class TemporaryCopyList {
 public:
  [[nodiscard]] bool Build(const std::string& hostDir) {
    for (int attempt = 0; attempt < 100 && m_path.empty(); ++attempt) {
      const std::string candidate = FreshTemporaryName("tavrix-copylist-", "");
      if (candidate.empty()) break;
      const platform::Handle h = platform::OpenHostFile(candidate, platform::FileAccess::CreateNew);
      if (!platform::IsValid(h)) continue;
      platform::Close(h);
      m_path = candidate;
    }
    if (m_path.empty()) {
      std::fprintf(stderr, "tavrix format: cannot create a copy list in %s\n", platform::TempFolder().c_str());
      return false;
    }
    InstallInterruptHandler(m_path);
    return WriteCopyList(false, {hostDir, "/", m_path}) == kExitDone;
  }
  ~TemporaryCopyList() {
    // Left behind only if the folder refuses: it holds paths, nothing secret.
    if (!m_path.empty()) static_cast<void>(platform::DeleteHostFile(m_path));
  }
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

struct FullRequest {
  std::int32_t p1 = 0, p2 = 0;
  std::string ext4Image, boot, rootfs, extra, copyList, copyDir;
  bool defaultImage = false;  // the client chose ext4Image
};

// Each image and list exists and will do; --ext4-image names a new file.
[[nodiscard]] std::optional<int> CheckFullRequest(const Args& args, FullRequest* r) {
  const Subcommand& command = FormatCommand();
  if (!ParseSectors(args, "--p1-sectors", &r->p1)) return UsageError(command, "--p1-sectors N (N > 0) is needed");
  if (!ParseSectors(args, "--p2-sectors", &r->p2)) return UsageError(command, "--p2-sectors N (N > 0) is needed");
  if (args.Value("--boot") == nullptr) return UsageError(command, "--boot PATH is needed");
  if (args.Value("--copy-list") != nullptr && args.Value("--copy-dir") != nullptr) {
    return UsageError(command, "--copy-list and --copy-dir exclude each other");
  }
  struct PathOption {
    const char* name;
    std::string* value;
  };
  for (const PathOption& option : {PathOption{"--ext4-image", &r->ext4Image}, PathOption{"--boot", &r->boot},
                                   PathOption{"--rootfs", &r->rootfs}, PathOption{"--extra", &r->extra},
                                   PathOption{"--copy-list", &r->copyList}, PathOption{"--copy-dir", &r->copyDir}}) {
    const std::string* text = args.Value(option.name);
    if (text == nullptr) continue;
    if (!AbsoluteHostPath(*text, option.value)) {
      return UsageError(command, std::string("unusable path for ") + option.name + ": \"" + *text + "\"");
    }
  }
  if (!CheckImage(command, "the boot image", r->boot)) return kExitUsage;
  if (!r->rootfs.empty() && !CheckImage(command, "the root image", r->rootfs)) return kExitUsage;
  if (!r->extra.empty() && !CheckImage(command, "the extra image", r->extra)) return kExitUsage;
  if (!r->copyList.empty() && !CheckCopyList(command, "the copy list", r->copyList)) return kExitUsage;
  if (!r->copyDir.empty()) {
    std::error_code error;
    if (!fs::is_directory(fs::path(std::u8string(r->copyDir.begin(), r->copyDir.end())), error)) {
      std::fprintf(stderr, "tavrix format: --copy-dir %s is not a folder\n", r->copyDir.c_str());
      return kExitUsage;
    }
  }
  if (r->ext4Image.empty()) {
    r->ext4Image = FreshTemporaryName("tavrix-ext4-", ".img");
    r->defaultImage = true;
    if (r->ext4Image.empty()) {
      std::fprintf(stderr, "tavrix format: no fresh name for the ext4 image in %s\n", platform::TempFolder().c_str());
      return kExitServiceFailed;
    }
  } else if (!CheckNewFile(command, "the ext4 image (--ext4-image)", r->ext4Image)) {
    return kExitUsage;
  }
  return std::nullopt;
}

int Format(Client& client, const Options& options, const Args& args) {
  const Subcommand& command = FormatCommand();
  std::uint32_t drive = 0;
  if (!DriveArgument(command, args, &drive)) return kExitUsage;
  if (!args.positional.empty()) return UsageError(command, "unexpected argument " + args.positional[0]);
  const bool quick = args.Flag("--quick");
  const bool verify = args.Flag("--verify");
  if (quick && (args.values.size() > 1 || args.Flag("--written-chunks-only") || verify)) {
    return UsageError(command, "--quick takes no other format option");
  }

  FullRequest request;
  TemporaryCopyList temporaryList;
  std::vector<std::uint8_t> payload;
  std::uint32_t argument = 0;
  if (quick) {
    AppendI32(payload, -1);
  } else {
    if (const auto refused = CheckFullRequest(args, &request)) return *refused;
    if (!request.copyDir.empty()) {
      if (!temporaryList.Build(request.copyDir)) return kExitServiceFailed;
      request.copyList = temporaryList.Path();
    }
    AppendI32(payload, request.p1);
    AppendI32(payload, request.p2);
    for (const std::string* s :
         {&request.ext4Image, &request.boot, &request.rootfs, &request.extra, &request.copyList}) {
      AppendString(payload, *s);
    }
    argument = (args.Flag("--written-chunks-only") ? 1 : 0) | (verify ? kVerifyFlag : 0);
  }
  if (payload.size() > kPayloadCapacity) {
    std::fprintf(stderr, "tavrix format: the paths take %zu bytes; a request holds %zu\n", payload.size(),
                 kPayloadCapacity);
    return kExitUsage;
  }

  RecordReport report(RecordReport::Direction::ToCard);
  if (!request.copyList.empty()) static_cast<void>(report.LoadList(request.copyList));
  ProgressDisplay display;
  if (!quick) display = FormatDisplay(request.boot, request.rootfs, request.extra, verify);

  const std::uint32_t started = platform::TickCountMs();
  if (const auto failed = ConnectAndOpen(client, options, drive)) return *failed;
  FrameCallbacks callbacks = ConsoleCallbacks(options, quick ? nullptr : &display);
  callbacks.onLog = [&report, show = callbacks.onLog](const std::string& line) {
    report.OnLog(line);
    show(line);
  };
  const auto reply = client.Call(CMD_FORMAT_CARD | argument, payload, callbacks);
  FinishProgress();
  if (request.defaultImage) {
    // The service deletes it; a name of ours must not stay behind even so.
    static_cast<void>(platform::DeleteHostFile(request.ext4Image));
  }

  int exitCode = kExitDone;
  if (!reply || reply->Failed()) {
    exitCode = ReportReply(reply, options);
    if (!report.Failures().empty() || report.Done() > 0) report.Print(stderr);
  } else if (report.AnyFailed()) {
    report.Print(stderr);
    std::fprintf(stderr, "tavrix format: the card is formatted, but not every file of the copy list is on it\n");
    exitCode = kExitRecordsFailed;
  } else if (!options.json) {
    std::printf("ok\n");
  }
  if (options.json) {
    std::string fields = std::string(",\"quick\":") + (quick ? "true" : "false");
    if (!quick) {
      const std::uint64_t bytes = 3 * FileBytes(request.boot) +
                                  (request.rootfs.empty() ? 0 : 3 * FileBytes(request.rootfs)) +
                                  (request.extra.empty() ? 0 : FileBytes(request.extra));
      fields += ",\"written\":{\"boot\":" + JsonString(request.boot) +
                ",\"rootfs\":" + (request.rootfs.empty() ? "null" : JsonString(request.rootfs)) +
                ",\"extra\":" + (request.extra.empty() ? "null" : JsonString(request.extra)) +
                ",\"image_bytes\":" + std::to_string(exitCode == kExitServiceFailed ? 0 : bytes) + "}";
      if (!request.copyList.empty()) fields += ",\"records\":" + report.Json();
    }
    PrintJsonSummary("format", reply, exitCode, platform::TickCountMs() - started, fields);
  }
  return exitCode;
}

const Registration kFormat{
    {"format",
     "--drive N (--quick | --p1-sectors N --p2-sectors N --boot PATH [--rootfs PATH] [--extra PATH]\n"
     "              [--copy-list PATH | --copy-dir HOSTDIR] [--ext4-image NEWPATH] [--written-chunks-only]\n"
     "              [--verify])",
     "format the card: quick FAT32, or the full preparation",
     {
         {"--drive", "N", "the drive to format"},
         {"--quick", nullptr, "one FAT32 partition \"TAVRIX-SD\" over the whole card"},
         {"--p1-sectors", "N", "size of the FAT partition 1 in 512-byte sectors"},
         {"--p2-sectors", "N", "size of the boot partition 2 in 512-byte sectors"},
         {"--boot", "PATH", "the boot image, written three times into partition 2"},
         {"--rootfs", "PATH", "the root file-system image, into partitions 3 to 5"},
         {"--extra", "PATH", "the extra image, into partition 7"},
         {"--copy-list", "PATH", "a copy list of host files for the ext4 data partition"},
         {"--copy-dir", "HOSTDIR", "copy HOSTDIR's tree into the ext4 data partition"},
         {"--ext4-image", "NEWPATH", "where the service builds the ext4 image (a new file; default: temp folder)"},
         {"--written-chunks-only", nullptr, "copy only the ext4 image's written 1 MiB chunks"},
         {"--verify", nullptr, "read back everything written and compare it (a last step)"},
     },
     Format,
     "Images named *.rfc* (and boot images without the ED FE ED FE signature) are the\n"
     "service's LZMA containers; xz, gzip, zip and zstd files are refused.  The files are\n"
     "checked before the service is asked; the service checks them again before it\n"
     "touches the card.  Files of the copy list that could not be copied are named, and\n"
     "the exit code is then 4.\n"}};

}  // namespace
}  // namespace tavrix::cli
