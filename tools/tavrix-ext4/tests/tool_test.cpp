// tavrix-ext4 from the command line, checked with e2fsprogs.
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "ext4part/tests/test_support.h"

namespace {

using namespace ext4test;

CommandResult Tool(const std::string& image, const std::string& args) {
  return RunCommand(std::string(TAVRIX_EXT4_TOOL) + " " + Quote(image) + " " + args);
}

std::map<std::string, std::string> Fields(const std::string& text) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos) fields[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return fields;
}

std::string Dumpe2fsField(const std::string& image, const std::string& name) {
  const std::map<std::string, std::string> fields = Fields(RunCommand("dumpe2fs -h " + Quote(image)).output);
  const auto it = fields.find(name);
  if (it == fields.end()) return "<missing>";
  const std::size_t start = it->second.find_first_not_of(" \t");
  return start == std::string::npos ? "" : it->second.substr(start);
}

class Ext4Tool : public ::testing::Test {
 protected:
  void SetUp() override {
    image = dir.File("fs.img");
    const CommandResult r = Tool(image, "mkfs --size " + std::to_string(128 * kMiB));
    ASSERT_EQ(r.status, 0) << r.output;
  }
  void Put(const std::string& hostName, const std::vector<std::uint8_t>& bytes, const std::string& path) {
    WriteFile(dir.File(hostName), bytes);
    const CommandResult r = Tool(image, "put " + Quote(dir.File(hostName)) + " " + Quote(path));
    ASSERT_EQ(r.status, 0) << r.output;
  }
  std::vector<std::uint8_t> DebugfsDump(const std::string& path) {
    const std::string out = dir.File("dumped");
    RunCommand("rm -f " + Quote(out) + "; debugfs -R " + Quote("dump " + path + " " + out) + " " + Quote(image));
    return ReadFile(out);
  }
  TempDir dir;
  std::string image;
};

TEST(Ext4ToolMkfs, PrintsTheGeometryThatDumpe2fsShows) {
  TempDir dir;
  const std::string image = dir.File("fs.img");
  const CommandResult r = Tool(image, "mkfs --size " + std::to_string(8 * kGiB + 100 * 4096) + " --label CARD");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::map<std::string, std::string> g = Fields(r.output);
  EXPECT_EQ(g.at("TotalBlocks"), "2097152");
  EXPECT_EQ(g.at("GroupCount"), "64");
  EXPECT_EQ(g.at("InodesPerGroup"), "8080");
  EXPECT_EQ(g.at("Inodes"), "517120");
  EXPECT_EQ(g.at("InodeCount"), "525200");
  EXPECT_EQ(g.at("InodeTableBlocks"), "505");
  EXPECT_EQ(g.at("JournalBlocks"), "32768");
  EXPECT_EQ(g.at("Label"), "CARD");
  EXPECT_EQ(g.at("SuperblockBackups"), "32768 98304 163840 229376 294912 819200 884736 1605632");
  EXPECT_EQ(Dumpe2fsField(image, "Block count"), g.at("TotalBlocks"));
  EXPECT_EQ(Dumpe2fsField(image, "Inode count"), g.at("Inodes"));
  EXPECT_EQ(Dumpe2fsField(image, "Inodes per group"), g.at("InodesPerGroup"));
  EXPECT_EQ(Dumpe2fsField(image, "Total journal blocks"), g.at("JournalBlocks"));
  EXPECT_EQ(Dumpe2fsField(image, "Filesystem volume name"), "CARD");
  EXPECT_TRUE(E2fsckClean(image));
}

TEST(Ext4ToolMkfs, WithoutJournal) {
  TempDir dir;
  const std::string image = dir.File("fs.img");
  const CommandResult r = Tool(image, "mkfs --size " + std::to_string(32 * kMiB) + " --no-journal");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Fields(r.output).at("JournalBlocks"), "0");
  EXPECT_EQ(Dumpe2fsField(image, "Filesystem features"), "dir_index filetype sparse_super large_file");
  EXPECT_TRUE(E2fsckClean(image));
}

