// Created file systems against e2fsprogs: e2fsck -fn finds nothing, dumpe2fs
// shows the geometry and layout, debugfs and the kit find lost+found.
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "ext4part/tests/test_support.h"

namespace {

using namespace ext4test;

struct SizeCase {
  const char* name;
  std::uint32_t blockSize;
  std::uint64_t length;
  bool withJournal;
  std::uint64_t totalBlocks;
  std::uint32_t groups;
};

bool HoldsSuperCopy(std::uint32_t group) {
  if (group <= 1) return true;
  for (std::uint32_t base : {3u, 5u, 7u}) {
    std::uint64_t power = base;
    while (power < group) power *= base;
    if (power == group) return true;
  }
  return false;
}

// What dumpe2fs says about one group.
struct DumpedGroup {
  std::uint64_t first = 0, last = 0;
  bool superCopy = false;
  std::uint64_t blockBitmap = 0, inodeBitmap = 0, tableFirst = 0, tableLast = 0;
};

struct Dumped {
  std::map<std::string, std::string> header;
  std::vector<DumpedGroup> groups;
};

Dumped Dumpe2fs(const std::string& image) {
  Dumped d;
  std::istringstream lines(RunCommand("dumpe2fs " + Quote(image)).output);
  const std::regex header(R"(^([A-Za-z][A-Za-z #/_-]*):\s+(.*)$)");
  const std::regex group(R"(^Group (\d+): \(Blocks (\d+)-(\d+)\))");
  const std::regex superCopy(R"(superblock at (\d+))");
  const std::regex bitmap(R"(^\s+(Block|Inode) bitmap at (\d+))");
  const std::regex table(R"(^\s+Inode table at (\d+)-(\d+))");
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, m, group)) {
      DumpedGroup g;
      g.first = std::stoull(m[2]);
      g.last = std::stoull(m[3]);
      d.groups.push_back(g);
    } else if (!d.groups.empty() && std::regex_search(line, m, superCopy)) {
      d.groups.back().superCopy = true;
    } else if (!d.groups.empty() && std::regex_search(line, m, bitmap)) {
      (m[1] == "Block" ? d.groups.back().blockBitmap : d.groups.back().inodeBitmap) = std::stoull(m[2]);
    } else if (!d.groups.empty() && std::regex_search(line, m, table)) {
      d.groups.back().tableFirst = std::stoull(m[1]);
      d.groups.back().tableLast = std::stoull(m[2]);
    } else if (d.groups.empty() && std::regex_search(line, m, header)) {
      d.header[m[1]] = m[2];
    }
  }
  return d;
}

class CreatedSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(CreatedSizes, CleanAndAsComputed) {
  const SizeCase& c = GetParam();
  TempDir dir;
  const std::string image = dir.File("fs.img");
  MakeSparseFile(image, c.length);
  auto part = OpenPartition(image);
  CCardMkfs mkfs;
  mkfs.m_Info.BlockSize = c.blockSize;
  mkfs.m_Info.WithJournal = c.withJournal;
  ASSERT_TRUE(mkfs.Create(*part).ok());
  const MkfsInfo& info = mkfs.m_Info;
  const MkfsAux& aux = mkfs.m_Aux;
  EXPECT_EQ(aux.TotalBlocks, c.totalBlocks);
  EXPECT_EQ(aux.GroupCount, c.groups);
  EXPECT_EQ(info.InodesPerGroup % 8, 0u);

  EXPECT_TRUE(E2fsckClean(image));

  const Dumped d = Dumpe2fs(image);
  EXPECT_EQ(d.header.at("Block count"), std::to_string(c.totalBlocks));
  EXPECT_EQ(d.header.at("Block size"), std::to_string(c.blockSize));
  EXPECT_EQ(d.header.at("Blocks per group"), std::to_string(info.BlocksPerGroup));
  EXPECT_EQ(d.header.at("Inodes per group"), std::to_string(info.InodesPerGroup));
  EXPECT_EQ(d.header.at("Inode count"), std::to_string(std::uint64_t{info.InodesPerGroup} * c.groups));
  EXPECT_EQ(d.header.at("Inode blocks per group"), std::to_string(aux.InodeTableBlocks));
  EXPECT_EQ(d.header.at("Reserved block count"), "0");
  EXPECT_EQ(d.header.at("Inode size"), "256");
  EXPECT_EQ(d.header.at("Filesystem state"), "clean");
  EXPECT_EQ(d.header.at("Default directory hash"), "half_md4");
  const std::string features = c.withJournal ? "has_journal dir_index filetype sparse_super large_file"
                                             : "dir_index filetype sparse_super large_file";
  EXPECT_EQ(d.header.at("Filesystem features"), features);
  if (c.withJournal) {
    EXPECT_EQ(d.header.at("Total journal blocks"), std::to_string(info.JournalBlocks));
    EXPECT_EQ(d.header.at("Journal start"), "0");
    EXPECT_EQ(d.header.at("Journal sequence"), "0x00000001");
  } else {
    EXPECT_EQ(d.header.count("Total journal blocks"), 0u);
  }

