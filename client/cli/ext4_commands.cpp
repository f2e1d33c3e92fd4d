// copy-to, copy-from, list and make-copy-list: the card's ext4 partition.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "client/cli/card_console.h"
#include "client/cli/card_tree_list.h"
#include "client/cli/cli.h"
#include "client/cli/connect.h"
#include "client/cli/host_checks.h"
#include "client/cli/json_answer.h"
#include "client/cli/progress_display.h"
#include "client/cli/record_report.h"
#include "client/cli/several_cards.h"
#include "protocol/control_characters.h"
#include "protocol/copy_list_record.h"
#include "protocol/error_codes.h"
#include "protocol/listing_kinds.h"

namespace fs = std::filesystem;

namespace tavrix::cli {
namespace {

// The bytes of the host files a copy onto the card wrote.
std::uint64_t SourceBytes(const std::vector<std::string>& sources) {
  std::uint64_t total = 0;
  for (const std::string& source : sources) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(fs::path(std::u8string(source.begin(), source.end())), error);
    if (!error) total += size;
  }
  return total;
}

// Copies on one card in its own connection.  `report` has read the list.
CardOutcome CopyOnOneCard(Client& client, const Options& options, const Subcommand& command, std::uint32_t code,
                          const std::string& list, RecordReport report, bool verify, std::uint32_t drive,
                          CardConsole& console) {
  const std::uint32_t started = platform::TickCountMs();
  if (auto failed = ConnectAndOpenCard(client, options, drive, console, command.name, started)) return *failed;
  FrameCallbacks callbacks = console.Callbacks(nullptr);
  callbacks.onLog = [&report, show = callbacks.onLog](const std::string& line) {
    report.OnLog(line);
    show(line);
  };
  std::vector<std::uint8_t> payload;
  AppendString(payload, list);
  const std::uint32_t argument = verify ? kVerifyFlag : 0;
  const auto reply = client.Call(code | argument, payload, callbacks);
  console.EndProgress(reply && !reply->Failed() ? ProgressEnd::Finished : ProgressEnd::Stopped);
  CardOutcome outcome;
  outcome.requestSent = true;
  if (!reply || reply->Failed()) {
    outcome.exitCode = ReportReplyTo(console, reply, options.json);
    for (const std::string& line : report.Lines()) console.Error(line);
    outcome.result = FailureResult(reply);
  } else if (report.AnyFailed()) {
    for (const std::string& line : report.Lines()) console.Error(line);
    console.Error(std::string("tavrix ") + command.name + ": finished, but not every record was copied");
    outcome.exitCode = kExitRecordsFailed;
    outcome.result = "records failed";
  } else {
    if (!options.json) console.Ok();
    outcome.result = "ok";
  }
  if (code == CMD_COPY_TO_DISK) {
    outcome.bytesWritten = SourceBytes(report.DoneSources());
    outcome.verified = verify && outcome.exitCode != kExitServiceFailed;
  }
  outcome.elapsedMs = platform::TickCountMs() - started;
  outcome.json = JsonSummary(command.name, reply, outcome.exitCode, outcome.elapsedMs, ",\"records\":" + report.Json(),
                             console.LastLog());
  return outcome;
}

[[nodiscard]] int CopyCommand(Client& client, const Options& options, const Args& args, const Subcommand& command,
                              std::uint32_t code, RecordReport::Direction direction) {
  std::vector<std::uint32_t> drives;
  if (direction == RecordReport::Direction::ToCard) {
    if (const auto refused = DriveListArgument(command, args, &drives)) return *refused;
  } else {
    std::uint32_t drive = 0;
    if (!DriveArgument(command, args, &drive)) return kExitUsage;
    drives.push_back(drive);
  }
  if (args.positional.size() != 1) return UsageError(command, "name one copy list");
  std::string list;
  if (!AbsoluteHostPath(args.positional[0], &list)) return UsageError(command, "unusable path " + args.positional[0]);
  if (!CheckCopyList(command, "the copy list", list)) return kExitUsage;

  RecordReport report(direction);
  // The service may be able to read what we cannot: then the log alone tells.
  static_cast<void>(report.LoadList(list));
  const bool verify = args.Flag("--verify");
  if (drives.size() > 1) {
    return RunSeveralCards(options, drives, [&](Client& card, std::uint32_t drive, CardConsole& console) {
      return CopyOnOneCard(card, options, command, code, list, report, verify, drive, console);
    });
  }
  SingleCardConsole console(options);
  const CardOutcome outcome = CopyOnOneCard(client, options, command, code, list, report, verify, drives[0], console);
  // Also when the card was never reached: the object says why.
  if (options.json && !outcome.json.empty()) PrintJsonAnswer(outcome.json);
  return outcome.exitCode;
}

int CopyTo(Client& client, const Options& options, const Args& args) {
  return CopyCommand(client, options, args, *FindSubcommand("copy-to"), CMD_COPY_TO_DISK,
                     RecordReport::Direction::ToCard);
}

int CopyFrom(Client& client, const Options& options, const Args& args) {
  return CopyCommand(client, options, args, *FindSubcommand("copy-from"), CMD_COPY_FROM_DISK,
                     RecordReport::Direction::FromCard);
}

// The listing's lines; false when the file cannot be read.
[[nodiscard]] bool ReadLines(const std::string& path, std::vector<std::string>* lines) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) lines->push_back(line);
  return !in.bad();
}