// A file system inside a card image: nothing before the offset changes.
TEST(Ext4ToolMkfs, AtAnOffsetOfACardImage) {
  TempDir dir;
  const std::string card = dir.File("card.img");
  const std::vector<std::uint8_t> head = Pattern(kMiB, 4);
  WriteFile(card, head);
  const std::string target = card + "@" + std::to_string(kMiB);
  const CommandResult r =
      RunCommand(std::string(TAVRIX_EXT4_TOOL) + " " + Quote(target) + " mkfs --size " + std::to_string(64 * kMiB));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(ReadBytes(card, 0, kMiB), head);
  EXPECT_EQ(ReadFile(card).size(), 65 * kMiB);
  WriteFile(dir.File("f"), {9, 8, 7});
  ASSERT_EQ(
      RunCommand(std::string(TAVRIX_EXT4_TOOL) + " " + Quote(target) + " put " + Quote(dir.File("f")) + " /f").status,
      0);
  EXPECT_EQ(ReadBytes(card, 0, kMiB), head);
  const std::string part = dir.File("part.img");
  RunCommand("dd if=" + Quote(card) + " of=" + Quote(part) + " bs=1M skip=1 status=none");
  EXPECT_TRUE(E2fsckClean(part));
  const CommandResult cat = RunCommand("debugfs -R 'cat /f' " + Quote(part));
  EXPECT_NE(cat.output.find("\x09\x08\x07"), std::string::npos);
}

// A whole card image: the table tells where the file system is (once
// "EXT:ext4_mount: rc = 22" without a hint); IMAGE:N names a partition;
// @OFFSET takes K/M/G; a failed mount says why.
TEST(Ext4ToolCardImage, FindsTheDataPartitionOrTheOneNamed) {
  TempDir dir;
  const std::string card = dir.File("card.img");
  ASSERT_EQ(RunCommand("truncate -s 80M " + Quote(card)).status, 0);
  // Partition 1: basic data; partition 2: the card's data partition type.
  const CommandResult table = RunCommand(
      "printf 'label: gpt\\nstart=2048, size=8192, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n"
      "start=10240, size=131072, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\\n' | sfdisk -q " +
      Quote(card));
  ASSERT_EQ(table.status, 0) << table.output;
  const std::string tool = std::string(TAVRIX_EXT4_TOOL) + " ";
  ASSERT_EQ(RunCommand(tool + Quote(card + "@5M") + " mkfs --size " + std::to_string(64 * kMiB)).status, 0);
  WriteFile(dir.File("f"), {1, 2, 3});
  ASSERT_EQ(RunCommand(tool + Quote(card + ":2") + " put " + Quote(dir.File("f")) + " /found").status, 0);
  struct Case {
    std::string image;
    int status;
    std::string saying;
  };
  const std::vector<Case> cases = {
      {card, 0, "is a card image: partition 2 at offset 5242880"},
      {card + ":2", 0, "found"},
      {card + "@5M", 0, "found"},
      {card + "@5120K", 0, "found"},
      {card + "@5242880", 0, "found"},
      {card + ":3", 1, "has no partition 3"},
      {card + ":1", 1,
       "partition 1 holds no ext4 (no superblock at offset 1048576); the data partition is 2 (" + card + ":2)"},
      {card + "@0", 1, "no ext4 here"},
  };
  for (const Case& c : cases) {
    const CommandResult r = RunCommand(tool + Quote(c.image) + " ls /");
    EXPECT_EQ(r.status == 0 ? 0 : 1, c.status) << c.image << "\n" << r.output;
    EXPECT_NE(r.output.find(c.saying), std::string::npos) << c.image << "\n" << r.output;
  }
}

// The card's layout in small, in `card`: a FAT file system in partition 1,
// four more partitions, and partition 6 (32 MiB at sector 92160) of the
// data partition's type, left blank.
constexpr std::uint64_t kSmallCardP6 = 92160 * 512;

