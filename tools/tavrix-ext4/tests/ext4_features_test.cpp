// tavrix-ext4 on today's default ext4 and on file systems it can only read: the
// creator of `mkfs --features ext4`, and the read-only mount of the reading commands.
#include <map>
#include <sstream>
#include <string>

#include <unistd.h>

#include "ext4part/tests/test_support.h"

namespace {

using namespace ext4test;

CommandResult Tool(const std::string& image, const std::string& args) {
  return RunCommand(std::string(TAVRIX_EXT4_TOOL) + " " + Quote(image) + " " + args);
}

std::string Dumpe2fs(const std::string& image, const std::string& field) {
  std::istringstream lines(RunCommand("dumpe2fs -h " + Quote(image)).output);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind(field + ":", 0) == 0) {
      const std::size_t start = line.find_first_not_of(" \t", field.size() + 1);
      return start == std::string::npos ? "" : line.substr(start);
    }
  return "<missing>";
}

struct Ext4Size {
  const char* name;
  std::uint64_t bytes;
  const char* options;
  const char* blocks;  // as dumpe2fs shows them
};

const Ext4Size kSizes[] = {
    {"one_group_4k", 8 * kMiB, "", "2048"},
    {"flex_4k", 1200 * kMiB, "", "307200"},
    {"two_flex_groups_1k", 256 * kMiB, "--block-size 1024", "262144"},
    {"blocks_2k", 64 * kMiB, "--block-size 2048", "32768"},
    {"no_journal", 64 * kMiB, "--no-journal", "16384"},
};

}  // namespace

class Ext4ToolCreator : public ::testing::TestWithParam<Ext4Size> {};

