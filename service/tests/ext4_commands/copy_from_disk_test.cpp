// CopyFromDisk through the service's socket: files put on the card with
// debugfs come back out byte for byte.
#include <sys/stat.h>
#include <unistd.h>

#include "protocol/error_codes.h"
#include "service/tests/ext4_commands/command_fixture.h"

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

std::string HostLinkTarget(const std::string& path, bool* isLink) {
  struct stat st {};
  *isLink = lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  std::string target(4096, '\0');
  const ssize_t n = readlink(path.c_str(), target.data(), target.size());
  target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return target;
}

// Links made by the kernel: a short target lives in the inode, a long one
// in a block of its own.  Their targets are copied as bytes, never followed.
TEST_F(CopyFromDiskTest, SymbolicLinksComeOutAsLinksWithTheirTargets) {
  const std::string longTarget = "../" + std::string(200, 'x') + "/far";
  {
    KernelMount mount(m_card, Path("mnt"));
    ASSERT_TRUE(mount.Mounted()) << mount.Why();
    ASSERT_EQ(symlink("small", Path("mnt/fast").c_str()), 0);
    ASSERT_EQ(symlink(longTarget.c_str(), Path("mnt/slow").c_str()), 0);
    ASSERT_EQ(symlink("../../../../etc/passwd", Path("mnt/outside").c_str()), 0);
  }
  ASSERT_TRUE(FileSystemClean(m_card, &m_report)) << m_report;
  ASSERT_EQ(mkdir(Path("out").c_str(), 0755), 0);
  // A host link already at a target is replaced, never written through.
  const std::string victim = HostFile("victim", "keep me");
  ASSERT_EQ(symlink(victim.c_str(), Path("out/fast").c_str()), 0);
  HostFile("out/slow", "an old regular file");

  const std::string list = WriteList("list", {{"/fast", Path("out/fast")},
                                              {"/slow", Path("out/slow")},
                                              {"/outside", Path("out/outside")},
                                              {"/small", Path("out/small")}});
  const CallResult r = Call(CMD_COPY_FROM_DISK, list);
  ASSERT_TRUE(r.Succeeded());
  EXPECT_EQ(r.logs, (Lines{"EXT:CopyFromDisk " + list + "\n", "EXT:CopyFromDisk /fast to " + Path("out/fast") + " done\n",
                           "EXT:CopyFromDisk /slow to " + Path("out/slow") + " done\n",
                           "EXT:CopyFromDisk /outside to " + Path("out/outside") + " done\n",
                           "EXT:CopyFromDisk /small to " + Path("out/small") + " done\n",
                           "DBG:CopyFromDisk 1 to " + Path("out/small") + " done\n"}));
  const std::pair<const char*, std::string> links[] = {
      {"out/fast", "small"}, {"out/slow", longTarget}, {"out/outside", "../../../../etc/passwd"}};
  for (const auto& [name, target] : links) {
    bool isLink = false;
    EXPECT_EQ(HostLinkTarget(Path(name), &isLink), target) << name;
    EXPECT_TRUE(isLink) << name;
  }
  EXPECT_EQ(ReadHostFile(victim), "keep me");
  EXPECT_EQ(ReadHostFile(Path("out/small")), "small file\n");
  // No file of the copy's own is left beside the links.
  EXPECT_EQ(RunProgram({"sh", "-c", "ls -A " + Path("out") + " | wc -l"}).output, "4\n");
}

// A link this copy made never carries a later record outside the folder,
// and a folder or a device at a link's place stays as it is.
TEST_F(CopyFromDiskTest, LinksNeverLeadACopyElsewhereNorReplaceFolders) {
  ASSERT_EQ(DebugfsScript(m_card, "symlink away " + Path("elsewhere") + "\n").exitCode, 0);
  ASSERT_EQ(mkdir(Path("out").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("out/folder").c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> records;
    Lines refusal;
  };
  const Case cases[] = {
      {"below a link the copy made",
       {{"/away", Path("out/away")}, {"/small", Path("out/away/planted")}},
       {"EXT:CopyFromDisk /away to " + Path("out/away") + " done\n",
        "EXT:Target " + Path("out/away/planted") + " refused: a folder on its path is a link this copy made\n",
        "EXT:CopyFromDisk create error " + Path("out/away/planted") + "\n"}},
      {"a folder at the link's place",
       {{"/away", Path("out/folder")}},
       {"EXT:Target " + Path("out/folder") + " refused: it is a folder; a link replaces only a file or a link\n",
        "EXT:CopyFromDisk create error " + Path("out/folder") + "\n"}},
      {"a device at the link's place",
       {{"/away", "/dev/null"}},
       {"EXT:Target /dev/null refused: it is a character device; a link replaces only a file or a link\n",
        "EXT:CopyFromDisk create error /dev/null\n"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string list = WriteList("list" + std::to_string(n++), c.records);
    const CallResult r = Call(CMD_COPY_FROM_DISK, list);
    ASSERT_TRUE(r.Succeeded());
    Lines expected{"EXT:CopyFromDisk " + list + "\n"};
    expected.insert(expected.end(), c.refusal.begin(), c.refusal.end());
    expected.push_back("DBG:CopyFromDisk 1 to " + c.records.back().second + " done\n");
    EXPECT_EQ(r.logs, expected);
  }
  bool ok = false;
  ReadHostFile(Path("elsewhere/planted"), &ok);
  EXPECT_FALSE(ok);
  struct stat st {};
  EXPECT_TRUE(lstat(Path("out/folder").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  EXPECT_TRUE(lstat("/dev/null", &st) == 0 && S_ISCHR(st.st_mode));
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