::testing::AssertionResult MakeSmallCard(const TempDir& dir, const std::string& card) {
  const std::string fat = dir.File("fat.img");
  const std::string basic = "type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n";
  for (const std::string& command :
       {"truncate -s 128M " + Quote(card),
        "printf 'label: gpt\\nstart=2048, size=81920, " + basic + "size=2048, " + basic + "size=2048, " + basic +
            "size=2048, " + basic + "size=2048, " + basic +
            "size=65536, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\\n' | sfdisk -q " + Quote(card),
        "mkfs.fat -F 32 -C " + Quote(fat) + " 40960 && dd if=" + Quote(fat) + " of=" + Quote(card) +
            " bs=1M seek=1 conv=notrunc status=none"}) {
    const CommandResult r = RunCommand(command);
    if (r.status != 0) return ::testing::AssertionFailure() << command << "\n" << r.output;
  }
  return ::testing::AssertionSuccess();
}

// What a user reads, exactly: the tool's own line, and the kit's lines
// ("EXT:ext4_mount: rc = 22") only when --verbose asks for them.  Partition
// 1 of a card is named as the FAT partition (once "no ext4 here").
TEST(Ext4ToolCardImage, OwnMessagesOnlyAndTheDataPartitionNamed) {
  TempDir dir;
  const std::string card = dir.File("card.img");
  ASSERT_TRUE(MakeSmallCard(dir, card));
  const std::string tool = std::string(TAVRIX_EXT4_TOOL) + " ";
  ASSERT_EQ(
      RunCommand(tool + Quote(card + "@" + std::to_string(kSmallCardP6)) + " mkfs --size " + std::to_string(32 * kMiB))
          .status,
      0);
  const std::string zero = dir.File("zero.img");
  MakeSparseFile(zero, 8 * kMiB);
  const std::string errFile = dir.File("stderr");
  struct Case {
    std::string args;
    int status;
    std::string out, err;  // exact
  };
  const std::string notFat =
      "partition 1 is the FAT partition, not the ext4 data partition; the data partition is 6 (" + card + ":6)\n";
  const std::vector<Case> cases = {
      {Quote(card + ":1") + " ls /", 1, "", "tavrix-ext4: cannot mount " + card + ": " + notFat},
      {Quote(card + ":1") + " mkdir /x", 1, "", "tavrix-ext4: cannot mount " + card + ": " + notFat},
      {Quote(card + ":2") + " ls /", 1, "",
       "tavrix-ext4: cannot mount " + card + ": partition 2 holds no ext4 (no superblock at offset " +
           std::to_string(83968 * 512) + "); the data partition is 6 (" + card + ":6)\n"},
      {Quote(zero) + " ls /", 1, "",
       "tavrix-ext4: cannot mount " + zero +
           ": no ext4 here (no superblock at offset 0; a whole card image takes IMAGE:N for partition N or "
           "IMAGE@OFFSET, e.g. @1M)\n"},
      {"--verbose " + Quote(card + ":1") + " ls /", 1, "",
       "EXT:ext4_mount: rc = 22\r\ntavrix-ext4: cannot mount " + card + ": " + notFat},
      {"-v " + Quote(zero) + " ls /", 1, "", "EXT:ext4_mount: rc = 22\r\n"},
      {Quote(card + ":6") + " ls /", 0, "d         8192 lost+found\n", ""},
      {Quote(card) + " ls /", 0, "d         8192 lost+found\n",
       "tavrix-ext4: " + card + " is a card image: partition 6 at offset " + std::to_string(kSmallCardP6) +
           " (IMAGE:N takes another)\n"},
  };
  for (const Case& c : cases) {
    // Standard error to its own file (RunCommand gathers what is left).
    const CommandResult r = RunCommand("{ " + tool + c.args + " 2>" + Quote(errFile) + "; }");
    const std::vector<std::uint8_t> err = ReadFile(errFile);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.output, c.out) << c.args;
    if (c.args.rfind("-v ", 0) == 0) {
      EXPECT_EQ(std::string(err.begin(), err.end()).rfind(c.err, 0), 0u) << c.args;
    } else {
      EXPECT_EQ(std::string(err.begin(), err.end()), c.err) << c.args;
    }
  }
}

