// tavrix-diskpart on sparse 4 GiB card images, with the script texts the
// service generates written out by hand, checked with sfdisk, fsck.fat and
// mtools and read back with the service's own QueryDriveInfo.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "disk/diskpart_runner.h"
#include "disk/guid.h"
#include "disk/letter_cache.h"
#include "disk/physical_drive.h"
#include "disk/query_drive_info.h"
#include "disk/tests/disk_test_support.h"
#include "platform/platform.h"
#include "tests/service_process.h"

namespace {

using disk_testing::ScopedEnv;

constexpr std::uint64_t kCard = 4ull << 30;
constexpr std::uint64_t kCardSectors = kCard / 512;
constexpr std::uint64_t kMiB = 1 << 20;
const std::string kBasic(kBasicDataGuid);
const std::string kEfi(kEfiSystemGuid);
const std::string kHidden = "GUID:62,63";

// The quick format's script, as the runner hands it over for drive 0 without
// a letter to remove.
const std::string kQuickFormat =
    "select disk 0\r\n"
    "clean\r\n"
    "convert mbr noerr\r\n"
    "create partition primary offset = 64\r\n"
    "format FS=FAT32 label =\"TAVRIX-SD\" quick\r\n"
    "assign noerr\r\n"
    "exit\r\n";

// The full format's GPT script: partition 1 and 2 sizes in MiB, the root
// size, and for seven partitions the size of partition 6.
std::string FullLayoutScript(int p1, int p2, int root, int p6 = 0) {
  std::string s =
      "select disk 0\r\n"
      "remove letter = E noerr\r\n"
      "clean\r\n"
      "convert gpt noerr\r\n"
      "create partition primary size = " +
      std::to_string(p1) + " offset = 1024 id = " + kBasic + "\r\n";
  for (int i = 0; i < 4; ++i) s += "list volume\r\n";
  s += "select partition 1\r\n";
  for (int i = 0; i < 4; ++i) s += "list volume\r\n";
  s += "format FS=FAT label =\"TAVRIX-SD2\" quick\r\n";
  s += "create partition primary size = " + std::to_string(p2) + " id = " + kBasic +
       "\r\n"
       "select partition 2\r\n"
       "gpt attributes= 0xC000000000000000\r\n";
  for (int p = 3; p <= 5; ++p) {
    s += "create partition primary size = " + std::to_string(root) + " id = " + kBasic +
         "\r\n"
         "select partition " +
         std::to_string(p) +
         "\r\n"
         "gpt attributes= 0xC000000000000000\r\n";
  }
  if (p6 == 0) {
    s += "create partition primary id = " + kEfi +
         "\r\n"
         "select partition 6\r\n"
         "gpt attributes= 0xC000000000000000\r\n"
         "exit\r\n";
  } else {
    s += "create partition primary size = " + std::to_string(p6) + " id = " + kEfi +
         "\r\n"
         "select partition 6\r\n"
         "gpt attributes= 0xC000000000000000\r\n"
         "create partition primary id = " +
         kBasic +
         "\r\n"
         "select partition 7\r\n"
         "gpt attributes= 0xC000000000000000\r\n"
         "exit\r\n";
  }
  return s;
}

class DiskpartToolTest : public ::testing::Test {
 protected:
  CPhysicalDrive m_drive;
  void SetUp() override { ASSERT_TRUE(disk_testing::MakeSparseFile(m_card, kCard)); }
  void TearDown() override { tavrix::testing::RemoveTree(m_dir); }

  disk_testing::CommandResult RunTool(const std::string& script, const std::string& table = "") {
    const std::string path = m_dir + "/script";
    std::ofstream(path, std::ios::binary) << script;
    return disk_testing::Run({tavrix::testing::BinaryDir() + "tavrix-diskpart", "/s", path},
                             {{"TAVRIX_DRIVES", table.empty() ? "0=" + m_card : table}});
  }
  // fsck.fat has no offset: it checks a copy of the partition.
  void ExpectCleanFat(std::uint64_t start, std::uint64_t sectors) {
    const std::string copy = m_dir + "/part.img";
    ASSERT_TRUE(disk_testing::CutOut(m_card, start * 512, sectors * 512, copy));
    const auto fsck = disk_testing::Run({"fsck.fat", "-n", copy});
    EXPECT_EQ(fsck.exitCode, 0) << fsck.out << fsck.err;
    std::filesystem::remove(copy);
  }
  std::string VolumeLabel(std::uint64_t start) {
    return disk_testing::Run({"mlabel", "-s", "-i", m_card + "@@" + std::to_string(start * 512), "::"}).out;
  }
  std::uint32_t HiddenSectors(std::uint64_t start) {
    return le::Get32(disk_testing::ReadAt(m_card, start * 512, 512).data(), 28);
  }
  std::string BootText(std::uint64_t start, std::size_t at) {
    const auto sector = disk_testing::ReadAt(m_card, start * 512, 512);
    return std::string(reinterpret_cast<const char*>(sector.data()) + at, 8);
  }
  DriveInfo QueryCard() {
    const ScopedEnv table("TAVRIX_DRIVES", "0=" + m_card);
    ClearLetterCache();
    DriveInfo info;
    EXPECT_EQ(QueryDriveInfo(0, &info), 1);
    return info;
  }