[[nodiscard]] bool AnswersWithKinds(const Reply& reply) {
  return reply.payload.size() == 1 && reply.payload[0] == kListKindsAnswer;
}

[[nodiscard]] bool ReadEntriesWithKinds(const std::string& path, std::vector<ListedEntry>* entries) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return !in.bad() && DecodeListingWithKinds(bytes, entries);
}

// A plain listing's lines as entries: files, or (with `filesOnly`, the
// files-only listing of the same card) files and folders.
[[nodiscard]] bool ReadPlainEntries(const std::string& path, const std::string& filesOnly,
                                    std::vector<ListedEntry>* entries) {
  std::vector<std::string> lines, files;
  if (!ReadLines(path, &lines) || (!filesOnly.empty() && !ReadLines(filesOnly, &files))) return false;
  std::sort(files.begin(), files.end());
  for (std::string& line : lines) {
    const bool file = filesOnly.empty() || std::binary_search(files.begin(), files.end(), line);
    entries->push_back({file ? EntryKind::File : EntryKind::Directory, std::move(line), {}});
  }
  return true;
}

// A file of our own for the service to write a listing into.
[[nodiscard]] std::string NewTemporaryFile(const char* stem) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate =
        platform::TempFolder() + stem + std::to_string(platform::TickCountMs()) + "-" + std::to_string(attempt);
    const platform::Handle h = platform::OpenHostFile(candidate, platform::FileAccess::CreateNew);
    if (!platform::IsValid(h)) continue;
    platform::Close(h);
    return candidate;
  }
  return {};
}

class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : m_path(std::move(path)) {
    if (!m_path.empty()) InstallInterruptHandler(m_path);
  }
  ~TemporaryFile() {
    if (!m_path.empty()) static_cast<void>(platform::DeleteHostFile(m_path));
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

 private:
  std::string m_path;
};

