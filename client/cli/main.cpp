// tavrix [--pipe NAME] [--quiet] [--json] [--timeout SECONDS] SUBCOMMAND ARGS...: options may
// stand anywhere on the line; "--" ends them.
#include <cstdio>
#include <string>
#include <vector>

#include "client/cli/cli.h"
#include "client/cli/json_answer.h"
#include "protocol/version.h"

using namespace tavrix;
using namespace tavrix::cli;

namespace {

// Options of every subcommand.
const std::vector<OptionInfo> kGlobalOptions = {
    {"--pipe", "NAME", "the service's pipe name or socket path"},
    {"--quiet", nullptr, "no progress and no log lines"},
    {"--json", nullptr, "machine-readable output on standard output"},
    {"--timeout", "SECONDS", "give up waiting for a service busy with another client (exit code 3)"},
    {"--help", nullptr, "this text"},
    {"--version", nullptr, "the program's version"},
};
// Short forms.
const std::vector<std::pair<std::string, std::string>> kShortOptions = {
    {"-p", "--pipe"}, {"-q", "--quiet"}, {"-h", "--help"}, {"-V", "--version"}};

void PrintOptions(std::FILE* out, const std::vector<OptionInfo>& options) {
  for (const OptionInfo& option : options) {
    std::string left = std::string("  ") + option.name;
    if (option.valueName != nullptr) left += std::string(" ") + option.valueName;
    std::fprintf(out, "%-28s %s\n", left.c_str(), option.help);
  }
}

void PrintOverview(std::FILE* out) {
  std::fprintf(out,
               "usage: tavrix [--pipe NAME] [--quiet] [--json] [--timeout SECONDS] SUBCOMMAND ...\n\n"
               "subcommands:\n");
  for (const Subcommand& command : Subcommands()) {
    std::fprintf(out, "  %-16s %s\n", command.name, command.summary);
  }
  std::fprintf(out, "\noptions of every subcommand:\n");
  PrintOptions(out, kGlobalOptions);
  std::fprintf(out,
               "\nNAME is the service's pipe name (default %s) or a socket path.\n"
               "`tavrix SUBCOMMAND --help` describes one subcommand.\n"
               "Exit codes: 0 done, 1 the service reported a failure, 2 usage, 3 cannot connect,\n"
               "4 finished but some copy-list records failed, 5 check: the card is incomplete,\n"
               "6 check: the card is damaged.\n",
               kDefaultPipeName);
}

void PrintHelp(const Subcommand& command) {
  std::printf("%s\n%s\n", UsageLine(command).c_str(), command.summary);
  if (command.details != nullptr) std::printf("\n%s", command.details);
  if (!command.options.empty()) {
    std::printf("\noptions:\n");
    PrintOptions(stdout, command.options);
  }
  std::printf("\noptions of every subcommand:\n");
  PrintOptions(stdout, kGlobalOptions);
}

const OptionInfo* FindOption(const std::vector<OptionInfo>& options, const std::string& name) {
  for (const OptionInfo& option : options) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

std::string LongName(const std::string& word) {
  for (const auto& [shortName, longName] : kShortOptions) {
    if (word == shortName) return longName;
  }
  return word;
}

// A day: more is a typing slip rather than a wait anybody means.
constexpr std::uint32_t kLongestTimeoutSeconds = 86400;

[[nodiscard]] bool ParseSeconds(const std::string& text, std::uint32_t* seconds) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long parsed = std::stoul(text);
  if (parsed < 1 || parsed > kLongestTimeoutSeconds) return false;
  *seconds = static_cast<std::uint32_t>(parsed);
  return true;
}

bool IsOption(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

// The subcommand is the first word that names one and is not a global
// option's value (a subcommand's own options may come before it).
const Subcommand* FindCommandWord(const std::vector<std::string>& words, std::size_t* at) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--") break;
    if (IsOption(words[i])) {
      const std::string name = LongName(words[i].substr(0, words[i].find('=')));
      const OptionInfo* global = FindOption(kGlobalOptions, name);
      if (global != nullptr && global->valueName != nullptr && words[i].find('=') == std::string::npos) ++i;
      continue;
    }
    if (const Subcommand* command = FindSubcommand(words[i]); command != nullptr) {
      *at = i;
      return command;
    }
  }
  return nullptr;
}

// A word where the subcommand should be, with the one it most likely meant.
int UnknownSubcommand(const std::string& word) {
  const Subcommand* meant = ClosestSubcommand(word);
  const std::string message =
      "unknown subcommand " + word + (meant != nullptr ? std::string("; did you mean ") + meant->name + "?" : "");
  std::fprintf(stderr, "tavrix: %s\n", message.c_str());
  NoteFailure(message);
  PrintOverview(stderr);
  return kExitUsage;
}