  std::string m_dir = tavrix::testing::MakeTempDir();
  std::string m_card = m_dir + "/card.img";
};

TEST_F(DiskpartToolTest, QuickFormatMakesOneFat32PartitionAt64KiB) {
  const auto run = RunTool(kQuickFormat);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto table = disk_testing::ReadTable(m_card);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->label, "dos");
  ASSERT_EQ(table->partitions.size(), 1u);
  EXPECT_EQ(table->partitions[0].start, 128u);
  EXPECT_EQ(table->partitions[0].size, kCardSectors - 128);
  EXPECT_EQ(table->partitions[0].type, "c");
  ExpectCleanFat(128, kCardSectors - 128);
  EXPECT_NE(VolumeLabel(128).find("TAVRIX-SD"), std::string::npos);
  EXPECT_EQ(BootText(128, 82), "FAT32   ");
  EXPECT_EQ(HiddenSectors(128), 128u);

  const DriveInfo info = QueryCard();
  EXPECT_EQ(info.Type[0], 0x0Cu);
  EXPECT_EQ(info.Type[1], 0x0Cu);
  EXPECT_EQ(info.Offset[1], 64u * 1024);
  EXPECT_EQ(info.Length[1], (kCardSectors - 128) * 512);
  EXPECT_EQ(info.Offset[2], 0u);
}

struct Expected {
  std::uint64_t start;
  std::uint64_t size;  // 0: up to the end of the card
  std::string type;
};

void ExpectGptLayout(const std::string& card, const std::vector<Expected>& expected) {
  const auto table = disk_testing::ReadTable(card);
  ASSERT_TRUE(table) << "sfdisk does not accept the table";
  EXPECT_EQ(table->label, "gpt");
  ASSERT_EQ(table->partitions.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i + 1);
    const auto& p = table->partitions[i];
    EXPECT_EQ(p.start, expected[i].start);
    EXPECT_EQ(p.start % 2048, 0u);
    if (expected[i].size != 0) {
      EXPECT_EQ(p.size, expected[i].size);
    } else {
      // The rest of the card, up to the backup GPT.
      EXPECT_LE(p.start + p.size, kCardSectors - 33);
      EXPECT_GE(p.start + p.size, kCardSectors - 33 - 2048);
    }
    EXPECT_EQ(p.type, expected[i].type);
    EXPECT_EQ(p.attrs, i == 0 ? "" : kHidden);
  }
  EXPECT_EQ(table->partitions[0].name, "TAVRIX-SD2");
}

TEST_F(DiskpartToolTest, FullLayoutWithSixPartitions) {
  const auto run = RunTool(FullLayoutScript(64, 32, 256));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::uint64_t root = 256 * 2048;
  ExpectGptLayout(m_card, {{2048, 131072, kBasic},
                           {133120, 65536, kBasic},
                           {198656, root, kBasic},
                           {198656 + root, root, kBasic},
                           {198656 + 2 * root, root, kBasic},
                           {198656 + 3 * root, 0, kEfi}});
  ExpectCleanFat(2048, 131072);
  EXPECT_NE(VolumeLabel(2048).find("TAVRIX-SD2"), std::string::npos);
  EXPECT_EQ(BootText(2048, 54), "FAT16   ");
  EXPECT_EQ(HiddenSectors(2048), 2048u);

  const DriveInfo info = QueryCard();
  EXPECT_EQ(info.Type, (std::array<std::uint32_t, 8>{0, 6, 6, 6, 6, 6, 0x83, 0}));
  EXPECT_EQ(info.Offset[1], 1 * kMiB);
  EXPECT_EQ(info.Length[1], 64 * kMiB);
  EXPECT_EQ(info.Length[2], 32 * kMiB);
  EXPECT_EQ(info.Length[3], 256 * kMiB);
  EXPECT_EQ(info.Offset[6], (198656 + 3 * root) * 512);
  EXPECT_EQ(info.Offset[7], 0u);
  EXPECT_EQ(std::string(info.Label.data(), strnlen(info.Label.data(), 32)), "TAVRIX-SD2");
}

