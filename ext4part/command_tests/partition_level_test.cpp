// The copy and listing work of Ext4Commands called directly on a card
// image, with a sink that records what the client would see: the progress
// positions and the lines that a listing keeps to itself.
#include <cstdio>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

#include "ext4part/command_tests/card_fixture.h"
#include "ext4part/ext3_partition.h"
#include "ext4part/ext4_commands.h"
#include "ext4part/mount_calls.h"
#include "tests/faulty_block_device.h"
#include "tests/recording_progress.h"
#include "tests/service_process.h"

namespace ext4cmd_test {
namespace {

using Lines = std::vector<std::string>;

using tavrix::testing::RecordingProgress;
using tavrix::testing::Told;

class PartitionLevelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = tavrix::testing::MakeTempDir();
    std::string error;
    ASSERT_TRUE(MakeCard(m_dir + "/card.img", 32, true, &m_card, &error)) << error;
  }
  void TearDown() override { tavrix::testing::RemoveTree(m_dir); }

  // A partition over partition 6 of the image, reporting into m_sink.
  bool Bind(CExt3Partition& partition) {
    const platform::Handle file = platform::OpenHostFile(m_card.path, platform::FileAccess::ReadWriteExisting);
    if (!partition.AttachHostFile(file, m_card.ext4Length, false, m_card.ext4Offset)) return false;
    partition.m_pProgress = &m_sink;
    return true;
  }

  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = m_dir + "/" + name;
    EXPECT_TRUE(WriteHostFile(path, bytes));
    return path;
  }

  // Mounts, lists from "/" into a host file and unmounts; the file's lines.
  // The walk starts as if `depthBefore` walks were already in progress; the
  // partition's depth must be back there afterwards.
  Lines Listing(bool withDirs, bool* result, std::int32_t depthBefore = 0) {
    CExt3Partition partition;
    EXPECT_TRUE(Bind(partition));
    Ext4Commands commands(partition);
    commands.m_nTreeDepth = depthBefore;
    EXPECT_TRUE(partition.Mount().ok());
    const std::string path = m_dir + "/listing";
    const platform::Handle file = platform::OpenHostFile(path, platform::FileAccess::CreateAlways);
    EXPECT_TRUE(platform::IsValid(file));
    *result = Told(commands.ListTree(file, "/", withDirs), m_sink);
    EXPECT_EQ(commands.m_nTreeDepth, depthBefore);
    platform::Close(file);
    EXPECT_TRUE(partition.Unmount().ok());
    Lines lines;
    std::istringstream in(ReadHostFile(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  void Populate(const std::string& script) {
    const CommandResult r = DebugfsScript(m_card, script);
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }

  std::string m_dir;
  Card m_card;
  RecordingProgress m_sink;
};

TEST_F(PartitionLevelTest, CopyToDiskStepsThroughTheRecords) {
  const std::string file = Write("file", "abc");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> records;
    std::vector<std::int32_t> positions;
  };
  for (const Case& c :
       {Case{"all counted", {{"", "/d"}, {file, "/d/a"}, {file, "/d/b"}, {file, "/c"}}, {250, 500, 750, 1000}},
        // A skipped source takes no step: the run ends short of 1000.
        Case{"one skipped", {{"", "/d"}, {m_dir + "/missing", "/d/a"}, {file, "/d/b"}, {file, "/c"}}, {250, 500, 750}},
        Case{"three records", {{file, "/x"}, {file, "/y"}, {file, "/z"}}, {333, 666, 1000}}}) {
    SCOPED_TRACE(c.name);
    m_sink.positions.clear();
    CExt3Partition partition;
    ASSERT_TRUE(Bind(partition));
    ASSERT_TRUE(Ext4Commands(partition).CopyToDisk(Write("list", CopyList(c.records)).c_str()).ok());
    EXPECT_EQ(m_sink.positions, c.positions);
  }
  // A list without one whole record takes no step and divides by nothing.
  m_sink.positions.clear();
  CExt3Partition partition;
  ASSERT_TRUE(Bind(partition));
  ASSERT_TRUE(Ext4Commands(partition).CopyToDisk(Write("list", "short").c_str()).ok());
  EXPECT_TRUE(m_sink.positions.empty());
  std::string report;
  EXPECT_TRUE(FileSystemClean(m_card, &report)) << report;
}

TEST_F(PartitionLevelTest, CopyFromDiskStepsThroughTheRecords) {
  const std::string file = Write("file", "abc");
  {
    CExt3Partition partition;
    ASSERT_TRUE(Bind(partition));
    ASSERT_TRUE(Ext4Commands(partition).CopyToDisk(Write("in", CopyList({{file, "/a"}, {file, "/b"}})).c_str()).ok());
  }
  m_sink.positions.clear();
  CExt3Partition partition;
  ASSERT_TRUE(Bind(partition));
  ASSERT_TRUE(Ext4Commands(partition)
                  .CopyFromDisk(Write("out", CopyList({{"/a", m_dir + "/a"}, {"/b", m_dir + "/b"}})).c_str())
                  .ok());
  EXPECT_EQ(m_sink.positions, (std::vector<std::int32_t>{500, 1000}));
  EXPECT_EQ(ReadHostFile(m_dir + "/b"), "abc");
}

// The root and 200 levels below it are listed; a call that finds 201 walks
// in progress refuses, and the whole walk ends.
TEST_F(PartitionLevelTest, NestingLimitEndsTheWalk) {
  Populate("mkdir a\nmkdir a/b\nmkdir a/b/c\nmkdir a/b/c/d\nmkdir a/b/c/d/e\nmkdir a/b/c/d/e/f\n");
  struct Case {
    std::int32_t depthBefore;
    bool result;
    Lines listing;
  };
  for (const Case& c : {Case{0, true, {"/a", "/a/b", "/a/b/c", "/a/b/c/d", "/a/b/c/d/e", "/a/b/c/d/e/f"}},
                        Case{196, false, {"/a", "/a/b", "/a/b/c", "/a/b/c/d", "/a/b/c/d/e"}}, Case{201, false, {}}}) {
    SCOPED_TRACE(c.depthBefore);
    m_sink.lines.clear();
    bool result = !c.result;
    Lines lines = Listing(true, &result, c.depthBefore);
    std::erase(lines, "/lost+found");
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(lines, c.listing);
    EXPECT_EQ(m_sink.lines, c.result ? Lines{} : Lines{"EXT:Error in tree\n"});
  }
}

TEST_F(PartitionLevelTest, TooLongPathIsSkippedWithALogLine) {
  const std::string h = Write("h", "x");
  const std::string dir(200, 'd'), name(60, 'f');
  Populate("mkdir " + dir + "\ncd " + dir + "\nwrite " + h + " " + name + "\nwrite " + h + " short\n");
  bool result = false;
  EXPECT_EQ(Listing(false, &result), Lines{"/" + dir + "/short"});
  EXPECT_TRUE(result);
  EXPECT_EQ(m_sink.lines, Lines{"EXT:Path too long, skipped /" + dir + "/" + name + "\n"});
}

// The card below the kit, put in at every registration of a partition: a
// mount (the copy's, and the read-back's when there is one).
tavrix::testing::FaultyBlockDevice* g_lyingCard = nullptr;
int g_registrations = 0;
// Up to how many bytes of neighbouring file data leave in one card write.
std::uint32_t g_combinedWriteBytes = kCombinedWriteBytes;
int RegisterLyingCard(ext4_blockdev* bdev, const char* name) {
  ++g_registrations;
  g_lyingCard->Install(*bdev->bdif);
  if (ext4_block_combine_writes(bdev, g_combinedWriteBytes) != EXT4_ERR_OK) return EXT4_ERR_INVAL;
  return ext4_device_register(bdev, name);
}

// A card that drops or changes the write of a file's data while reporting
// success: the copy alone does not see it; reading the files back does, and
// names the file and the first byte that differs.  Without the read-back the
// card is mounted once and nothing is read back.
TEST_F(PartitionLevelTest, ReadingBackCatchesACardThatLiesAboutWrites) {
  using Lie = tavrix::testing::FaultyBlockDevice::Lie;
  const std::string content = PatternBytes(5 * 4096 + 123, 11);
  const std::string other = PatternBytes(9000, 12);
  const std::string source = Write("lied-about", content);
  const std::string list = Write(
      "list",
      CopyList(
          {{"", "/d"}, {Write("other", other), "/d/other"}, {Write("old", "replaced"), "/d/f"}, {source, "/d/f"}}));
  struct Case {
    const char* name;
    Lie lie;
    bool verify;
    bool verified;            // the read-back's result
    const char* failureLine;  // the read-back's last line when it fails
  };
  const std::string differs = "EXT:Verify failed: /d/f on the card differs from " + source + " from byte ";
  const Case cases[] = {
      {"an honest card reads back the same (the replaced source counts no more)", Lie::None, true, true, ""},
      {"a dropped write", Lie::DropWrite, true, false, "0 on\n"},
      {"a flipped byte", Lie::FlipByte, true, false, "5000 on\n"},
      {"no read-back: the lie goes unseen", Lie::DropWrite, false, true, ""},
  };
  const Card pristine = m_card;
  // Each file's data in writes of its own, so that the lie is about /d/f alone.
  struct CombiningOff {
    CombiningOff() { g_combinedWriteBytes = 0; }
    ~CombiningOff() { g_combinedWriteBytes = kCombinedWriteBytes; }
  } combiningOff;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(CopyCard(pristine, m_dir + "/lying.img", &m_card));
    tavrix::testing::FaultyBlockDevice card;
    card.lie = c.lie;
    card.flipOffset = 5000;
    // The data of the lied-about file only, never metadata.
    card.lieAbout = [&content](std::uint64_t, std::uint32_t, const std::uint8_t* data) {
      return std::memcmp(content.data(), data, 64) == 0;
    };
    g_lyingCard = &card;
    g_registrations = 0;
    ext4part::g_MountCalls.device_register = &RegisterLyingCard;
    m_sink.lines.clear();
    {
      CExt3Partition partition;
      ASSERT_TRUE(Bind(partition));
      std::vector<CopiedFile> copied;
      Ext4Commands commands(partition);
      ASSERT_TRUE(Told(commands.CopyToDisk(list.c_str(), &copied), m_sink)) << m_sink.AllLines();
      EXPECT_EQ(copied.size(), 3u);
      const std::uint64_t readsAfterCopy = card.reads;
      if (c.verify) {
        EXPECT_EQ(Told(commands.VerifyCopiedFiles(copied), m_sink), c.verified) << m_sink.AllLines();
        EXPECT_GT(card.reads, readsAfterCopy);
      }
      EXPECT_EQ(g_registrations, c.verify ? 2 : 1);
    }
    ext4part::g_MountCalls = ext4part::KitMountCalls();
    g_lyingCard = nullptr;
    EXPECT_EQ(card.liesTold, c.lie == Lie::None ? 0u : 1u);
    if (!c.verified) {
      ASSERT_FALSE(m_sink.lines.empty());
      EXPECT_EQ(m_sink.lines.back(), differs + c.failureLine);
    } else {
      EXPECT_EQ(m_sink.AllLines().find("Verify failed"), std::string::npos) << m_sink.AllLines();
    }
    // The lie did reach the card, as debugfs sees it.
    std::string onCard;
    ASSERT_TRUE(ReadExt4File(m_card, "/d/f", &onCard));
    EXPECT_EQ(onCard == content, c.lie == Lie::None);
    ASSERT_TRUE(ReadExt4File(m_card, "/d/other", &onCard));
    EXPECT_EQ(onCard, other);
  }
}