// mkfs on IMAGE:N makes the file system in partition N and writes nothing
// else (it once took the whole file from byte 0, over the partition table);
// a partition that is missing or too small for --size is refused untouched.
TEST(Ext4ToolCardImage, MkfsOnAPartitionKeepsTheRestOfTheCard) {
  TempDir dir;
  const std::string card = dir.File("card.img");
  ASSERT_TRUE(MakeSmallCard(dir, card));
  const auto outsidePartition6 = [&card] {
    return RunCommand("head -c " + std::to_string(kSmallCardP6) + " " + Quote(card) + " | md5sum; tail -c +" +
                      std::to_string(kSmallCardP6 + 32 * kMiB + 1) + " " + Quote(card) + " | md5sum")
        .output;
  };
  const std::string before = outsidePartition6();
  const std::string whole = RunCommand("md5sum < " + Quote(card)).output;
  const std::string tool = std::string(TAVRIX_EXT4_TOOL) + " ";
  struct Refusal {
    std::string args, message;
  };
  for (const Refusal& c : std::vector<Refusal>{
           {":9 mkfs", card + " has no partition 9 in a GPT or MBR table"},
           {":2 mkfs --size 2097152", "--size 2097152 does not fit partition 2 of " + card + " (1048576 bytes)"},
           {":2 mkfs --features ext4 --size 2097152", "does not fit partition 2"}}) {
    const CommandResult r = RunCommand(tool + Quote(card) + c.args);
    EXPECT_EQ(r.status, 1) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << "\n" << r.output;
    EXPECT_EQ(RunCommand("md5sum < " + Quote(card)).output, whole) << c.args;
  }
  const CommandResult made = RunCommand(tool + Quote(card + ":6") + " mkfs");
  ASSERT_EQ(made.status, 0) << made.output;
  EXPECT_EQ(outsidePartition6(), before);
  EXPECT_EQ(Fields(made.output).at("TotalBlocks"), "8192");
  EXPECT_TRUE(E2fsckClean(card + "?offset=" + std::to_string(kSmallCardP6)));
  WriteFile(dir.File("f"), {4, 5, 6});
  ASSERT_EQ(RunCommand(tool + Quote(card) + " put " + Quote(dir.File("f")) + " /f").status, 0);
  const CommandResult cat = RunCommand(tool + Quote(card + ":6") + " cat /f 2>/dev/null");
  EXPECT_EQ(cat.output, std::string("\x04\x05\x06"));
}

struct UsageCase {
  const char* args;
  int status;
  const char* message;
};

