// A recipe names the inputs of a full format once, in a TOML file
// (`tavrix format --recipe card.toml`), so that a card's preparation is one
// short command line that a script or a colleague can repeat.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/cli/cli.h"

namespace tavrix::cli {

// What a recipe says, in the form of the command-line options that say the
// same: values by option name ("--boot" -> absolute path), and flags
// ("--no-verify", "--all-chunks").
struct Recipe {
  std::map<std::string, std::string> values;
  std::vector<std::string> flags;
};

// Reads a recipe's text.  `shownPath` names the recipe in messages; its
// relative paths are taken from `folder` (an absolute UTF-8 path).  A key
// the format does not know, a value of the wrong type or out of range and
// text that is no TOML give no recipe at all: nullopt, with `*error` saying
// "PATH:LINE: why".
[[nodiscard]] std::optional<Recipe> ParseRecipe(std::string_view text, const std::string& shownPath,
                                                const std::string& folder, std::string* error);

// Reads the recipe file `path` (relative paths in it are taken from its own
// folder).  On failure the reason is printed as `command`'s usage error.
[[nodiscard]] std::optional<Recipe> LoadRecipe(const Subcommand& command, const std::string& path);

// The options of `recipe` that the command line leaves open, added to
// `args`: an option of the line replaces what the recipe says of the same
// input (--copy-list and --copy-dir are one input, as are --verify and
// --no-verify, and --all-chunks and --written-chunks-only).
void MergeRecipe(const Recipe& recipe, Args* args);

}  // namespace tavrix::cli