// Small files lie side by side and their data leaves in one card write with
// what follows; when that write fails, the file whose write met the failure is
// named, with the files whose data may have gone with it, the copy fails, and
// nothing of it is committed: the card keeps its clean state before the copy.
TEST_F(PartitionLevelTest, AFailedCombinedWriteFailsTheCopyAndCommitsNothing) {
  const std::string first = PatternBytes(5000, 21);
  const std::string list = Write("list", CopyList({{Write("a", first), "/a"},
                                                   {Write("b", PatternBytes(5000, 22)), "/b"},
                                                   {Write("c", PatternBytes(5000, 23)), "/c"},
                                                   {Write("big", PatternBytes(5u << 20, 24)), "/big"}}));
  tavrix::testing::FaultyBlockDevice card;
  // The write that carries /a's data with what follows it.
  card.failWriteIf = [&first](std::uint64_t, std::uint32_t count, const std::uint8_t* data) {
    return count * 512u > 2 * 4096u && std::memcmp(first.data(), data, 64) == 0;
  };
  g_lyingCard = &card;
  ext4part::g_MountCalls.device_register = &RegisterLyingCard;
  {
    CExt3Partition partition;
    ASSERT_TRUE(Bind(partition));
    EXPECT_FALSE(Told(Ext4Commands(partition).CopyToDisk(list.c_str()), m_sink));
  }
  ext4part::g_MountCalls = ext4part::KitMountCalls();
  g_lyingCard = nullptr;
  const std::string lines = m_sink.AllLines();
  EXPECT_NE(lines.find("EXT:Format error write /big\n"
                       "EXT:the failed card write may also have held data of files copied before /big\n"),
            std::string::npos)
      << lines;

  std::string report;
  EXPECT_TRUE(FileSystemClean(m_card, &report)) << report;
  for (const char* path : {"/a", "/b", "/c", "/big"}) {
    std::string bytes;
    EXPECT_FALSE(ReadExt4File(m_card, path, &bytes)) << path << " is on the card";
  }
}

