// The `tavrix` command-line client: one subcommand per service command.
#pragma once

#include <string>
#include <vector>

#include "client/client.h"
#include "protocol/pipe_name.h"

namespace tavrix::cli {

struct Options {
  std::string pipe = kDefaultPipeName;
  bool quiet = false;
};

// Prints log lines as they arrive and a progress bar on a terminal.
FrameCallbacks ConsoleCallbacks(const Options& options);
// Ends the progress bar line (if one was drawn) before other output.
void FinishProgress();
// Prints "ok" or the error with its name and meaning; returns the process
// exit code.
int ReportReply(const std::optional<Reply>& reply);

struct Subcommand {
  const char* name;
  const char* usage;
  int (*run)(Client& client, const Options& options, const std::vector<std::string>& args);
};

// Each file of the CLI registers its subcommands in this table.
std::vector<Subcommand>& Subcommands();
struct Registration {
  explicit Registration(Subcommand command) { Subcommands().push_back(command); }
};

}  // namespace tavrix::cli
