// The parts every subcommand shares: its table entry, usage messages, the
// drive argument and JSON strings.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "client/cli/cli.h"
#include "client/cli/drive_list.h"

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

std::string UsageLine(const Subcommand& command) {
  return std::string("usage: tavrix ") + command.name + (command.synopsis[0] != '\0' ? " " : "") + command.synopsis;
}

int UsageError(const Subcommand& command, const std::string& message) {
  std::fprintf(stderr, "tavrix %s: %s\n%s\n(tavrix %s --help tells more)\n", command.name, message.c_str(),
               UsageLine(command).c_str(), command.name);
  return kExitUsage;
}

bool DriveArgument(const Subcommand& command, const Args& args, std::uint32_t* drive) {
  const std::string* text = args.Value("--drive");
  if (text == nullptr) {
    std::fprintf(stderr,
                 "tavrix %s: no drive named: the service closes the card when a client goes away, so a card\n"
                 "command opens it itself: name it with --drive N (tavrix list-drives shows the drives)\n",
                 command.name);
    return false;
  }
  char* end = nullptr;
  const unsigned long n = std::strtoul(text->c_str(), &end, 0);
  if (text->empty() || *end != '\0' || (*text)[0] == '-' || n > kArgumentMask) {
    std::fprintf(stderr, "tavrix %s: --drive takes a drive number, not \"%s\"\n", command.name, text->c_str());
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
