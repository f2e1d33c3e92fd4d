// tavrix [--pipe NAME] [--quiet] SUBCOMMAND ARGS...
#include <cstdio>
#include <cstring>

#include "client/cli/cli.h"

using namespace tavrix;
using namespace tavrix::cli;

namespace {
void PrintUsage() {
  std::fprintf(stderr, "usage: tavrix [--pipe NAME] [--quiet] SUBCOMMAND ...\n\nsubcommands:\n");
  for (const Subcommand& command : Subcommands()) std::fprintf(stderr, "  %s %s\n", command.name, command.usage);
  std::fprintf(stderr, "\nNAME is the service's pipe name (default %s) or a socket path.\n", kDefaultPipeName);
}
}  // namespace

int main(int argc, char** argv) {
  Options options;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if ((std::strcmp(argv[i], "--pipe") == 0 || std::strcmp(argv[i], "-p") == 0) && i + 1 < argc) {
      options.pipe = argv[++i];
    } else if (std::strcmp(argv[i], "--quiet") == 0 || std::strcmp(argv[i], "-q") == 0) {
      options.quiet = true;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      PrintUsage();
      return 0;
    } else {
      std::fprintf(stderr, "tavrix: unknown option %s\n", argv[i]);
      PrintUsage();
      return 2;
    }
  }
  if (i >= argc) {
    PrintUsage();
    return 2;
  }
  const std::string name = argv[i++];
  const std::vector<std::string> args(argv + i, argv + argc);
  for (const Subcommand& command : Subcommands()) {
    if (name != command.name) continue;
    Client client;
    if (command.run == nullptr) return 2;
    return command.run(client, options, args);
  }
  std::fprintf(stderr, "tavrix: unknown subcommand %s\n", name.c_str());
  PrintUsage();
  return 2;
}