// The file system is what mke2fs -t ext4 makes (but resize_inode), e2fsck finds it
// clean, the tool writes into it and the kernel reads it.
TEST_P(Ext4ToolCreator, MakesDefaultExt4) {
  const Ext4Size& s = GetParam();
  TempDir dir;
  const std::string image = dir.File("e.img");
  CommandResult r =
      Tool(image, "mkfs --features ext4 --size " + std::to_string(s.bytes) + " --label DATA " + s.options);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(E2fsckClean(image));
  std::string features =
      "ext_attr dir_index filetype extent 64bit flex_bg sparse_super large_file huge_file dir_nlink extra_isize "
      "metadata_csum";
  if (std::string(s.options).find("--no-journal") == std::string::npos) features = "has_journal " + features;
  EXPECT_EQ(Dumpe2fs(image, "Filesystem features"), features);
  EXPECT_EQ(Dumpe2fs(image, "Block count"), s.blocks);
  EXPECT_EQ(Dumpe2fs(image, "Filesystem volume name"), "DATA");
  // Two file systems made in a row differ in their UUIDs.
  const std::string uuid = Dumpe2fs(image, "Filesystem UUID");
  ASSERT_EQ(Tool(dir.File("f.img"), "mkfs --features ext4 --size " + std::to_string(8 * kMiB)).status, 0);
  EXPECT_NE(uuid, Dumpe2fs(dir.File("f.img"), "Filesystem UUID"));

  const std::vector<std::uint8_t> bytes = Pattern(3 * kMiB + 5, 7);
  WriteFile(dir.File("src"), bytes);
  r = Tool(image, "put " + Quote(dir.File("src")) + " /d/file");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(E2fsckClean(image));
  r = Tool(image, "get /d/file " + Quote(dir.File("back")));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(ReadFile(dir.File("back")), bytes);
  if (::geteuid() == 0) {
    const std::string mnt = dir.File("mnt");
    RunCommand("mkdir " + Quote(mnt));
    r = RunCommand("mount -o loop " + Quote(image) + " " + Quote(mnt));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(ReadFile(mnt + "/d/file"), bytes);
    WriteFile(mnt + "/d/kernel", Pattern(100000, 8));
    EXPECT_EQ(RunCommand("umount " + Quote(mnt)).status, 0);
    EXPECT_TRUE(E2fsckClean(image));
    r = Tool(image, "get /d/kernel " + Quote(dir.File("k")));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(ReadFile(dir.File("k")), Pattern(100000, 8));
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, Ext4ToolCreator, ::testing::ValuesIn(kSizes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Ext4ToolCreator, RefusesWhatCannotBeMade) {
  TempDir dir;
  for (const char* args : {"--size 65536", "--size 67108864 --block-size 3000", "--size 67108864 --block-size 512"}) {
    const CommandResult r = Tool(dir.File("x.img"), std::string("mkfs --features ext4 ") + args);
    EXPECT_NE(r.status, 0) << args;
    EXPECT_NE(r.output.find("EINVAL"), std::string::npos) << args << ": " << r.output;
  }
  const CommandResult r = Tool(dir.File("x.img"), "mkfs --features ext3");
  EXPECT_EQ(r.status, 2);
}

// A file system the kit reads but does not write: the reading commands work on a
// read-only mount and say why it is one; the writing commands fail and say why.
TEST(Ext4ToolReadOnly, ReadingCommandsOnAFileSystemTheKitDoesNotWrite) {
  TempDir dir;
  const std::string image = dir.File("i.img");
  MakeSparseFile(image, 64 * kMiB);
  ASSERT_EQ(RunCommand("mke2fs -q -F -t ext4 -O inline_data " + Quote(image)).status, 0);
  const std::vector<std::uint8_t> bytes = Pattern(200000, 3);
  WriteFile(dir.File("src"), bytes);
  RunCommand("debugfs -w -R " + Quote("write " + dir.File("src") + " big") + " " + Quote(image));
  const std::string before = RunCommand("md5sum < " + Quote(image)).output;

  CommandResult r = Tool(image, "ls /");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("big"), std::string::npos);
  EXPECT_NE(r.output.find("tavrix-ext4: " + image + " is read only here: the kit does not write inline_data\n"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("EXT:"), std::string::npos) << "the kit's lines only with --verbose: " << r.output;
  r = Tool(image, "get /big " + Quote(dir.File("back")));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(ReadFile(dir.File("back")), bytes);
  r = Tool(image, "stat /big");
  EXPECT_EQ(r.status, 0) << r.output;

  r = Tool(image, "put " + Quote(dir.File("src")) + " /new");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(
      r.output.find("tavrix-ext4: cannot mount " + image +
                    ": it uses inline_data, which the kit does not write (ls, cat, get and stat still read it)\n"),
      std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("EXT:"), std::string::npos) << r.output;
  r = RunCommand(std::string(TAVRIX_EXT4_TOOL) + " --verbose " + Quote(image) + " put " + Quote(dir.File("src")) +
                 " /new");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("EXT:ext4_mount: rc = 129"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("EXT:not supported: inline_data"), std::string::npos) << r.output;
  EXPECT_EQ(RunCommand("md5sum < " + Quote(image)).output, before) << "a refused or read-only run changed the image";
}

// A journal that must be replayed before anything is read, on a file system the kit
// may not write: nothing is read through the stale metadata.
TEST(Ext4ToolReadOnly, PendingJournalIsNeverReadAround) {
  TempDir dir;
  const std::string image = dir.File("p.img");
  MakeSparseFile(image, 64 * kMiB);
  ASSERT_EQ(RunCommand("mke2fs -q -F -t ext4 -O quota " + Quote(image)).status, 0);
  WriteFile(dir.File("blk"), Pattern(4096, 1));
  RunCommand("debugfs -w -f - " + Quote(image) + " <<'EOF'\njo\njw -b 30000 " + dir.File("blk") + "\njc\nEOF");
  ASSERT_NE(Dumpe2fs(image, "Filesystem features").find("needs_recovery"), std::string::npos);
  const CommandResult r = Tool(image, "ls /");
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("cannot mount " + image + ": needs recovery"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("EXT:"), std::string::npos) << r.output;
  const CommandResult verbose = RunCommand(std::string(TAVRIX_EXT4_TOOL) + " -v " + Quote(image) + " ls /");
  EXPECT_NE(verbose.status, 0) << verbose.output;
  EXPECT_NE(verbose.output.find("the kit does not write quota"), std::string::npos) << verbose.output;
  EXPECT_NE(verbose.output.find("EXT:ext4_recover: rc = 30"), std::string::npos) << verbose.output;
  EXPECT_NE(verbose.output.find("EXT:the journal must be replayed first"), std::string::npos) << verbose.output;
}