  // Layout: the table after a copy of the superblock, one unused block
  // there (or the table's length plus one unused block without a copy),
  // then the bitmaps and the inode table.
  ASSERT_EQ(d.groups.size(), c.groups);
  const std::uint32_t firstData = c.blockSize == 1024 ? 1 : 0;
  const std::uint64_t descBlocks = (std::uint64_t{c.groups} * 32 + c.blockSize - 1) / c.blockSize;
  for (std::uint32_t i = 0; i < c.groups; ++i) {
    const DumpedGroup& g = d.groups[i];
    const std::uint64_t first = firstData + std::uint64_t{i} * info.BlocksPerGroup;
    EXPECT_EQ(g.first, first) << i;
    EXPECT_EQ(g.last, std::min(first + info.BlocksPerGroup, c.totalBlocks) - 1) << i;
    EXPECT_EQ(g.superCopy, HoldsSuperCopy(i)) << i;
    const std::uint64_t bitmap = first + firstData + (HoldsSuperCopy(i) ? 1 : 0) + descBlocks + 1;
    EXPECT_EQ(g.blockBitmap, bitmap) << i;
    EXPECT_EQ(g.inodeBitmap, bitmap + 1) << i;
    EXPECT_EQ(g.tableFirst, bitmap + 2) << i;
    EXPECT_EQ(g.tableLast, bitmap + 1 + aux.InodeTableBlocks) << i;
    EXPECT_LE(g.tableLast, g.last) << i;
  }

  const CommandResult ls = RunCommand("debugfs -R 'ls -l /' " + Quote(image));
  EXPECT_NE(ls.output.find("lost+found"), std::string::npos) << ls.output;
  const CommandResult stat = RunCommand("debugfs -R 'stat /' " + Quote(image));
  EXPECT_NE(stat.output.find("Flags: 0x1000"), std::string::npos) << stat.output;

  RecordingProgress progress;
  part->m_pProgress = &progress;
  ASSERT_TRUE(part->Mount().ok());
  ext4_stat st{};
  EXPECT_EQ(ext4_stat_path("/lost+found", &st), EXT4_ERR_OK);
  EXPECT_EQ(st.inode, 11u);
  EXPECT_EQ(st.mode & EXT4_INODE_MODE_TYPE_MASK, EXT4_INODE_MODE_DIRECTORY);
  EXPECT_TRUE(part->Unmount().ok());
  EXPECT_TRUE(E2fsckClean(image));
}

constexpr std::uint64_t k4K = 4096;

INSTANTIATE_TEST_SUITE_P(
    Table, CreatedSizes,
    ::testing::Values(SizeCase{"OneSmallGroup", 4096, 5 * kMiB, true, 1280, 1},
                      SizeCase{"OneGroup", 4096, 64 * kMiB, true, 16384, 1},
                      SizeCase{"TwoGroups", 4096, 200 * kMiB, true, 51200, 2},
                      SizeCase{"ShortLastGroupKept", 4096, (8 * 32768 + 1000) * k4K, true, 8 * 32768 + 1000, 9},
                      SizeCase{"ShortLastGroupDropped", 4096, 8 * kGiB + 100 * k4K, true, 2097152, 64},
                      // Long enough for the bitmaps and inode table by themselves, not
                      // with the blocks the layout puts before them.
                      SizeCase{"LastGroupWouldOverrun", 4096, 262602 * k4K, true, 262144, 8},
                      SizeCase{"LastGroupJustFits", 4096, 262604 * k4K, true, 262604, 9},
                      SizeCase{"SuperCopyLastGroupWouldOverrun", 4096, 295378 * k4K, true, 294912, 9},
                      SizeCase{"SuperCopyLastGroupJustFits", 4096, 295379 * k4K, true, 295379, 10},
                      SizeCase{"SixteenGiB", 4096, 16 * kGiB, true, 4194304, 128},
                      // The dropped 129th group takes the second descriptor block with it.
                      SizeCase{"DroppedGroupShortensTheTable", 4096, 16 * kGiB + 100 * k4K, true, 4194304, 128},
                      SizeCase{"NoJournal", 4096, 64 * kMiB, false, 16384, 1},
                      SizeCase{"OneKiBBlocks", 1024, 24 * kMiB, true, 24576, 3},
                      // 1024-byte blocks hold four inodes: the per-group count still rounds
                      // to whole bitmap bytes (1708 would become 1712).
                      SizeCase{"OneKiBBlocksOddInodeCount", 1024, 20 * kMiB, true, 20480, 3},
                      SizeCase{"OneKiBBlocksFullLastGroup", 1024, (2 * 8192 + 1) * 1024ull, true, 16385, 2},
                      // Groups stay within what 16-bit free counts can hold (65528 blocks),
                      // and the 16-block third group is dropped.
                      SizeCase{"SixteenKiBBlocks", 16384, 2 * kGiB, true, 131056, 2}),
    [](const auto& info) -> std::string { return info.param.name; });

