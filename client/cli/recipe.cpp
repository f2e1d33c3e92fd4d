#include "client/cli/recipe.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

// Built header-only and without exceptions (the tavrix_toml target says
// so): a recipe that does not read is an answer, not a throw.
#include <toml++/toml.h>

#include "client/cli/host_checks.h"

namespace fs = std::filesystem;

namespace tavrix::cli {
namespace {

enum class KeyKind { Sectors, Path, Verify, Chunks };

struct RecipeKey {
  const char* key;
  KeyKind kind;
  const char* option;  // the option of the same meaning, for the value kinds
};

constexpr RecipeKey kKeys[] = {
    {"p1_sectors", KeyKind::Sectors, "--p1-sectors"},
    {"p2_sectors", KeyKind::Sectors, "--p2-sectors"},
    {"boot", KeyKind::Path, "--boot"},
    {"rootfs", KeyKind::Path, "--rootfs"},
    {"extra", KeyKind::Path, "--extra"},
    {"copy_list", KeyKind::Path, "--copy-list"},
    {"copy_dir", KeyKind::Path, "--copy-dir"},
    {"verify", KeyKind::Verify, nullptr},
    {"chunks", KeyKind::Chunks, nullptr},
};

// Options that name one input between them: the command line's one of a
// group replaces the recipe's, whichever of the group that is.
const std::vector<std::vector<std::string>> kSameInput = {
    {"--copy-list", "--copy-dir"},
    {"--verify", "--no-verify"},
    {"--all-chunks", "--written-chunks-only"},
};

const RecipeKey* FindKey(std::string_view key) {
  for (const RecipeKey& k : kKeys) {
    if (key == k.key) return &k;
  }
  return nullptr;
}

std::string KeyList() {
  std::string list;
  for (const RecipeKey& k : kKeys) list += (list.empty() ? "" : ", ") + std::string(k.key);
  return list;
}

const char* TypeName(toml::node_type type) {
  switch (type) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a floating-point number";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    default: return "nothing";
  }
}

fs::path HostPath(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

// A path of the recipe, from the recipe's folder unless it is absolute.
std::string FromFolder(const std::string& folder, const std::string& value) {
  const std::u8string joined = (HostPath(folder) / HostPath(value)).lexically_normal().u8string();
  return std::string(joined.begin(), joined.end());
}

// A fault found in the recipe, and the line it is on.
struct Fault {
  std::uint32_t line;
  std::string why;
};

// Takes one key's value into `recipe`; a fault when the value will not do.
std::optional<std::string> TakeValue(const RecipeKey& key, const toml::node& node, const std::string& folder,
                                     Recipe* recipe) {
  const std::string name = key.key;
  switch (key.kind) {
    case KeyKind::Sectors: {
      const auto* value = node.as_integer();
      if (value == nullptr) return name + " takes an integer (sectors of 512 bytes), not " + TypeName(node.type());
      const std::int64_t sectors = value->get();
      if (sectors <= 0 || sectors > INT32_MAX) {
        return name + " is " + std::to_string(sectors) + "; it takes a number of sectors from 1 to " +
               std::to_string(INT32_MAX);
      }
      recipe->values[key.option] = std::to_string(sectors);
      return std::nullopt;
    }
    case KeyKind::Path: {
      const auto* value = node.as_string();
      if (value == nullptr) return name + " takes a path in quotes, not " + TypeName(node.type());
      const std::string& path = value->get();
      if (path.empty()) return name + " is an empty path";
      // The request carries NUL-terminated paths: the service would open
      // another file than the one named.
      if (path.find('\0') != std::string::npos) return name + " holds a NUL character";
      recipe->values[key.option] = FromFolder(folder, path);
      return std::nullopt;
    }
    case KeyKind::Verify: {
      const auto* value = node.as_boolean();
      if (value == nullptr) return name + " takes true or false, not " + TypeName(node.type());
      recipe->flags.push_back(value->get() ? "--verify" : "--no-verify");
      return std::nullopt;
    }
    case KeyKind::Chunks: {
      const auto* value = node.as_string();
      if (value == nullptr) return name + " takes \"written\" or \"all\", not " + TypeName(node.type());
      if (value->get() == "written") {
        recipe->flags.push_back("--written-chunks-only");
      } else if (value->get() == "all") {
        recipe->flags.push_back("--all-chunks");
      } else {
        return name + " takes \"written\" or \"all\", not \"" + value->get() + "\"";
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Recipe> ParseRecipe(std::string_view text, const std::string& shownPath, const std::string& folder,
                                  std::string* error) {
  const auto at = [&shownPath](std::uint32_t line, const std::string& why) {
    return shownPath + ":" + std::to_string(line) + ": " + why;
  };
  toml::parse_result parsed = toml::parse(text, shownPath);
  if (!parsed) {
    *error = at(parsed.error().source().begin.line, "not valid TOML: " + std::string(parsed.error().description()));
    return std::nullopt;
  }
  const toml::table& table = parsed.table();
  // The table is in key order; the first fault on the page is the one named.
  std::vector<Fault> faults;
  Recipe recipe;
  std::uint32_t copyListLine = 0, copyDirLine = 0;
  for (const auto& [key, node] : table) {
    const std::uint32_t line = key.source().begin.line;
    const RecipeKey* known = FindKey(key.str());
    if (known == nullptr) {
      faults.push_back({line, "unknown key \"" + std::string(key.str()) + "\" (a recipe takes " + KeyList() + ")"});
      continue;
    }
    if (auto why = TakeValue(*known, node, folder, &recipe)) faults.push_back({line, *why});
    if (key.str() == "copy_list") copyListLine = line;
    if (key.str() == "copy_dir") copyDirLine = line;
  }
  if (copyListLine != 0 && copyDirLine != 0) {
    faults.push_back({std::max(copyListLine, copyDirLine), "copy_list and copy_dir exclude each other"});
  }
  if (!faults.empty()) {
    const Fault& first =
        *std::min_element(faults.begin(), faults.end(), [](const Fault& a, const Fault& b) { return a.line < b.line; });
    *error = at(first.line, first.why);
    return std::nullopt;
  }
  return recipe;
}

std::optional<Recipe> LoadRecipe(const Subcommand& command, const std::string& path) {
  std::string absolute;
  if (!AbsoluteHostPath(path, &absolute)) {
    static_cast<void>(UsageError(command, "unusable path for --recipe: \"" + path + "\""));
    return std::nullopt;
  }
  if (!CheckReadableFile(command, "the recipe", path)) return std::nullopt;
  std::ifstream in(HostPath(absolute), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) {
    static_cast<void>(UsageError(command, "the recipe " + path + " cannot be read"));
    return std::nullopt;
  }
  const std::u8string folder = HostPath(absolute).parent_path().u8string();
  std::string error;
  std::optional<Recipe> recipe = ParseRecipe(text.str(), path, std::string(folder.begin(), folder.end()), &error);
  if (!recipe) static_cast<void>(UsageError(command, error));
  return recipe;
}

void MergeRecipe(const Recipe& recipe, Args* args) {
  const auto named = [args](const std::string& option) {
    for (const std::vector<std::string>& group : kSameInput) {
      if (std::find(group.begin(), group.end(), option) == group.end()) continue;
      return std::any_of(group.begin(), group.end(),
                         [args](const std::string& o) { return args->Flag(o) || args->Value(o) != nullptr; });
    }
    return args->Flag(option) || args->Value(option) != nullptr;
  };
  // Decided before anything is added: the recipe's own options never
  // replace each other.
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::string> flags;
  for (const auto& [option, value] : recipe.values) {
    if (!named(option)) values.emplace_back(option, value);
  }
  for (const std::string& flag : recipe.flags) {
    if (!named(flag)) flags.push_back(flag);
  }
  for (auto& [option, value] : values) args->values[option] = value;
  args->flags.insert(args->flags.end(), flags.begin(), flags.end());
}

}  // namespace tavrix::cli