TEST_F(DiskpartToolTest, FullLayoutWithSevenPartitions) {
  // Root images of 256 to 511 MiB and an extra image of up to 1 GiB.
  const int p6 = 4096 - 3 * 512 - 64 - 32 - 1024 - 2;
  const auto run = RunTool(FullLayoutScript(64, 32, 512, p6));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::uint64_t root = 512 * 2048;
  const std::uint64_t p6Start = 198656 + 3 * root;
  ExpectGptLayout(m_card, {{2048, 131072, kBasic},
                           {133120, 65536, kBasic},
                           {198656, root, kBasic},
                           {198656 + root, root, kBasic},
                           {198656 + 2 * root, root, kBasic},
                           {p6Start, static_cast<std::uint64_t>(p6) * 2048, kEfi},
                           {p6Start + static_cast<std::uint64_t>(p6) * 2048, 0, kBasic}});
  ExpectCleanFat(2048, 131072);

  const DriveInfo info = QueryCard();
  EXPECT_EQ(info.Type, (std::array<std::uint32_t, 8>{0, 6, 6, 6, 6, 6, 0x83, 6}));
  EXPECT_EQ(info.Length[6], static_cast<std::uint64_t>(p6) * kMiB);
  EXPECT_GE(info.Length[7], 1023 * kMiB);
}

TEST_F(DiskpartToolTest, ReformattingAGptCardAsQuickFormatReplacesTheTable) {
  ASSERT_EQ(RunTool(FullLayoutScript(64, 32, 256)).exitCode, 0);
  const auto run = RunTool(kQuickFormat);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto table = disk_testing::ReadTable(m_card);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->label, "dos");
  EXPECT_EQ(table->partitions.size(), 1u);
  // No GPT header is left behind, at the start nor as the backup at the end.
  EXPECT_EQ(disk_testing::Run({"sgdisk", "-p", m_card}).out.find("GPT: present"), std::string::npos);
}

TEST_F(DiskpartToolTest, CleanZerosTheFirstAndLastMiBOnly) {
  const std::vector<std::uint8_t> pattern(4096, 0xA5);
  for (const std::uint64_t at : {std::uint64_t{0}, kMiB - 4096, kMiB, kCard - kMiB - 4096, kCard - 4096}) {
    ASSERT_TRUE(disk_testing::WriteAt(m_card, at, pattern));
  }
  ASSERT_EQ(RunTool("select disk 0\r\nclean\r\n").exitCode, 0);
  const std::vector<std::uint8_t> zeros(4096, 0);
  EXPECT_EQ(disk_testing::ReadAt(m_card, 0, 4096), zeros);
  EXPECT_EQ(disk_testing::ReadAt(m_card, kMiB - 4096, 4096), zeros);
  EXPECT_EQ(disk_testing::ReadAt(m_card, kMiB, 4096), pattern);
  EXPECT_EQ(disk_testing::ReadAt(m_card, kCard - kMiB - 4096, 4096), pattern);
  EXPECT_EQ(disk_testing::ReadAt(m_card, kCard - 4096, 4096), zeros);
  EXPECT_EQ(disk_testing::FileSize(m_card), kCard);
}

TEST_F(DiskpartToolTest, OnlyRemovableMediaOfTheDriveTableAreTouched) {
  const std::vector<std::uint8_t> pattern(512, 0x3C);
  ASSERT_TRUE(disk_testing::WriteAt(m_card, 0, pattern));
  struct Case {
    std::string table;
    std::string script;
  };
  for (const Case& c :
       {Case{"0=" + m_card, "select disk 1\r\nclean\r\n"},
        Case{"1=/dev/null,0=" + m_card, "select disk 1\r\nclean\r\n"}, Case{"1=" + m_dir, "select disk 1\r\nclean\r\n"},
        Case{"0=" + m_card, "clean\r\n"}, Case{"0=" + m_card, "select disk -1\r\nclean\r\n"}}) {
    SCOPED_TRACE(c.table + " " + c.script);
    const auto run = RunTool(c.script, c.table);
    EXPECT_NE(run.exitCode, 0);
    EXPECT_FALSE(run.err.empty());
    EXPECT_EQ(disk_testing::ReadAt(m_card, 0, 512), pattern);
  }
}

TEST_F(DiskpartToolTest, AFailingLineStopsTheScriptUnlessItSaysNoerr) {
  const std::vector<std::uint8_t> pattern(512, 0x3C);
  ASSERT_TRUE(disk_testing::WriteAt(m_card, 0, pattern));
  const auto stopped = RunTool("select disk 0\r\nselect partition 3\r\nclean\r\n");
  EXPECT_EQ(stopped.exitCode, 1);
  EXPECT_NE(stopped.err.find("line 2"), std::string::npos) << stopped.err;
  EXPECT_EQ(disk_testing::ReadAt(m_card, 0, 512), pattern);

  const auto unknown = RunTool("select disk 0\r\nfrobnicate\r\nclean\r\n");
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_NE(unknown.err.find("unknown command"), std::string::npos) << unknown.err;
  EXPECT_EQ(disk_testing::ReadAt(m_card, 0, 512), pattern);

  const auto going = RunTool("select disk 0\r\nselect partition 3 noerr\r\nfrobnicate noerr\r\nclean\r\n");
  EXPECT_EQ(going.exitCode, 0) << going.err;
  EXPECT_EQ(disk_testing::ReadAt(m_card, 0, 512), std::vector<std::uint8_t>(512, 0));
}

