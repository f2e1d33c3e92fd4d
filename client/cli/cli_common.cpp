// The parts every subcommand shares: its table entry, usage messages, the
// drive argument and JSON strings.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "client/cli/cli.h"
#include "client/cli/drive_list.h"
#include "client/cli/json_answer.h"

namespace tavrix::cli {

bool Args::Flag(const std::string& name) const { return std::find(flags.begin(), flags.end(), name) != flags.end(); }

const std::string* Args::Value(const std::string& name) const {
  const auto it = values.find(name);
  return it == values.end() ? nullptr : &it->second;
}

std::vector<Subcommand>& Subcommands() {
  static std::vector<Subcommand> table;
  return table;
}

const Subcommand* FindSubcommand(const std::string& name) {
  for (const Subcommand& command : Subcommands()) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

namespace {

// Edits (insert, delete, replace, swap of neighbours) that turn `a` into `b`.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

const Subcommand* ClosestSubcommand(const std::string& word) {
  const Subcommand* best = nullptr;
  std::size_t bestDistance = 0;
  for (const Subcommand& command : Subcommands()) {
    const std::string name = command.name;
    // A word that starts a name ("copy" of "copy-to") or is near it: two
    // edits at most, and fewer than the word has letters.
    const std::size_t distance = name.rfind(word, 0) == 0 && word.size() >= 3 ? 1 : EditDistance(word, name);
    if (distance > 2 || distance >= word.size()) continue;
    if (best == nullptr || distance < bestDistance) {
      best = &command;
      bestDistance = distance;
    }
  }
  return best;
}

std::string UsageLine(const Subcommand& command) {
  return std::string("usage: tavrix ") + command.name + (command.synopsis[0] != '\0' ? " " : "") + command.synopsis;
}

int UsageError(const Subcommand& command, const std::string& message) {
  std::fprintf(stderr, "tavrix %s: %s\n%s\n(tavrix %s --help tells more)\n", command.name, message.c_str(),
               UsageLine(command).c_str(), command.name);
  NoteFailure(message);
  return kExitUsage;
}

bool DriveArgument(const Subcommand& command, const Args& args, std::uint32_t* drive) {
  const std::string* text = args.Value("--drive");
  if (text == nullptr) {
    std::fprintf(stderr,
                 "tavrix %s: no drive named: the service closes the card when a client goes away, so a card\n"
                 "command opens it itself: name it with --drive N (tavrix list-drives shows the drives)\n",
                 command.name);
    NoteFailure("no drive named: name it with --drive N (tavrix list-drives shows the drives)");
    return false;
  }
  char* end = nullptr;
  const unsigned long n = std::strtoul(text->c_str(), &end, 0);
  if (text->empty() || *end != '\0' || (*text)[0] == '-' || n > kArgumentMask) {
    std::fprintf(stderr, "tavrix %s: --drive takes a drive number, not \"%s\"\n", command.name, text->c_str());
    NoteFailure("--drive takes a drive number, not \"" + *text + "\"");
    return false;
  }
  *drive = static_cast<std::uint32_t>(n);
  return true;
}

std::optional<int> DriveListArgument(const Subcommand& command, const Args& args, std::vector<std::uint32_t>* drives) {
  drives->clear();
  const std::string* text = args.Value("--drive");
  if (text == nullptr || text->find(',') == std::string::npos) {
    // One drive: as it always was.
    std::uint32_t drive = 0;
    if (!DriveArgument(command, args, &drive)) return kExitUsage;
    drives->push_back(drive);
    return std::nullopt;
  }
  std::string why;
  if (!ParseDriveList(*text, drives, &why)) return UsageError(command, why);
  return std::nullopt;
}

std::string SizeText(std::uint64_t bytes) {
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

}  // namespace tavrix::cli
