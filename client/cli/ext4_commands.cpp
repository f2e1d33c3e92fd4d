// copy-to, copy-from, list and make-copy-list: the card's ext4 partition.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "client/cli/cli.h"
#include "client/cli/connect.h"
#include "protocol/copy_list_record.h"
#include "protocol/error_codes.h"

namespace fs = std::filesystem;

namespace tavrix::cli {
namespace {

// The service opens the path itself, from its own working folder: hand it
// an absolute one.
[[nodiscard]] bool AbsoluteHostPath(const std::string& text, std::string* path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(fs::path(text), error);
  if (error || text.empty()) return false;
  *path = absolute.lexically_normal().string();
  // The payload area holds 1024 bytes, the NUL included.
  return path->size() < kPayloadCapacity;
}

// [--drive N] ARG...: the service closes the card when a client goes away,
// so the card is opened in the same connection as the command.
struct CardArgs {
  bool openDrive = false;
  std::uint32_t drive = 0;
  std::vector<std::string> rest;
};

[[nodiscard]] bool ParseCardArgs(const std::vector<std::string>& args, CardArgs* out) {
  std::size_t i = 0;
  if (i < args.size() && args[i] == "--drive") {
    if (i + 1 >= args.size()) return false;
    char* end = nullptr;
    const unsigned long drive = std::strtoul(args[i + 1].c_str(), &end, 0);
    if (args[i + 1].empty() || *end != '\0' || drive > kArgumentMask) return false;
    out->openDrive = true;
    out->drive = static_cast<std::uint32_t>(drive);
    i += 2;
  }
  out->rest.assign(args.begin() + static_cast<long>(i), args.end());
  return true;
}

[[nodiscard]] int PathCommand(Client& client, const Options& options, const CardArgs& card, std::uint32_t code,
                              const std::string& argument, const char* usage) {
  std::string path;
  if (!AbsoluteHostPath(argument, &path)) {
    std::fprintf(stderr, "tavrix: unusable path %s\nusage: tavrix %s\n", argument.c_str(), usage);
    return 2;
  }
  if (!ConnectOrComplain(client, options)) return 2;
  if (card.openDrive) {
    const auto opened = client.Call(CMD_OPEN_DRIVE | card.drive, {}, ConsoleCallbacks(options));
    if (!opened || opened->Failed()) return ReportReply(opened);
  }
  std::vector<std::uint8_t> payload;
  AppendString(payload, path);
  const auto reply = client.Call(code, payload, ConsoleCallbacks(options));
  if (reply && reply->Failed() && reply->ErrorCode() == ERR_NO_DRIVE && !card.openDrive) {
    std::fprintf(stderr, "tavrix: no card open in this connection; name it with --drive N\n");
  }
  return ReportReply(reply);
}

int CopyTo(Client& client, const Options& options, const std::vector<std::string>& args) {
  CardArgs card;
  if (!ParseCardArgs(args, &card) || card.rest.size() != 1) {
    std::fprintf(stderr, "usage: tavrix copy-to [--drive N] LIST\n");
    return 2;
  }
  return PathCommand(client, options, card, CMD_COPY_TO_DISK, card.rest[0], "copy-to [--drive N] LIST");
}

int CopyFrom(Client& client, const Options& options, const std::vector<std::string>& args) {
  CardArgs card;
  if (!ParseCardArgs(args, &card) || card.rest.size() != 1) {
    std::fprintf(stderr, "usage: tavrix copy-from [--drive N] LIST\n");
    return 2;
  }
  return PathCommand(client, options, card, CMD_COPY_FROM_DISK, card.rest[0], "copy-from [--drive N] LIST");
}

int List(Client& client, const Options& options, const std::vector<std::string>& args) {
  CardArgs card;
  const bool parsed = ParseCardArgs(args, &card);
  const bool withDirs = parsed && !card.rest.empty() && card.rest[0] == "--dirs";
  if (!parsed || card.rest.size() != (withDirs ? 2u : 1u)) {
    std::fprintf(stderr, "usage: tavrix list [--drive N] [--dirs] OUTFILE\n");
    return 2;
  }
  return PathCommand(client, options, card, withDirs ? CMD_LIST_FILES_AND_DIRS : CMD_LIST_FILES, card.rest.back(),
                     "list [--drive N] [--dirs] OUTFILE");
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

int MakeCopyList(Client&, const Options&, const std::vector<std::string>& args) {
  ListBuilder builder;
  std::vector<std::string> rest = args;
  if (!rest.empty() && rest[0] == "--from") {
    builder.fromCard = true;
    rest.erase(rest.begin());
  }
  const char* usage = "usage: tavrix make-copy-list [--from] HOSTDIR EXT4DIR LIST\n";
  if (rest.size() != 3) {
    std::fputs(usage, stderr);
    return 2;
  }
  std::string hostDir;
  std::error_code error;
  if (!AbsoluteHostPath(rest[0], &hostDir) || !fs::is_directory(hostDir, error)) {
    std::fprintf(stderr, "tavrix: not a directory: %s\n", rest[0].c_str());
    return 2;
  }
  std::string cardDir = rest[1];
  while (cardDir.size() > 1 && cardDir.back() == '/') cardDir.pop_back();
  if (cardDir.empty() || cardDir[0] != '/') {
    std::fprintf(stderr, "tavrix: EXT4DIR must be an absolute path (begin with /): %s\n", rest[1].c_str());
    return 2;
  }

  builder.Walk(fs::path(hostDir), cardDir);
  if (builder.failed) return 1;

  std::ofstream out(rest[2], std::ios::binary | std::ios::trunc);
  for (const auto& record : builder.records) {
    out.write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
  }
  out.close();
  if (!out) {
    std::fprintf(stderr, "tavrix: cannot write %s\n", rest[2].c_str());
    return 1;
  }
  std::printf("%zu records\n", builder.records.size());
  return 0;
}

// Copy lists and listing files are host paths that the service opens itself.
const Registration kCopyTo{{"copy-to", "[--drive N] LIST      copy host files into the card's ext4 partition", CopyTo}};
const Registration kCopyFrom{{"copy-from", "[--drive N] LIST    copy files out of the card's ext4 partition", CopyFrom}};
const Registration kList{{"list", "[--drive N] [--dirs] OUTFILE\n"
                                  "                           write the ext4 tree (files; with --dirs also folders)",
                          List}};
const Registration kMakeCopyList{
    {"make-copy-list", "[--from] HOSTDIR EXT4DIR LIST\n"
                       "                           write a copy list of HOSTDIR's tree into EXT4DIR (with --from:\n"
                       "                           of EXT4DIR's files back into HOSTDIR, whose folders must exist)",
     MakeCopyList}};

}  // namespace
}  // namespace tavrix::cli