TEST_F(DiskpartToolTest, CommandsThatCannotBeCarriedOut) {
  ASSERT_EQ(RunTool(kQuickFormat).exitCode, 0);
  const std::string select = "select disk 0\r\n";
  for (const std::string& line : {
           std::string("convert gpt"),                                      // partitions exist
           std::string("select partition 1\r\ngpt attributes= 0x1"),        // not GPT
           std::string("create partition primary offset = 1024 size = 8"),  // overlaps partition 1
           std::string("format FS=FAT32 quick"),                            // no partition selected
           std::string("select partition 2"),                               // none
           std::string("select partition 1\r\nformat FS=FAT32 label=\"TWELVE-CHARS\" quick"),
       }) {
    SCOPED_TRACE(line);
    const auto run = RunTool(select + line + "\r\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_FALSE(run.err.empty());
  }
  // What failed changed nothing.
  const auto table = disk_testing::ReadTable(m_card);
  ASSERT_TRUE(table);
  ASSERT_EQ(table->partitions.size(), 1u);
  ExpectCleanFat(128, kCardSectors - 128);

  ASSERT_EQ(RunTool(select + "clean\r\nconvert gpt\r\n").exitCode, 0);
  for (const std::string& line : {
           std::string("create partition primary size = 5000"),          // larger than the card
           std::string("create partition primary offset = 8 size = 1"),  // inside the GPT's own area
           std::string("create partition primary id = 12345"),           // not a type GUID
           std::string("create partition primary offset = 4194304"),     // past the end
       }) {
    SCOPED_TRACE(line);
    EXPECT_EQ(RunTool(select + line + "\r\n").exitCode, 1);
  }
  const auto empty = disk_testing::ReadTable(m_card);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->partitions.empty());
}

TEST_F(DiskpartToolTest, UsageAndUnreadableScripts) {
  const std::string tool = tavrix::testing::BinaryDir() + "tavrix-diskpart";
  EXPECT_EQ(disk_testing::Run({tool}).exitCode, 2);
  EXPECT_EQ(disk_testing::Run({tool, "/x", m_dir + "/script"}).exitCode, 2);
  EXPECT_EQ(disk_testing::Run({tool, "/s", m_dir + "/none"}).exitCode, 1);
}

// What the tool says when a script fails comes back from the platform as
// its error lines, for the runner to pass on as log lines; a run that
// succeeds has none.
TEST_F(DiskpartToolTest, TheToolsFailureLinesComeBackAndNothingElse) {
  const ScopedEnv table("TAVRIX_DRIVES", "0=" + m_card);
  const std::string script = m_dir + "/formatdata";
  struct Case {
    std::string script;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"select disk 0\r\nclean\r\nconvert gpt\r\ncreate partition primary size = 5000\r\n",
       {"tavrix-diskpart: line 4 \"create partition primary size = 5000\": the partition does not fit on the disk"}},
      {"select disk 7\r\nclean\r\n", {"tavrix-diskpart: line 1 \"select disk 7\": disk 7 is not in the drive table"}},
      {kQuickFormat, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    std::ofstream(script, std::ios::binary) << c.script;
    std::vector<std::string> lines;
    ASSERT_TRUE(platform::RunPartitionTool(script, &lines));
    EXPECT_EQ(lines, c.lines);
  }
}

// The service's runner starts the tool beside its own executable (here: the
// test's), which finds the drive through the inherited drive table.
TEST_F(DiskpartToolTest, TheRunnerDrivesTheTool) {
  const ScopedEnv table("TAVRIX_DRIVES", "0=" + m_card);
  const ScopedEnv tmp("TMPDIR", m_dir);
  ASSERT_TRUE(m_drive.Open(0));
  ASSERT_EQ(RunDiskpart(m_drive, "select disk %d\r\n%sclean\r\nconvert mbr noerr\r\ncreate partition primary offset = 64\r\n"
                        "format FS=FAT32 label =\"TAVRIX-SD\" quick\r\nassign noerr\r\nexit\r\n",
                        0),
            1);
  m_drive.Close();
  EXPECT_FALSE(std::filesystem::exists(m_dir + "/formatdata"));
  const auto result = disk_testing::ReadTable(m_card);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->partitions.size(), 1u);
  EXPECT_EQ(result->partitions[0].start, 128u);
  EXPECT_NE(VolumeLabel(128).find("TAVRIX-SD"), std::string::npos);
}

}  // namespace