// --json is known before the line is read, so that even a line that
// cannot be read is answered in JSON.
bool AsksForJson(const std::vector<std::string>& words) {
  for (const std::string& word : words) {
    if (word == "--") return false;
    if (word == "--json") return true;
  }
  return false;
}

int RunCommandLine(const std::vector<std::string>& words, const Subcommand** named) {
  std::size_t commandAt = words.size();
  const Subcommand* command = FindCommandWord(words, &commandAt);
  *named = command;

  Options options;
  Args args;
  bool help = false, version = false;
  bool optionsEnded = false;
  std::string stray;  // the first word before the subcommand that is none
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i == commandAt) continue;
    const std::string& word = words[i];
    if (!optionsEnded && word == "--") {
      optionsEnded = true;
      continue;
    }
    if (optionsEnded || !IsOption(word)) {
      if (command == nullptr || i < commandAt) {
        if (stray.empty()) stray = word;
      } else {
        args.positional.push_back(word);
      }
      continue;
    }
    const std::size_t equals = word.find('=');
    const std::string name = LongName(word.substr(0, equals));
    const OptionInfo* option = FindOption(kGlobalOptions, name);
    const bool global = option != nullptr;
    if (!global && command != nullptr) option = FindOption(command->options, name);
    if (option == nullptr) {
      if (command != nullptr) return UsageError(*command, "unknown option " + word);
      // The option of a subcommand that was mistyped: the word is the fault.
      if (!stray.empty()) return UnknownSubcommand(stray);
      std::fprintf(stderr, "tavrix: unknown option %s\n", word.c_str());
      NoteFailure("unknown option " + word);
      PrintOverview(stderr);
      return kExitUsage;
    }
    std::string value;
    if (option->valueName != nullptr) {
      if (equals != std::string::npos) {
        value = word.substr(equals + 1);
      } else if (i + 1 < words.size() && i + 1 != commandAt) {
        value = words[++i];
      } else {
        const std::string message =
            std::string("option ") + option->name + " needs a value (" + option->valueName + ")";
        if (command != nullptr) return UsageError(*command, message);
        std::fprintf(stderr, "tavrix: %s\n", message.c_str());
        NoteFailure(message);
        return kExitUsage;
      }
    } else if (equals != std::string::npos) {
      const std::string message = std::string("option ") + option->name + " takes no value";
      if (command != nullptr) return UsageError(*command, message);
      std::fprintf(stderr, "tavrix: %s\n", message.c_str());
      NoteFailure(message);
      return kExitUsage;
    }
    if (name == "--pipe") {
      options.pipe = value;
    } else if (name == "--quiet") {
      options.quiet = true;
    } else if (name == "--json") {
      options.json = true;
    } else if (name == "--timeout") {
      if (!ParseSeconds(value, &options.timeoutSeconds)) {
        const std::string message = "option --timeout takes a whole number of seconds from 1 to " +
                                    std::to_string(kLongestTimeoutSeconds) + ", not \"" + value + "\"";
        if (command != nullptr) return UsageError(*command, message);
        std::fprintf(stderr, "tavrix: %s\n", message.c_str());
        return kExitUsage;
      }
    } else if (name == "--help") {
      help = true;
    } else if (name == "--version") {
      version = true;
    } else if (option->valueName != nullptr) {
      // A second value would silently replace the first: the command would
      // act on another drive or file than one the line names.
      if (const auto given = args.values.find(name); given != args.values.end()) {
        std::string message =
            "option " + name + " is given twice (" + given->second + " and " + value + "); it takes one value";
        if (name == "--drive" && command->severalDrives) {
          message += ": name several drives in one, " + name + " " + given->second + "," + value;
        }
        return UsageError(*command, message);
      }
      args.values[name] = value;
    } else {
      args.flags.push_back(name);
    }
  }

  // Asked for as text: the text is the answer, --json or not.
  if (version || help) MarkAnswered();
  if (version) {
    std::printf("tavrix %s\n", kTavrixVersion);
    return kExitDone;
  }
  if (help) {
    if (command != nullptr) {
      PrintHelp(*command);
    } else {
      PrintOverview(stdout);
    }
    return kExitDone;
  }
  if (command == nullptr) {
    if (!stray.empty()) return UnknownSubcommand(stray);
    NoteFailure("no subcommand named");
    PrintOverview(stderr);
    return kExitUsage;
  }
  if (!stray.empty()) return UsageError(*command, "unexpected word before the subcommand: " + stray);
  Client client;
  const int exitCode = command->run(client, options, args);
  // A script's next program (tavrix-ext4 on the card, say) must find the
  // card free once this one has ended.
  client.Finish();
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  SetJsonAnswers(AsksForJson(words));
  const Subcommand* command = nullptr;
  const int exitCode = RunCommandLine(words, &command);
  EnsureJsonAnswer(command != nullptr ? command->name : "", exitCode);
  return exitCode;
}
