// The `tavrix` command-line client: one subcommand per service command.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "protocol/json_text.h"
#include "protocol/pipe_name.h"

namespace tavrix::cli {

// What the process's exit code tells a script (documented in the README).
enum ExitCode : int {
  kExitDone = 0,            // everything done
  kExitServiceFailed = 1,   // the service reported a failure (or a local step failed)
  kExitUsage = 2,           // the command line cannot be carried out
  kExitNoConnection = 3,    // the service cannot be reached
  kExitRecordsFailed = 4,   // the command finished, but some copy-list records failed
  kExitCardIncomplete = 5,  // check: the card's format did not finish (no or not every boot signature)
  kExitCardDamaged = 6,     // check: the card is signed bootable, but a part of it is wrong
};

struct Options {
  std::string pipe = kDefaultPipeName;
  bool quiet = false;
  bool json = false;
  std::uint32_t timeoutSeconds = 0;  // --timeout: how long to wait for a busy service; 0: as long as it takes
};

// One option of a subcommand.  A new option is one line in its subcommand's
// table; the parser and the help text read the table.
struct OptionInfo {
  const char* name;       // "--drive"
  const char* valueName;  // "N", or nullptr for a flag
  const char* help;
};

// The command line after the options were sorted out: options may stand
// anywhere, "--" ends them.
struct Args {
  std::map<std::string, std::string> values;  // options with a value, by name
  std::vector<std::string> flags;             // options without one, in order
  std::vector<std::string> positional;

  bool Flag(const std::string& name) const;
  const std::string* Value(const std::string& name) const;
};

struct Subcommand {
  const char* name;
  const char* synopsis;  // the words after the name, for the usage line
  const char* summary;   // one line for the overview
  std::vector<OptionInfo> options;
  int (*run)(Client& client, const Options& options, const Args& args);
  const char* details = nullptr;  // more text for `tavrix NAME --help`
  bool severalDrives = false;     // --drive takes a list: the command runs on several cards at once
};

// Each file of the CLI registers its subcommands in this table.
std::vector<Subcommand>& Subcommands();
struct Registration {
  explicit Registration(Subcommand command) { Subcommands().push_back(std::move(command)); }
};

// The usage line of one subcommand, and the message for a command line it
// cannot take (to standard error; returns kExitUsage).
std::string UsageLine(const Subcommand& command);
// A byte count as people read it: "7.4 GiB", "512.0 MiB", "3.0 KiB".
std::string SizeText(std::uint64_t bytes);
int UsageError(const Subcommand& command, const std::string& message);
// The subcommand of this name (nullptr if none).
const Subcommand* FindSubcommand(const std::string& name);
// The subcommand a mistyped word most likely meant; nullptr when none is near.
const Subcommand* ClosestSubcommand(const std::string& word);

// Prints log lines as they arrive and a progress display on a terminal.
// `display` may name the steps of the command (the format's steps); when
// absent, the bar shows the command's percent alone.
struct ProgressDisplay;
FrameCallbacks ConsoleCallbacks(const Options& options, const ProgressDisplay* display = nullptr);
// Ends the progress display (if one was drawn) before other output; a
// finished command's display shows its end (100 %, done) first.
enum class ProgressEnd;
void FinishProgress(ProgressEnd end);
void FinishProgress();  // stopped: no end is drawn
// Prints "ok" or the error with its name and meaning; returns the exit code.
int ReportReply(const std::optional<Reply>& reply, const Options& options);

// The card commands name the drive with --drive N: the service closes the
// card when a client goes away, so it is opened in the command's own
// connection.  False (with the message printed) when N is missing or bad.
[[nodiscard]] bool DriveArgument(const Subcommand& command, const Args& args, std::uint32_t* drive);
// format, copy-to and check also take a list, --drive 0,2,3: the drives in
// the order given, or the exit code of a usage error (printed).
[[nodiscard]] std::optional<int> DriveListArgument(const Subcommand& command, const Args& args,
                                                   std::vector<std::uint32_t>* drives);
// Connects and opens the drive; an exit code when either fails (with
// --json, after the failure's object for `command`).
[[nodiscard]] std::optional<int> ConnectAndOpen(Client& client, const Options& options, std::uint32_t drive,
                                                const char* command);

// The --json summary of a command that changes the card: the command, its
// result and exit code, the error, the time, and `fields` (",\"name\":value...").
void PrintJsonSummary(const char* command, const std::optional<Reply>& reply, int exitCode, std::uint32_t elapsedMs,
                      const std::string& fields);

// make-copy-list's work: {HOSTDIR, EXT4DIR, LIST}; an exit code.
int WriteCopyList(bool fromCard, const std::vector<std::string>& hostDirCardDirList);

}  // namespace tavrix::cli