class Ext4ToolMkfsUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(Ext4ToolMkfsUsage, RefusedWithAMessage) {
  TempDir dir;
  const std::string image = dir.File("fs.img");
  MakeSparseFile(image, 0);
  const CommandResult r = Tool(image, GetParam().args);
  EXPECT_EQ(r.status, GetParam().status) << r.output;
  EXPECT_NE(r.output.find(GetParam().message), std::string::npos) << r.output;
  EXPECT_EQ(ReadFile(image).size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, Ext4ToolMkfsUsage,
                         ::testing::Values(UsageCase{"mkfs", 1, "the file-system length is zero"},
                                           UsageCase{"mkfs --size 0", 1, "the file-system length is zero"},
                                           UsageCase{"mkfs --size 12x", 2, "--size takes a number of bytes"},
                                           UsageCase{"mkfs --label 12345678901234567", 2, "at most 16 bytes"},
                                           UsageCase{"mkfs --bogus", 2, "unknown argument --bogus"},
                                           UsageCase{"frobnicate", 2, "unknown command frobnicate"}));

TEST_F(Ext4Tool, PutThenGetAndDebugfsReadTheSameBytes) {
  const std::map<std::string, std::vector<std::uint8_t>> files = {
      {"/empty", {}},
      {"/one", Pattern(1, 1)},
      {"/deep/er/mid.bin", Pattern(48 * 1024, 2)},
      {"/big.bin", Pattern(4 * kMiB + 1, 3)},
  };
  int n = 0;
  for (const auto& [path, bytes] : files) Put("host" + std::to_string(n++), bytes, path);
  EXPECT_TRUE(E2fsckClean(image));
  for (const auto& [path, bytes] : files) {
    EXPECT_EQ(DebugfsDump(path), bytes) << path;
    const std::string out = dir.File("got");
    const CommandResult r = Tool(image, "get " + Quote(path) + " " + Quote(out));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(ReadFile(out), bytes) << path;
  }
  // Overwriting with a shorter file leaves only the new bytes.
  Put("short", Pattern(10, 9), "/big.bin");
  EXPECT_EQ(DebugfsDump("/big.bin"), Pattern(10, 9));
  EXPECT_TRUE(E2fsckClean(image));
}

// A put that does not fit fails and takes nothing with it: a file it would
// have replaced keeps its bytes, a new one is not left behind half written,
// and the space it took is free again.
TEST_F(Ext4Tool, APutThatDoesNotFitLeavesTheTargetAsItWas) {
  Put("old", Pattern(300000, 7), "/keep.bin");
  const std::string tooBig = dir.File("too-big");
  ASSERT_EQ(RunCommand("truncate -s 200M " + Quote(tooBig)).status, 0);
  const std::string freeBefore = Dumpe2fsField(image, "Free blocks");
  for (const std::string target : {"/keep.bin", "/new.bin"}) {
    SCOPED_TRACE(target);
    const CommandResult r = Tool(image, "put " + Quote(tooBig) + " " + target);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("ENOSPC"), std::string::npos) << r.output;
    EXPECT_TRUE(E2fsckClean(image));
    EXPECT_EQ(Dumpe2fsField(image, "Free blocks"), freeBefore);
  }
  EXPECT_EQ(DebugfsDump("/keep.bin"), Pattern(300000, 7));
  EXPECT_NE(RunCommand("debugfs -R " + Quote("stat /new.bin") + " " + Quote(image)).output.find("not found"),
            std::string::npos);
}

TEST_F(Ext4Tool, ReadsFilesThatDebugfsWrote) {
  const std::vector<std::uint8_t> bytes = Pattern(300000, 11);
  WriteFile(dir.File("src"), bytes);
  RunCommand("debugfs -w -R " + Quote("write " + dir.File("src") + " written") + " " + Quote(image));
  const CommandResult cat = Tool(image, "cat /written");
  ASSERT_EQ(cat.status, 0);
  EXPECT_EQ(std::vector<std::uint8_t>(cat.output.begin(), cat.output.end()), bytes);
}

TEST_F(Ext4Tool, ListsWithTypesAndSizes) {
  Put("a", Pattern(1234, 1), "/top.bin");
  Put("b", Pattern(5, 2), "/d/inner.bin");
  ASSERT_EQ(Tool(image, "mkdir /d/e/f").status, 0);
  const CommandResult ls = Tool(image, "ls /");
  ASSERT_EQ(ls.status, 0) << ls.output;
  std::set<std::string> lines;
  std::istringstream in(ls.output);
  for (std::string line; std::getline(in, line);) lines.insert(std::regex_replace(line, std::regex(" +"), " "));
  EXPECT_EQ(lines, (std::set<std::string>{"d 8192 lost+found", "- 1234 top.bin", "d 8192 d"}));

  const CommandResult tree = Tool(image, "ls -R /");
  ASSERT_EQ(tree.status, 0) << tree.output;
  std::set<std::string> paths;
  std::istringstream treeIn(tree.output);
  for (std::string line; std::getline(treeIn, line);) paths.insert(line.substr(line.rfind(' ') + 1));
  EXPECT_EQ(paths, (std::set<std::string>{"/lost+found", "/top.bin", "/d", "/d/inner.bin", "/d/e", "/d/e/f"}));

  const CommandResult sub = Tool(image, "ls d");
  ASSERT_EQ(sub.status, 0);
  EXPECT_NE(sub.output.find("inner.bin"), std::string::npos);
  EXPECT_EQ(sub.output.find("top.bin"), std::string::npos);
}