// A created file system takes files through the kit and stays clean.
TEST(CreatedThenFilled, StaysCleanAndReadsBack) {
  TempDir dir;
  const std::string image = dir.File("fs.img");
  ASSERT_EQ(CreateImage(image, 256 * kMiB), 0);
  auto part = OpenPartition(image);
  RecordingProgress progress;
  part->m_pProgress = &progress;
  ASSERT_TRUE(part->Mount().ok());
  std::map<std::string, std::vector<std::uint8_t>> files;
  files["/a.bin"] = Pattern(1, 1);
  files["/empty"] = {};
  files["/dir/sub/mid.bin"] = Pattern(48 * 1024, 2);
  files["/dir/big.bin"] = Pattern(5 * kMiB + 1, 3);
  for (int i = 0; i < 200; ++i) files["/many/f" + std::to_string(i)] = Pattern(100 + i, 10 + i);
  for (const auto& [path, bytes] : files) {
    ext4_file f{};
    ASSERT_EQ(ext4_fopen(&f, path.c_str(), "wb"), EXT4_ERR_OK) << path;
    std::size_t written = 0;
    ASSERT_EQ(ext4_fwrite(&f, bytes.data(), bytes.size(), &written), EXT4_ERR_OK) << path;
    ASSERT_EQ(ext4_fclose(&f), EXT4_ERR_OK);
  }
  ASSERT_TRUE(part->Unmount().ok());
  EXPECT_TRUE(progress.lines.empty());
  EXPECT_TRUE(E2fsckClean(image));
  // One debugfs run dumps every file.
  std::string script;
  std::map<std::string, std::string> copies;
  for (const auto& [path, bytes] : files) {
    copies[path] = dir.File("copy" + std::to_string(copies.size()));
    script += "dump " + path + " " + copies[path] + "\n";
  }
  WriteFile(dir.File("script"), std::vector<std::uint8_t>(script.begin(), script.end()));
  RunCommand("debugfs -f " + Quote(dir.File("script")) + " " + Quote(image));
  for (const auto& [path, bytes] : files) EXPECT_EQ(ReadFile(copies[path]), bytes) << path;
}

// Linux's e2fsck reads the journal as an empty, valid one: a full check
// that may fix things (and would replay or reset a bad journal) has nothing
// to do.
TEST(CreatedJournal, AcceptedByE2fsck) {
  TempDir dir;
  const std::string image = dir.File("fs.img");
  ASSERT_EQ(CreateImage(image, 128 * kMiB), 0);
  const CommandResult fix = RunCommand("e2fsck -fy " + Quote(image));
  EXPECT_EQ(fix.status, 0) << fix.output;
  EXPECT_EQ(fix.output.find("journal"), std::string::npos) << fix.output;
  const CommandResult log = RunCommand("debugfs -R logdump " + Quote(image));
  EXPECT_NE(log.output.find("Journal starts at block 0, transaction 1"), std::string::npos) << log.output;
  const CommandResult dump = RunCommand("dumpe2fs -h " + Quote(image));
  EXPECT_NE(dump.output.find("Journal backup:           inode blocks"), std::string::npos) << dump.output;
  EXPECT_NE(dump.output.find("Journal features:         (none)"), std::string::npos) << dump.output;
  EXPECT_NE(dump.output.find("Total journal size:       4096k"), std::string::npos) << dump.output;
}

}  // namespace
