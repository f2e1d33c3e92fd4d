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

#include "client/cli/card_console.h"
#include "client/cli/cli.h"
#include "client/cli/connect.h"
#include "client/cli/boot_image_size.h"
#include "client/cli/host_checks.h"
#include "client/cli/json_answer.h"
#include "client/cli/progress_display.h"
#include "client/cli/recipe.h"
#include "client/cli/record_report.h"
#include "client/cli/several_cards.h"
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
    // The three copies of either image are written side by side, chunk by
    // chunk.
    {FormatStep::BootImage, "boot image x3", 1},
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

// Whether the service unpacks the image (an LZMA container, or an xz, gzip
// or zstd archive) while it writes it.
bool IsContainer(const std::string& path, bool boot) {
  if (path.empty()) return false;
  if (path.find(".rfc") != std::string::npos || CompressionOf(path) != nullptr) return true;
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
    // Without an extra image the step only closes the format.
    if (named->first == FormatStep::ExtraImage && extra.empty()) step.name = "finishing";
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
  if (!CheckBootImageSize(command, r->boot, r->p2)) return kExitUsage;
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

// The format as the command line asks it, the same for every card.
struct FormatPlan {
  bool quick = false;
  bool verify = false;
  FullRequest request;
  std::uint32_t argument = 0;
  RecordReport report{RecordReport::Direction::ToCard};  // the list read; each card takes a copy
  ProgressDisplay display;
};

std::vector<std::uint8_t> FormatPayload(const FormatPlan& plan, const std::string& ext4Image) {
  std::vector<std::uint8_t> payload;
  if (plan.quick) {
    AppendI32(payload, -1);
    return payload;
  }
  const FullRequest& r = plan.request;
  AppendI32(payload, r.p1);
  AppendI32(payload, r.p2);
  for (const std::string* s : {&ext4Image, &r.boot, &r.rootfs, &r.extra, &r.copyList}) AppendString(payload, *s);
  return payload;
}

// Formats one card in its own connection; `ext4Image` is where the service
// builds the card's ext4 image (deleted afterwards when `ownImage`).
CardOutcome FormatOneCard(Client& client, const Options& options, const FormatPlan& plan, std::uint32_t drive,
                          const std::string& ext4Image, bool ownImage, CardConsole& console) {
  const std::uint32_t started = platform::TickCountMs();
  if (auto failed = ConnectAndOpenCard(client, options, drive, console, "format", started)) return *failed;
  RecordReport report = plan.report;
  FrameCallbacks callbacks = console.Callbacks(plan.quick ? nullptr : &plan.display);
  callbacks.onLog = [&report, show = callbacks.onLog](const std::string& line) {
    report.OnLog(line);
    show(line);
  };
  const auto reply = client.Call(CMD_FORMAT_CARD | plan.argument, FormatPayload(plan, ext4Image), callbacks);
  console.EndProgress(reply && !reply->Failed() ? ProgressEnd::Finished : ProgressEnd::Stopped);
  if (ownImage) {
    // The service deletes it; a name of ours must not stay behind even so.
    static_cast<void>(platform::DeleteHostFile(ext4Image));
  }

  CardOutcome outcome;
  outcome.requestSent = true;
  const FullRequest& request = plan.request;
  if (!reply || reply->Failed()) {
    outcome.exitCode = ReportReplyTo(console, reply, options.json);
    if (!report.Failures().empty() || report.Done() > 0) {
      for (const std::string& line : report.Lines()) console.Error(line);
    }
    outcome.result = FailureResult(reply);
  } else if (report.AnyFailed()) {
    for (const std::string& line : report.Lines()) console.Error(line);
    console.Error("tavrix format: the card is formatted, but not every file of the copy list is on it");
    outcome.exitCode = kExitRecordsFailed;
    outcome.result = "records failed";
  } else {
    if (!options.json) console.Ok();
    outcome.result = "ok";
  }
  const std::uint64_t bytes = plan.quick ? 0
                                         : 3 * FileBytes(request.boot) +
                                               (request.rootfs.empty() ? 0 : 3 * FileBytes(request.rootfs)) +
                                               (request.extra.empty() ? 0 : FileBytes(request.extra));
  const bool failed = outcome.exitCode == kExitServiceFailed;
  // A quick format writes what the service's tool writes; the client does
  // not know how much, and it is never read back.
  if (!plan.quick) {
    outcome.bytesWritten = failed ? 0 : bytes;
    outcome.verified = plan.verify && !failed;
  }
  std::string fields = std::string(",\"quick\":") + (plan.quick ? "true" : "false") +
                       ",\"verified\":" + (outcome.verified.value_or(false) ? "true" : "false");
  if (!plan.quick) {
    // Only the images that were given: a script reads what went onto the card.
    fields +=
        std::string(",\"ext4_chunks\":") + ((plan.argument & kWrittenChunksMask) != 0 ? "\"written\"" : "\"all\"");
    fields += ",\"written\":{\"boot\":" + JsonString(request.boot);
    if (!request.rootfs.empty()) fields += ",\"rootfs\":" + JsonString(request.rootfs);
    if (!request.extra.empty()) fields += ",\"extra\":" + JsonString(request.extra);
    fields += ",\"image_bytes\":" + std::to_string(failed ? 0 : bytes) + "}";
    if (!request.copyList.empty()) fields += ",\"records\":" + report.Json();
  }
  outcome.elapsedMs = platform::TickCountMs() - started;
  outcome.json = JsonSummary("format", reply, outcome.exitCode, outcome.elapsedMs, fields, console.LastLog());
  return outcome;
}

int Format(Client& client, const Options& options, const Args& lineArgs) {
  const Subcommand& command = FormatCommand();
  std::vector<std::uint32_t> drives;
  if (const auto refused = DriveListArgument(command, lineArgs, &drives)) return *refused;
  // The recipe fills in what the line leaves open; from here on its
  // options are checked as if they had been typed.
  Args args = lineArgs;
  if (const std::string* recipePath = lineArgs.Value("--recipe"); recipePath != nullptr && !lineArgs.Flag("--quick")) {
    const std::optional<Recipe> recipe = LoadRecipe(command, *recipePath);
    if (!recipe) return kExitUsage;
    MergeRecipe(*recipe, &args);
  }
  if (!args.positional.empty()) return UsageError(command, "unexpected argument " + args.positional[0]);
  FormatPlan plan;
  plan.quick = args.Flag("--quick");
  // Written chunks only and a read-back are the defaults; the older flags
  // that asked for them stay accepted so that scripts keep working.
  const bool allChunks = args.Flag("--all-chunks");
  const bool noVerify = args.Flag("--no-verify");
  if (allChunks && args.Flag("--written-chunks-only")) {
    return UsageError(command, "--all-chunks and --written-chunks-only exclude each other");
  }
  if (noVerify && args.Flag("--verify")) return UsageError(command, "--no-verify and --verify exclude each other");
  const bool otherFlag =
      std::any_of(args.flags.begin(), args.flags.end(), [](const std::string& flag) { return flag != "--quick"; });
  if (plan.quick && (args.values.size() > 1 || otherFlag)) {
    return UsageError(command, "--quick takes no other format option");
  }
  plan.verify = !plan.quick && !noVerify;
  if (drives.size() > 1 && args.Value("--ext4-image") != nullptr) {
    return UsageError(command,
                      "--ext4-image names one file; with several drives each card's ext4 image gets a fresh name "
                      "in the temporary folder");
  }

  TemporaryCopyList temporaryList;
  if (!plan.quick) {
    FullRequest& request = plan.request;
    if (const auto refused = CheckFullRequest(args, &request)) return *refused;
    if (!request.copyDir.empty()) {
      if (!temporaryList.Build(request.copyDir)) return kExitServiceFailed;
      request.copyList = temporaryList.Path();
    }
    plan.argument = (allChunks ? 0 : 1) | (plan.verify ? kVerifyFlag : 0);
  }
  // Every card's fresh image name is as long as this one.
  const std::size_t payloadSize = FormatPayload(plan, plan.request.ext4Image).size();
  if (payloadSize > kPayloadCapacity) {
    std::fprintf(stderr, "tavrix format: the paths take %zu bytes; a request holds %zu\n", payloadSize,
                 kPayloadCapacity);
    return kExitUsage;
  }
  if (!plan.request.copyList.empty()) static_cast<void>(plan.report.LoadList(plan.request.copyList));
  if (!plan.quick)
    plan.display = FormatDisplay(plan.request.boot, plan.request.rootfs, plan.request.extra, plan.verify);

  if (drives.size() > 1) {
    return RunSeveralCards(options, drives, [&options, &plan](Client& card, std::uint32_t drive, CardConsole& console) {
      std::string ext4Image;
      if (!plan.quick) {
        ext4Image = FreshTemporaryName("tavrix-ext4-", ".img");
        if (ext4Image.empty()) {
          console.Error("tavrix format: no fresh name for the ext4 image in " + platform::TempFolder());
          CardOutcome outcome;
          outcome.exitCode = kExitServiceFailed;
          outcome.result = "failed: no ext4 image name";
          outcome.json = JsonSummary("format", std::nullopt, outcome.exitCode, 0, "", "");
          return outcome;
        }
      }
      return FormatOneCard(card, options, plan, drive, ext4Image, !plan.quick, console);
    });
  }
  SingleCardConsole console(options);
  const CardOutcome outcome =
      FormatOneCard(client, options, plan, drives[0], plan.request.ext4Image, plan.request.defaultImage, console);
  // Also when the card was never reached: the object says why.
  if (options.json && !outcome.json.empty()) PrintJsonAnswer(JsonWithDrive(drives[0], outcome.json));
  return outcome.exitCode;
}

const Registration kFormat{
    {"format",
     "--drive N (--quick | --p1-sectors N --p2-sectors N --boot PATH [--rootfs PATH] [--extra PATH]\n"
     "              [--copy-list PATH | --copy-dir HOSTDIR] [--ext4-image NEWPATH] [--all-chunks]\n"
     "              [--no-verify] | --recipe FILE [OPTION...])",
     "format the card: quick FAT32, or the full preparation",
     {
         {"--drive", "N", "the drive to format; several, comma-separated, are formatted at once"},
         {"--quick", nullptr, "one FAT32 partition \"TAVRIX-SD\" over the whole card"},
         {"--recipe", "FILE", "a TOML file naming the full format's inputs; options on the line win"},
         {"--p1-sectors", "N", "size of the FAT partition 1 in 512-byte sectors"},
         {"--p2-sectors", "N", "size of the boot partition 2 in 512-byte sectors"},
         {"--boot", "PATH", "the boot image, written three times into partition 2"},
         {"--rootfs", "PATH", "the root file-system image, into partitions 3 to 5"},
         {"--extra", "PATH", "the extra image, into partition 7"},
         {"--copy-list", "PATH", "a copy list of host files for the ext4 data partition"},
         {"--copy-dir", "HOSTDIR", "copy HOSTDIR's tree into the ext4 data partition"},
         {"--ext4-image", "NEWPATH", "where the service builds the ext4 image (a new file; default: temp folder)"},
         {"--all-chunks", nullptr, "copy every 1 MiB chunk of the ext4 image, not only the written ones"},
         {"--no-verify", nullptr, "skip the last step that reads back everything written and compares it"},
         {"--written-chunks-only", nullptr, "copy only the ext4 image's written chunks (the default)"},
         {"--verify", nullptr, "read back everything written and compare it (the default)"},
     },
     Format,
     "Images named *.rfc* (and boot images without the ED FE ED FE signature) are the\n"
     "service's LZMA containers; xz, gzip and zstd archives, told by their first bytes,\n"
     "are unpacked by the service while it writes them; zip files are refused.  The files are\n"
     "checked before the service is asked; the service checks them again before it\n"
     "touches the card.  Files of the copy list that could not be copied are named, and\n"
     "the exit code is then 4.\n"
     "A full format copies only the ext4 image's written 1 MiB chunks and reads back\n"
     "everything it wrote (a last step): --all-chunks and --no-verify change that.\n"
     "--drive 0,2,3 formats several cards, as many at once as the service serves\n"
     "(--ext4-image is then left out: each card's image gets a fresh name), and ends\n"
     "with a table (with --json an array) of the cards' results.\n"
     "--recipe card.toml names the inputs once: the keys p1_sectors, p2_sectors (integers),\n"
     "boot, rootfs, extra, copy_list, copy_dir (paths, from the recipe's folder unless\n"
     "absolute), verify (true or false) and chunks (\"written\" or \"all\").  An option on\n"
     "the command line replaces what the recipe says of the same input.\n",
     true}};

}  // namespace
}  // namespace tavrix::cli