// Names made by mke2fs from a host tree: a control character is shown as
// \xHH, as the client shows it, in a name and in a -R path; a backslash
// stays as it is.  A raw ESC would reach the terminal, a raw new line would
// split one entry into two lines.
TEST(Ext4ToolListing, ControlCharactersInNamesAreEscaped) {
  TempDir dir;
  const std::string tree = dir.File("tree");
  ASSERT_EQ(RunCommand("mkdir -p " + Quote(tree + "/sub\001dir")).status, 0);
  struct Name {
    std::string onCard, shown;
  };
  const std::vector<Name> names = {
      {"esc\x1b[31mred", "esc\\x1b[31mred"}, {"del\177end", "del\\x7fend"}, {"two\nlines", "two\\x0alines"},
      {"back\\slash", "back\\slash"},        {"plain.txt", "plain.txt"},
  };
  for (const Name& n : names) WriteFile(tree + "/" + n.onCard, Pattern(3, 1));
  WriteFile(tree + "/sub\001dir/in\037", Pattern(4, 2));
  const std::string image = dir.File("fs.img");
  ASSERT_EQ(RunCommand("mke2fs -q -F -t ext3 -O ^resize_inode,^ext_attr -b 4096 -I 256 -i 16384 -m 0 -g 32768 "
                       "-E nodiscard,lazy_itable_init=0 -d " +
                       Quote(tree) + " " + Quote(image) + " 32M")
                .status,
            0);

  const CommandResult ls = Tool(image, "ls /");
  ASSERT_EQ(ls.status, 0) << ls.output;
  std::set<std::string> lines;
  std::istringstream in(ls.output);
  for (std::string line; std::getline(in, line);) lines.insert(std::regex_replace(line, std::regex(" +"), " "));
  std::set<std::string> expected = {"d 16384 lost+found", "d 4096 sub\\x01dir"};
  for (const Name& n : names) expected.insert("- 3 " + n.shown);
  EXPECT_EQ(lines, expected) << ls.output;

  const CommandResult deep = Tool(image, "ls -R /");
  ASSERT_EQ(deep.status, 0) << deep.output;
  EXPECT_NE(deep.output.find(" /sub\\x01dir/in\\x1f\n"), std::string::npos) << deep.output;
  EXPECT_EQ(deep.output.find('\x1b'), std::string::npos) << deep.output;
  EXPECT_EQ(deep.output.find('\x7f'), std::string::npos) << deep.output;
}

TEST_F(Ext4Tool, MkdirAndRemove) {
  ASSERT_EQ(Tool(image, "mkdir /keep").status, 0);
  ASSERT_EQ(Tool(image, "mkdir /gone").status, 0);
  Put("f", Pattern(70000, 5), "/keep/file");
  const CommandResult notEmpty = Tool(image, "rm /keep");
  EXPECT_EQ(notEmpty.status, 1);
  EXPECT_NE(notEmpty.output.find("ENOTEMPTY (41)"), std::string::npos) << notEmpty.output;
  EXPECT_EQ(Tool(image, "rm /gone").status, 0);
  EXPECT_EQ(Tool(image, "rm /keep/file").status, 0);
  EXPECT_TRUE(E2fsckClean(image));
  const auto found = [&](const std::string& path) {
    return RunCommand("debugfs -R " + Quote("stat " + path) + " " + Quote(image)).output.find("not found") ==
           std::string::npos;
  };
  EXPECT_TRUE(found("/keep"));
  EXPECT_FALSE(found("/gone"));
  EXPECT_FALSE(found("/keep/file"));
}