int List(Client& client, const Options& options, const Args& args) {
  const Subcommand& command = *FindSubcommand("list");
  std::uint32_t drive = 0;
  if (!DriveArgument(command, args, &drive)) return kExitUsage;
  const bool withDirs = args.Flag("--dirs");
  // "-" (or --json, which needs the lines): a file of our own, shown and removed.
  const bool toStandardOutput = args.positional.empty() ? options.json : args.positional[0] == "-";
  if (args.positional.size() > 1 || (args.positional.empty() && !options.json)) {
    return UsageError(command, "name one listing file (- for standard output)");
  }
  std::string listing;
  std::string temporary;
  if (toStandardOutput) {
    temporary = NewTemporaryFile("tavrix-listing-");
    if (temporary.empty()) {
      std::fprintf(stderr, "tavrix list: cannot create a file in %s\n", platform::TempFolder().c_str());
      return kExitServiceFailed;
    }
    listing = temporary;
  } else if (!AbsoluteHostPath(args.positional[0], &listing)) {
    return UsageError(command, "unusable path " + args.positional[0]);
  }
  const TemporaryFile cleanUp(temporary);
  // A listing the client reads itself asks for kinds: a service that knows
  // them tells links from files and reads names with line ends whole.  A
  // listing file the user named keeps the plain lines.
  const std::uint32_t kinds = toStandardOutput ? kListKindsFlag : 0;
  // With --json from a service without kinds, the files-only listing tells
  // files from (empty) folders.
  std::string filesOnly;
  if (options.json && withDirs) filesOnly = NewTemporaryFile("tavrix-listing-files-");
  const TemporaryFile cleanUpFiles(filesOnly);

  if (const auto failed = ConnectAndOpen(client, options, drive, "list")) return *failed;
  std::vector<std::uint8_t> payload;
  AppendString(payload, listing);
  auto reply =
      client.Call((withDirs ? CMD_LIST_FILES_AND_DIRS : CMD_LIST_FILES) | kinds, payload, ConsoleCallbacks(options));
  const bool withKinds = reply && !reply->Failed() && AnswersWithKinds(*reply);
  if (reply && !reply->Failed() && !filesOnly.empty() && !withKinds) {
    std::vector<std::uint8_t> filesPayload;
    AppendString(filesPayload, filesOnly);
    reply = client.Call(CMD_LIST_FILES, filesPayload, ConsoleCallbacks(options));
  }
  if (!reply || reply->Failed()) {
    // A listing that failed is an object, with the service's error.
    const int exitCode = ReportReply(reply, options);
    if (options.json) PrintJsonSummary("list", reply, exitCode, 0, "");
    return exitCode;
  }
  if (!toStandardOutput && !options.json) return ReportReply(reply, options);

  std::vector<ListedEntry> entries;
  const bool read = withKinds ? ReadEntriesWithKinds(listing, &entries)
                              : ReadPlainEntries(listing, options.json ? filesOnly : std::string(), &entries);
  if (!read) {
    std::fprintf(stderr, "tavrix list: cannot read the listing %s\n", listing.c_str());
    return kExitServiceFailed;
  }
  if (options.json) {
    std::string json = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const ListedEntry& e = entries[i];
      json += std::string(i > 0 ? "," : "") + "\n {\"path\":" + JsonString(e.path) + ",\"type\":\"" +
              EntryKindName(e.kind) + "\"";
      if (e.kind == EntryKind::SymbolicLink) json += ",\"target\":" + JsonString(e.linkTarget);
      json += "}";
    }
    PrintJsonAnswer(json + (entries.empty() ? "" : "\n") + "]");
    return kExitDone;
  }
  // Names are shown with their control characters escaped; a link as
  // "path -> target".
  for (const ListedEntry& e : entries) {
    std::string shown = EscapeControlCharacters(e.path);
    if (e.kind == EntryKind::SymbolicLink) shown += " -> " + EscapeControlCharacters(e.linkTarget);
    std::printf("%s\n", shown.c_str());
  }
  return kExitDone;
}

// ---------------------------------------------------------------------------
// make-copy-list

struct ListBuilder {
  bool fromCard = false;  // CopyFromDisk records: the card's files back into the host tree
  std::vector<std::array<std::uint8_t, kCopyListRecordSize>> records;
  bool failed = false;

  void Add(const std::string& source, const std::string& target) {
    std::array<std::uint8_t, kCopyListRecordSize> record{};
    if (!EncodeCopyListRecord(source, target, record)) {
      std::fprintf(stderr, "tavrix: path longer than %zu bytes: %s\n", kCopyListPathMax,
                   source.size() > kCopyListPathMax ? source.c_str() : target.c_str());
      failed = true;
      return;
    }
    records.push_back(record);
  }