// A card write that fails in the middle of a file replacing another: the
// record is dropped and named, the copy fails, and the card keeps the old
// file whole (nothing after the failed write is committed).
TEST_F(PartitionLevelTest, ACardWriteErrorMidwayKeepsTheReplacedFile) {
  const std::string old = PatternBytes(300000, 31);
  {
    CExt3Partition partition;
    ASSERT_TRUE(Bind(partition));
    ASSERT_TRUE(Ext4Commands(partition).CopyToDisk(Write("setup", CopyList({{Write("old", old), "/a"}})).c_str()).ok());
  }
  const std::string fresh = PatternBytes(5u << 20, 32);
  const std::string source = Write("fresh", fresh);
  tavrix::testing::FaultyBlockDevice card;
  // The write that carries the new content's second MiB.
  card.failWriteIf = [&fresh](std::uint64_t, std::uint32_t count, const std::uint8_t* data) {
    for (std::uint64_t at = 0; at + 512 <= count * 512ull; at += 512)
      if (std::memcmp(fresh.data() + (1u << 20), data + at, 512) == 0) return true;
    return false;
  };
  g_lyingCard = &card;
  ext4part::g_MountCalls.device_register = &RegisterLyingCard;
  {
    CExt3Partition partition;
    ASSERT_TRUE(Bind(partition));
    EXPECT_FALSE(Told(Ext4Commands(partition).CopyToDisk(Write("list", CopyList({{source, "/a"}})).c_str()), m_sink));
  }
  ext4part::g_MountCalls = ext4part::KitMountCalls();
  g_lyingCard = nullptr;
  EXPECT_NE(m_sink.AllLines().find("EXT:Format error write /a\n"
                                   "EXT:Record 1 (" +
                                   source +
                                   " to /a) failed: a card write failed; the file on the card keeps its old content\n"),
            std::string::npos)
      << m_sink.AllLines();
  std::string report;
  EXPECT_TRUE(FileSystemClean(m_card, &report)) << report;
  std::string onCard;
  ASSERT_TRUE(ReadExt4File(m_card, "/a", &onCard));
  EXPECT_TRUE(onCard == old) << onCard.size() << " bytes";
}

}  // namespace
}  // namespace ext4cmd_test