TEST_F(Ext4Tool, StatAgreesWithDebugfs) {
  Put("f", Pattern(5000, 6), "/s.bin");
  const CommandResult r = Tool(image, "stat /s.bin");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::map<std::string, std::string> f = Fields(r.output);
  const std::string debugfs = RunCommand("debugfs -R 'stat /s.bin' " + Quote(image)).output;
  EXPECT_NE(debugfs.find("Inode: " + f.at("Inode") + " "), std::string::npos) << debugfs;
  EXPECT_NE(debugfs.find("Size: 5000"), std::string::npos);
  EXPECT_EQ(f.at("Size"), "5000");
  EXPECT_EQ(f.at("Type"), "-");
  EXPECT_EQ(f.at("Links"), "1");
  EXPECT_EQ(f.at("Blocks"), "16");
  EXPECT_NE(debugfs.find("Links: 1 "), std::string::npos);
  EXPECT_NE(debugfs.find("Blockcount: 16"), std::string::npos);
}

struct FailureCase {
  const char* args;
  const char* message;
};

class Ext4ToolFailures : public Ext4Tool, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Ext4ToolFailures, NonZeroWithTheKitError) {
  const CommandResult r = Tool(image, GetParam().args);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find(GetParam().message), std::string::npos) << r.output;
  EXPECT_TRUE(E2fsckClean(image));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Ext4ToolFailures,
    ::testing::Values(FailureCase{"cat /missing", "ENOENT (2)"}, FailureCase{"get /missing /dev/null", "ENOENT (2)"},
                      FailureCase{"ls /missing", "ENOENT (2)"}, FailureCase{"stat /lost+found/x", "ENOENT (2)"},
                      FailureCase{"rm /missing", "ENOENT (2)"}, FailureCase{"cat /lost+found", "EISDIR (21)"},
                      FailureCase{"put /nonexistent-host-file /x", "cannot open"}));

TEST(Ext4ToolImages, NotAFileSystemOrNoImage) {
  TempDir dir;
  const std::string zero = dir.File("zero.img");
  MakeSparseFile(zero, 8 * kMiB);
  const CommandResult r = Tool(zero, "ls /");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("cannot mount " + zero + ": no ext4 here"), std::string::npos) << r.output;
  const CommandResult missing = Tool(dir.File("missing.img"), "ls /");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("cannot open"), std::string::npos) << missing.output;
}

// A file system made by mke2fs with the system's features and filled by
// debugfs, as partition 6 of a card image.
TEST(Ext4ToolImages, ReadsAMke2fsFileSystemInsideACardImage) {
  TempDir dir;
  const std::string fs = dir.File("fs.img");
  ASSERT_EQ(RunCommand("mke2fs -q -F -t ext3 -O ^resize_inode,^ext_attr -b 4096 -I 256 -i 16384 -m 0 -g 32768 "
                       "-E nodiscard,lazy_itable_init=0 " +
                       Quote(fs) + " 32M")
                .status,
            0);
  const std::vector<std::uint8_t> bytes = Pattern(123457, 8);
  WriteFile(dir.File("src"), bytes);
  RunCommand("debugfs -w -R 'mkdir sub' " + Quote(fs));
  RunCommand("debugfs -w -R " + Quote("write " + dir.File("src") + " sub/data") + " " + Quote(fs));
  const std::string card = dir.File("card.img");
  const std::uint64_t offset = 3 * kMiB + 512;
  MakeSparseFile(card, offset);
  RunCommand("dd if=" + Quote(fs) + " of=" + Quote(card) + " bs=512 seek=" + std::to_string(offset / 512) +
             " conv=notrunc status=none");
  const std::string target = card + "@" + std::to_string(offset);
  const std::string out = dir.File("out");
  const CommandResult r =
      RunCommand(std::string(TAVRIX_EXT4_TOOL) + " " + Quote(target) + " get /sub/data " + Quote(out));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(ReadFile(out), bytes);
}

}  // namespace
