// CopyFromDisk through the service's socket: files put on the card with
// debugfs come back out byte for byte.
#include <sys/stat.h>

#include "ext4part/command_tests/command_fixture.h"
#include "protocol/error_codes.h"

namespace ext4cmd_test {
namespace {

using Lines = std::vector<std::string>;

class CopyFromDiskTest : public CardTest {
 protected:
  void SetUp() override {
    CardTest::SetUp();
    if (HasFatalFailure()) return;
    m_large = PatternBytes(5u << 20, 7);
    const std::string script = "write " + HostFile("h-small", "small file\n") + " small\n" + "write " +
                               HostFile("h-empty", "") + " empty\n" + "mkdir sub\ncd sub\n" + "write " +
                               HostFile("h-large", m_large) + " large\n";
    const CommandResult r = DebugfsScript(m_card, script);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    ASSERT_TRUE(FileSystemClean(m_card, &m_report)) << m_report;
  }

  std::string m_large;
  std::string m_report;
};

TEST_F(CopyFromDiskTest, FilesComeOutByteEqual) {
  ASSERT_EQ(mkdir(Path("out").c_str(), 0755), 0);
  const std::string small = Path("out/small"), empty = Path("out/empty"), large = Path("out/large");
  HostFile("out/small", std::string(100000, 'z'));  // an existing file is replaced
  const std::string list = WriteList("list", {{"/small", small}, {"/empty", empty}, {"/sub/large", large}});

  const CallResult r = Call(CMD_COPY_FROM_DISK, list);
  ASSERT_TRUE(r.Succeeded());
  EXPECT_EQ(r.logs, (Lines{"EXT:CopyFromDisk " + list + "\n", "EXT:CopyFromDisk /small to " + small + " done\n",
                           "EXT:CopyFromDisk /empty to " + empty + " done\n",
                           "EXT:CopyFromDisk /sub/large to " + large + " done\n",
                           "DBG:CopyFromDisk 1 to " + large + " done\n"}));
  EXPECT_EQ(ReadHostFile(small), "small file\n");
  bool ok = false;
  EXPECT_EQ(ReadHostFile(empty, &ok), "");
  EXPECT_TRUE(ok);
  EXPECT_EQ(RunProgram({"cmp", Path("h-large"), large}).exitCode, 0);
  // Reading changes nothing on the card.
  ExpectClean();
}

TEST_F(CopyFromDiskTest, MissingSourceLeavesAnEmptyHostFileAndEndsTheRun) {
  const std::string missing = Path("missing-out"), after = Path("after-out");
  HostFile("missing-out", "old content");
  const std::string list = WriteList("list", {{"/no-such", missing}, {"/small", after}});
  const CallResult r = Call(CMD_COPY_FROM_DISK, list);
  ASSERT_TRUE(r.Succeeded());
  EXPECT_EQ(r.logs, (Lines{"EXT:CopyFromDisk " + list + "\n", "EXT:CopyFromDisk open error /no-such\n",
                           "DBG:CopyFromDisk 1 to " + missing + " done\n"}));
  bool ok = false;
  EXPECT_EQ(ReadHostFile(missing, &ok), "");
  EXPECT_TRUE(ok);
  ReadHostFile(after, &ok);
  EXPECT_FALSE(ok);
}

TEST_F(CopyFromDiskTest, TargetInAMissingHostFolderEndsTheRun) {
  const std::string bad = Path("no-folder/out"), after = Path("after-out");
  const std::string list = WriteList("list", {{"/small", bad}, {"/small", after}});
  const CallResult r = Call(CMD_COPY_FROM_DISK, list);
  ASSERT_TRUE(r.Succeeded());
  EXPECT_EQ(r.logs, (Lines{"EXT:CopyFromDisk " + list + "\n", "EXT:CopyFromDisk create error " + bad + "\n",
                           "DBG:CopyFromDisk 1 to " + bad + " done\n"}));
  bool ok = false;
  ReadHostFile(after, &ok);
  EXPECT_FALSE(ok);
}

TEST_F(CopyFromDiskTest, EmptyListSucceedsWithAnEmptyLastTarget) {
  const std::string list = HostFile("list", "");
  const CallResult r = Call(CMD_COPY_FROM_DISK, list);
  ASSERT_TRUE(r.Succeeded());
  EXPECT_EQ(r.logs, (Lines{"EXT:CopyFromDisk " + list + "\n", "DBG:CopyFromDisk 1 to  done\n"}));
}

TEST_F(CopyFromDiskTest, MissingListFailsWithCopyError) {
  const std::string list = Path("no-list");
  const CallResult r = Call(CMD_COPY_FROM_DISK, list);
  EXPECT_EQ(r.Error(), ERR_COPY);
  EXPECT_EQ(r.logs, (Lines{"EXT:CopyFromDisk " + list + "\n", "EXT:Copy list " + list + " cannot be opened\n",
                           "CPY:CopyFromDisk error\r\n"}));
}

// A host that takes no bytes (a full disk) must not leave a cut-off file
// behind a successful reply.
TEST_F(CopyFromDiskTest, HostWriteFailureFailsTheCopy) {
  struct stat st {};
  if (stat("/dev/full", &st) != 0) GTEST_SKIP() << "no /dev/full";
  const std::string after = Path("after-out");
  const std::string list = WriteList("list", {{"/small", "/dev/full"}, {"/small", after}});
  const CallResult r = Call(CMD_COPY_FROM_DISK, list);
  EXPECT_EQ(r.Error(), ERR_COPY);
  EXPECT_EQ(r.logs, (Lines{"EXT:CopyFromDisk " + list + "\n", "EXT:CopyFromDisk write error /dev/full\n",
                           "EXT:CopyFromDisk /small to /dev/full done\n", "DBG:CopyFromDisk 0 to /dev/full done\n",
                           "CPY:CopyFromDisk error\r\n"}));
  bool ok = false;
  ReadHostFile(after, &ok);
  EXPECT_FALSE(ok);
}

TEST_F(CopyFromDiskTest, UnreadableListFailsTheCopy) {
  // A regular file whose read fails: the service's own memory file, which
  // has nothing at offset 0.
  const std::string list = "/proc/self/mem";
  const CallResult r = Call(CMD_COPY_FROM_DISK, list);
  EXPECT_EQ(r.Error(), ERR_COPY);
  EXPECT_EQ(r.logs, (Lines{"EXT:CopyFromDisk " + list + "\n", "EXT:Copy list: read error after record 0\n",
                           "DBG:CopyFromDisk 0 to  done\n", "CPY:CopyFromDisk error\r\n"}));
}

TEST_F(CopyFromDiskTest, RecordsThatAreNotWholeAreNeverUsed) {
  const std::string out = Path("out");
  const std::string piece = CopyList({{"/small", Path("piece-out")}}).substr(0, 400);
  const std::string bad = std::string(256, 'S') + CopyList({{"", out}}).substr(256);
  const std::string list = HostFile("list", bad + CopyList({{"/small", out}}) + piece);
  const CallResult r = Call(CMD_COPY_FROM_DISK, list);
  ASSERT_TRUE(r.Succeeded());
  EXPECT_EQ(r.logs, (Lines{"EXT:CopyFromDisk " + list + "\n", "EXT:Copy list: record 1 rejected, a path has no end\n",
                           "EXT:CopyFromDisk /small to " + out + " done\n",
                           "EXT:Copy list: 400 bytes after the last record ignored\n",
                           "DBG:CopyFromDisk 1 to " + out + " done\n"}));
  EXPECT_EQ(ReadHostFile(out), "small file\n");
  bool ok = false;
  ReadHostFile(Path("piece-out"), &ok);
  EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace ext4cmd_test
