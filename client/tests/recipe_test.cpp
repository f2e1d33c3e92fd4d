// The format's recipe, in-process: which options each key gives, where its
// relative paths lead, what the command line overrides, and the line that a
// refused recipe names.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "client/cli/recipe.h"

namespace tavrix::cli {
namespace {

using Values = std::map<std::string, std::string>;
using Flags = std::vector<std::string>;

struct Accepted {
  const char* name;
  std::string text;
  Values values;
  Flags flags;
};

TEST(RecipeTest, EveryKeyGivesItsOption) {
  const std::vector<Accepted> cases = {
      {"every key with a copy list",
       "p1_sectors = 65536\n"
       "p2_sectors = 8192\n"
       "boot = \"boot.bin\"\n"
       "rootfs = \"img/root.img\"\n"
       "extra = \"/elsewhere/extra.img\"\n"
       "copy_list = \"files.list\"\n"
       "verify = false\n"
       "chunks = \"all\"\n",
       {{"--p1-sectors", "65536"},
        {"--p2-sectors", "8192"},
        {"--boot", "/cards/r/boot.bin"},
        {"--rootfs", "/cards/r/img/root.img"},
        {"--extra", "/elsewhere/extra.img"},
        {"--copy-list", "/cards/r/files.list"}},
       {"--no-verify", "--all-chunks"}},
      {"a copy folder and the defaults named",
       "copy_dir = \"tree\"\nverify = true\nchunks = \"written\"\n",
       {{"--copy-dir", "/cards/r/tree"}},
       {"--verify", "--written-chunks-only"}},
      // Relative paths are the recipe folder's, not the working folder's.
      {"paths that leave the recipe's folder",
       "boot = \"../shared/./boot.bin\"\nrootfs = './root.img'\n",
       {{"--boot", "/cards/shared/boot.bin"}, {"--rootfs", "/cards/r/root.img"}},
       {}},
      {"TOML's other integer forms",
       "p1_sectors = 0x10000\np2_sectors = 8_192\n",
       {{"--p1-sectors", "65536"}, {"--p2-sectors", "8192"}},
       {}},
      {"the largest sector count", "p2_sectors = 2147483647\n", {{"--p2-sectors", "2147483647"}}, {}},
      {"comments and blank lines",
       "# the lab's card\n\nboot = \"b.img\"  # signed\n",
       {{"--boot", "/cards/r/b.img"}},
       {}},
      {"an empty recipe", "", {}, {}},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const std::optional<Recipe> recipe = ParseRecipe(c.text, "card.toml", "/cards/r", &error);
    ASSERT_TRUE(recipe.has_value()) << error;
    EXPECT_EQ(recipe->values, c.values);
    Flags flags = recipe->flags, expected = c.flags;
    std::sort(flags.begin(), flags.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(flags, expected);
  }
}

struct Refused {
  const char* name;
  std::string text;
  std::string error;
};

TEST(RecipeTest, AFaultIsNamedWithItsLine) {
  const std::string keys =
      "(a recipe takes p1_sectors, p2_sectors, boot, rootfs, extra, copy_list, copy_dir, verify, "
      "chunks)";
  const std::vector<Refused> cases = {
      {"an unknown key", "p1_sectors = 65536\n\nbot = \"b.img\"\n", "lab/card.toml:3: unknown key \"bot\" " + keys},
      {"an option's own name", "boot = \"b\"\np1-sectors = 5\n", "lab/card.toml:2: unknown key \"p1-sectors\" " + keys},
      {"a table", "boot = \"b\"\n[card]\nboot = \"c\"\n", "lab/card.toml:2: unknown key \"card\" " + keys},
      {"sectors in quotes", "boot = \"b\"\np1_sectors = \"65536\"\n",
       "lab/card.toml:2: p1_sectors takes an integer (sectors of 512 bytes), not a string"},
      {"sectors as a fraction", "p2_sectors = 8192.5\n",
       "lab/card.toml:1: p2_sectors takes an integer (sectors of 512 bytes), not a floating-point number"},
      {"no sectors", "p1_sectors = 0\n",
       "lab/card.toml:1: p1_sectors is 0; it takes a number of sectors from 1 to 2147483647"},
      {"negative sectors", "p2_sectors = -8\n",
       "lab/card.toml:1: p2_sectors is -8; it takes a number of sectors from 1 to 2147483647"},
      {"more sectors than a request holds", "p1_sectors = 2147483648\n",
       "lab/card.toml:1: p1_sectors is 2147483648; it takes a number of sectors from 1 to 2147483647"},
      {"a path without quotes", "\n\nrootfs = 7\n", "lab/card.toml:3: rootfs takes a path in quotes, not an integer"},
      {"a list of paths", "extra = [\"a\", \"b\"]\n", "lab/card.toml:1: extra takes a path in quotes, not an array"},
      {"an empty path", "copy_list = \"\"\n", "lab/card.toml:1: copy_list is an empty path"},
      {"a NUL in a path", "boot = \"b.img\\u0000.old\"\n", "lab/card.toml:1: boot holds a NUL character"},
      {"verify in words", "verify = \"yes\"\n", "lab/card.toml:1: verify takes true or false, not a string"},
      {"chunks of another name", "chunks = \"some\"\n",
       "lab/card.toml:1: chunks takes \"written\" or \"all\", not \"some\""},
      {"chunks as a flag", "chunks = true\n", "lab/card.toml:1: chunks takes \"written\" or \"all\", not a boolean"},
      {"both ways to fill the data partition", "copy_dir = \"tree\"\nboot = \"b\"\ncopy_list = \"l\"\n",
       "lab/card.toml:3: copy_list and copy_dir exclude each other"},
      // The first fault on the page, whatever the keys' order.
      {"two faults", "zzz = 1\naaa = 2\n", "lab/card.toml:1: unknown key \"zzz\" " + keys},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(ParseRecipe(c.text, "lab/card.toml", "/lab", &error).has_value());
    EXPECT_EQ(error, c.error);
  }
}

// Text that is no TOML: the parser's reason after the path and the line.
TEST(RecipeTest, TextThatIsNoTomlIsNamedWithItsLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"boot = \"b.img\"\nrootfs = \"r.img\n", "card.toml:2: not valid TOML: "},
      {"boot = \"b\"\n\n\np1_sectors 65536\n", "card.toml:4: not valid TOML: "},
      {"boot = \"b\"\nboot = \"c\"\n", "card.toml:2: not valid TOML: "},
      {"p1_sectors = 1\nboot = \"b\" rootfs = \"r\"\n", "card.toml:2: not valid TOML: "},
  };
  for (const auto& [text, start] : cases) {
    SCOPED_TRACE(text);
    std::string error;
    EXPECT_FALSE(ParseRecipe(text, "card.toml", "/r", &error).has_value());
    EXPECT_EQ(error.rfind(start, 0), 0u) << error;
    EXPECT_GT(error.size(), start.size()) << "the parser's reason is left out";
  }
}

struct Override {
  const char* name;
  Values lineValues;
  Flags lineFlags;
  Values values;
  Flags flags;
};

// The recipe: boot, p1 sectors, a copy folder, no read-back, every chunk.
TEST(RecipeTest, TheCommandLineOverridesTheSameInput) {
  Recipe recipe;
  recipe.values = {{"--boot", "/r/boot.bin"}, {"--p1-sectors", "65536"}, {"--copy-dir", "/r/tree"}};
  recipe.flags = {"--no-verify", "--all-chunks"};
  const std::vector<Override> cases = {
      {"nothing on the line",
       {{"--drive", "0,1"}},
       {},
       {{"--drive", "0,1"}, {"--boot", "/r/boot.bin"}, {"--p1-sectors", "65536"}, {"--copy-dir", "/r/tree"}},
       {"--no-verify", "--all-chunks"}},
      {"a value",
       {{"--boot", "/line/boot.bin"}, {"--p1-sectors", "4096"}},
       {},
       {{"--boot", "/line/boot.bin"}, {"--p1-sectors", "4096"}, {"--copy-dir", "/r/tree"}},
       {"--no-verify", "--all-chunks"}},
      {"the other option of the input",
       {{"--copy-list", "/line/files.list"}},
       {"--verify", "--written-chunks-only"},
       {{"--copy-list", "/line/files.list"}, {"--boot", "/r/boot.bin"}, {"--p1-sectors", "65536"}},
       {"--verify", "--written-chunks-only"}},
      {"the same flag",
       {},
       {"--no-verify"},
       {{"--boot", "/r/boot.bin"}, {"--p1-sectors", "65536"}, {"--copy-dir", "/r/tree"}},
       {"--no-verify", "--all-chunks"}},
  };
  for (const Override& c : cases) {
    SCOPED_TRACE(c.name);
    Args args;
    args.values = c.lineValues;
    args.flags = c.lineFlags;
    MergeRecipe(recipe, &args);
    EXPECT_EQ(args.values, c.values);
    Flags flags = args.flags, expected = c.flags;
    std::sort(flags.begin(), flags.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(flags, expected);
  }
}

}  // namespace
}  // namespace tavrix::cli