  // One directory: its own record, then its files, then its subdirectories
  // the same way.  Names are taken in byte order so that lists are stable.
  void Walk(const fs::path& hostDir, const std::string& cardDir) {
    if (!fromCard && cardDir != "/") Add("", cardDir);
    std::vector<fs::directory_entry> entries;
    std::error_code error;
    for (fs::directory_iterator it(hostDir, error), end; !error && it != end; it.increment(error)) {
      entries.push_back(*it);
    }
    if (error) {
      std::fprintf(stderr, "tavrix: cannot read %s: %s\n", hostDir.string().c_str(), error.message().c_str());
      failed = true;
      return;
    }
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });

    const std::string prefix = cardDir == "/" ? "/" : cardDir + "/";
    std::vector<const fs::directory_entry*> subdirs;
    for (const fs::directory_entry& entry : entries) {
      const std::string name = entry.path().filename().string();
      std::error_code statusError;
      const fs::file_status own = entry.symlink_status(statusError);
      if (fs::is_directory(own)) {
        subdirs.push_back(&entry);
      } else if (fs::is_regular_file(entry.status(statusError))) {
        // A link to a file is copied as the file it names.
        const std::string host = entry.path().string();
        if (fromCard) {
          Add(prefix + name, host);
        } else {
          Add(host, prefix + name);
        }
      } else if (fs::is_symlink(own) && fs::is_directory(entry.status(statusError))) {
        // Not followed: a link may lead back up the tree.
        std::fprintf(stderr, "tavrix: skipped link to a directory: %s\n", entry.path().string().c_str());
      } else {
        std::fprintf(stderr, "tavrix: skipped (not a file or directory): %s\n", entry.path().string().c_str());
      }
    }
    for (const fs::directory_entry* entry : subdirs) {
      Walk(entry->path(), prefix + entry->path().filename().string());
    }
  }
};

}  // namespace

int WriteCopyList(bool fromCard, const std::vector<std::string>& rest) {
  ListBuilder builder;
  builder.fromCard = fromCard;
  std::string hostDir;
  std::error_code error;
  if (!AbsoluteHostPath(rest[0], &hostDir) || !fs::is_directory(hostDir, error)) {
    std::fprintf(stderr, "tavrix: not a directory: %s\n", rest[0].c_str());
    return kExitUsage;
  }
  std::string cardDir = rest[1];
  while (cardDir.size() > 1 && cardDir.back() == '/') cardDir.pop_back();
  if (cardDir.empty() || cardDir[0] != '/') {
    std::fprintf(stderr, "tavrix: EXT4DIR must be an absolute path (begin with /): %s\n", rest[1].c_str());
    return kExitUsage;
  }

  builder.Walk(fs::path(hostDir), cardDir);
  if (builder.failed) return kExitServiceFailed;

  std::ofstream out(rest[2], std::ios::binary | std::ios::trunc);
  for (const auto& record : builder.records) {
    out.write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
  }
  out.close();
  if (!out) {
    std::fprintf(stderr, "tavrix: cannot write %s\n", rest[2].c_str());
    return kExitServiceFailed;
  }
  return kExitDone;
}

namespace {

// The records, one after the other, in a new or emptied LIST.
[[nodiscard]] bool WriteRecords(const std::string& path,
                                const std::vector<std::array<std::uint8_t, kCopyListRecordSize>>& records) {
  std::ofstream out(fs::path(std::u8string(path.begin(), path.end())), std::ios::binary | std::ios::trunc);
  for (const auto& record : records) {
    out.write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
  }
  out.close();
  return static_cast<bool>(out);
}

// make-copy-list --from --drive N: the card's own tree, asked of the service
// as `list` asks it, so that a card folder can be copied into a host folder
// that is empty or does not exist yet; the host folders are made.
int WriteCopyListFromCard(Client& client, const Options& options, std::uint32_t drive,
                          const std::vector<std::string>& rest) {
  const Subcommand& command = *FindSubcommand("make-copy-list");
  std::string hostDir, listPath;
  if (!AbsoluteHostPath(rest[0], &hostDir)) return UsageError(command, "unusable path " + rest[0]);
  if (!AbsoluteHostPath(rest[2], &listPath)) return UsageError(command, "unusable path " + rest[2]);
  std::string cardDir = rest[1];
  while (cardDir.size() > 1 && cardDir.back() == '/') cardDir.pop_back();
  if (cardDir.empty() || cardDir[0] != '/') {
    return UsageError(command, "EXT4DIR must be an absolute path (begin with /): " + rest[1]);
  }
  std::error_code error;
  const fs::path host(std::u8string(hostDir.begin(), hostDir.end()));
  if (fs::exists(host, error) && !fs::is_directory(host, error)) {
    return UsageError(command, "HOSTDIR " + hostDir + " exists and is not a folder");
  }

  const std::string everything = NewTemporaryFile("tavrix-listing-");
  const TemporaryFile cleanUp(everything);
  const std::string filesOnly = everything.empty() ? std::string() : NewTemporaryFile("tavrix-listing-files-");
  const TemporaryFile cleanUpFiles(filesOnly);
  if (everything.empty() || filesOnly.empty()) {
    std::fprintf(stderr, "tavrix make-copy-list: cannot create a file in %s\n", platform::TempFolder().c_str());
    return kExitServiceFailed;
  }
  if (const auto failed = ConnectAndOpen(client, options, drive, "make-copy-list")) return *failed;
  std::vector<std::uint8_t> payload;
  AppendString(payload, everything);
  std::optional<Reply> reply = client.Call(CMD_LIST_FILES_AND_DIRS | kListKindsFlag, payload, ConsoleCallbacks(options));
  if (!reply || reply->Failed()) return ReportReply(reply, options);
  std::vector<ListedEntry> entries;
  bool read = false;
  if (AnswersWithKinds(*reply)) {
    read = ReadEntriesWithKinds(everything, &entries);
  } else {
    // A service without kinds: the files-only listing tells files from folders.
    std::vector<std::uint8_t> filesPayload;
    AppendString(filesPayload, filesOnly);
    reply = client.Call(CMD_LIST_FILES, filesPayload, ConsoleCallbacks(options));
    if (!reply || reply->Failed()) return ReportReply(reply, options);
    read = ReadPlainEntries(everything, filesOnly, &entries);
  }
  if (!read) {
    std::fprintf(stderr, "tavrix make-copy-list: cannot read the card's listing in %s\n",
                 platform::TempFolder().c_str());
    return kExitServiceFailed;
  }
  // A name with a control character would give the host file the same
  // hazard (and no Windows host takes it): left out, and said so.
  std::vector<std::string> allLines, fileLines;
  for (ListedEntry& entry : entries) {
    if (HoldsControlCharacter(entry.path)) {
      std::fprintf(stderr, "tavrix make-copy-list: skipped %s: the name holds a control character\n",
                   EscapeControlCharacters(entry.path).c_str());
      continue;
    }
    if (entry.kind != EntryKind::Directory) fileLines.push_back(entry.path);
    allLines.push_back(std::move(entry.path));
  }
  const CardTreeList tree = ListFromCardTree(allLines, fileLines, cardDir, hostDir);
  if (!tree.error.empty()) {
    std::fprintf(stderr, "tavrix make-copy-list: %s (tavrix list --drive %u --dirs - shows the card's tree)\n",
                 tree.error.c_str(), drive);
    NoteFailure(tree.error);
    return kExitServiceFailed;
  }
  // Every record is made before a folder is: a path too long for its field
  // leaves the host as it was.
  std::vector<std::array<std::uint8_t, kCopyListRecordSize>> records;
  for (const auto& [source, target] : tree.records) {
    std::array<std::uint8_t, kCopyListRecordSize> record{};
    if (!EncodeCopyListRecord(source, target, record)) {
      const std::string why = "path longer than " + std::to_string(kCopyListPathMax) +
                              " bytes: " + (source.size() > kCopyListPathMax ? source : target);
      std::fprintf(stderr, "tavrix make-copy-list: %s\n", why.c_str());
      NoteFailure(why);
      return kExitServiceFailed;
    }
    records.push_back(record);
  }
  for (const std::string& folder : tree.hostFolders) {
    fs::create_directories(fs::path(std::u8string(folder.begin(), folder.end())), error);
    if (error) {
      const std::string why = "cannot make the folder " + folder + ": " + error.message();
      std::fprintf(stderr, "tavrix make-copy-list: %s\n", why.c_str());
      NoteFailure(why);
      return kExitServiceFailed;
    }
  }
  if (!WriteRecords(listPath, records)) {
    std::fprintf(stderr, "tavrix make-copy-list: cannot write %s\n", listPath.c_str());
    NoteFailure("cannot write " + listPath);
    return kExitServiceFailed;
  }
  if (options.json) {
    PrintJsonAnswer("{\"command\":\"make-copy-list\",\"result\":\"ok\",\"exit_code\":0,\"error\":null,\"list\":" +
                    JsonString(listPath) + ",\"records\":" + std::to_string(records.size()) +
                    ",\"folders\":" + std::to_string(tree.hostFolders.size()) + "}");
  }
  return kExitDone;
}

int MakeCopyList(Client& client, const Options& options, const Args& args) {
  const Subcommand& command = *FindSubcommand("make-copy-list");
  if (args.positional.size() != 3) return UsageError(command, "name HOSTDIR, EXT4DIR and LIST");
  const bool fromCard = args.Flag("--from");
  if (args.Value("--drive") != nullptr) {
    if (!fromCard) return UsageError(command, "--drive reads the card's tree: it goes with --from");
    std::uint32_t drive = 0;
    if (!DriveArgument(command, args, &drive)) return kExitUsage;
    const int result = WriteCopyListFromCard(client, options, drive, args.positional);
    if (result == kExitDone && !options.quiet && !options.json) {
      std::printf("list written: %s\n", args.positional[2].c_str());
    }
    return result;
  }
  const int result = WriteCopyList(fromCard, args.positional);
  std::error_code error;
  if (result == kExitDone && fromCard && fs::file_size(args.positional[2], error) == 0 && !error) {
    // Mirroring an empty host folder lists nothing to copy back.
    std::fprintf(stderr,
                 "tavrix make-copy-list: %s holds no files, so the list is empty; --drive N lists the card's %s "
                 "instead\n",
                 args.positional[0].c_str(), args.positional[1].c_str());
  }
  if (result == kExitDone && !options.quiet && !options.json) {
    std::printf("list written: %s\n", args.positional[2].c_str());
  }
  return result;
}

// Copy lists and listing files are host paths that the service opens itself.
const Registration kCopyTo{{"copy-to",
                            "--drive N [--verify] LIST",
                            "copy host files into the card's ext4 partition",
                            {{"--drive", "N", "the drive to open for the copy; several, comma-separated, at once"},
                             {"--verify", nullptr, "read each copied file back from the card and compare it"}},
                            CopyTo,
                            "LIST is a copy list (tavrix make-copy-list writes one).  Records the service\n"
                            "could not copy are named, and the exit code is then 4.  With --verify a file\n"
                            "that reads back differently fails the command (ERR_WRITE).\n"
                            "--drive 0,2,3 copies onto several cards, as many at once as the service\n"
                            "serves, and ends with a table (with --json an array) of the cards' results.\n",
                            true}};
const Registration kCopyFrom{{"copy-from",
                              "--drive N LIST",
                              "copy files out of the card's ext4 partition",
                              {{"--drive", "N", "the drive to open for the copy"}},
                              CopyFrom,
                              "LIST is a copy list of card files and host targets (make-copy-list --from).\n"
                              "A file missing on the card leaves its host file empty and stops the run; the\n"
                              "records that failed or were not reached are named, and the exit code is 4.\n"
                              "A symbolic link on the card becomes one with the same target (on Windows a\n"
                              "file holding the target).\n"}};
const Registration kList{{"list",
                          "--drive N [--dirs] OUTFILE|-",
                          "write the ext4 tree into OUTFILE (- : standard output)",
                          {{"--drive", "N", "the drive to open"}, {"--dirs", nullptr, "list folders too"}},
                          List,
                          "One path per line; on standard output a symbolic link shows as PATH -> TARGET.\n"
                          "Control characters in names (bytes 0x01-0x1f, 0x7f) are shown as \\xHH; other\n"
                          "bytes, a backslash too, as they are.  With --json: a JSON array of {path, type}\n"
                          "on standard output (type file, dir, symlink with its target, chardev, blockdev,\n"
                          "fifo, socket); from an older service only file and dir.\n"}};
const Registration kMakeCopyList{{"make-copy-list",
                                  "[--from [--drive N]] HOSTDIR EXT4DIR LIST",
                                  "write a copy list of HOSTDIR's tree into EXT4DIR",
                                  {{"--from", nullptr, "a list of EXT4DIR's files back into HOSTDIR (for copy-from)"},
                                   {"--drive", "N", "with --from: list the card's EXT4DIR and make HOSTDIR's folders"}},
                                  MakeCopyList,
                                  "Each folder's record comes first, then its files, then its subfolders.\n"
                                  "--from alone mirrors HOSTDIR's own tree: its folders and files must exist.\n"
                                  "--from --drive N asks the service for the card's tree below EXT4DIR (as `list`\n"
                                  "does), makes each of its folders below HOSTDIR (HOSTDIR too) and lists every\n"
                                  "file; copy-from --drive N LIST then copies them.  The service's listing leaves\n"
                                  "out names that begin with a dot, and so does the list.  Names holding control\n"
                                  "characters are left out with a message; a link is copied as a link.\n"}};

}  // namespace
}  // namespace tavrix::cli
