// CopyToDisk through the service's socket against a card image; debugfs and
// e2fsck judge what landed in partition 6.
#include <fcntl.h>
#include <sys/stat.h>

#include <sstream>

#include "protocol/error_codes.h"
#include "service/tests/ext4_commands/command_fixture.h"

namespace ext4cmd_test {
namespace {

using Lines = std::vector<std::string>;

class CopyToDiskTest : public CardTest {
 protected:
  explicit CopyToDiskTest(std::uint32_t ext4MiB = 64) : CardTest(ext4MiB) {}

  void ExpectExt4File(const std::string& ext4Path, const std::string& bytes) {
    std::string read;
    ASSERT_TRUE(ReadExt4File(m_card, ext4Path, &read)) << ext4Path;
    EXPECT_EQ(read.size(), bytes.size()) << ext4Path;
    EXPECT_TRUE(read == bytes) << ext4Path;
  }
  void ExpectMissing(const std::string& ext4Path) {
    const CommandResult r = Debugfs(m_card, "stat \"" + ext4Path + "\"");
    EXPECT_NE(r.output.find("File not found"), std::string::npos) << ext4Path << "\n" << r.output;
  }
  // debugfs's "Type: directory" line of a path.
  bool IsExt4Directory(const std::string& ext4Path) {
    return Debugfs(m_card, "stat \"" + ext4Path + "\"").output.find("Type: directory") != std::string::npos;
  }
};

TEST_F(CopyToDiskTest, NestedTreeWithEmptyAndLargeFilesArrivesByteForByte) {
  ASSERT_EQ(mkdir(Path("src").c_str(), 0755), 0);
  const std::string small = HostFile("src/small.txt", "hello card\n");
  const std::string empty = HostFile("src/empty", "");
  const std::string largeBytes = PatternBytes(5u << 20, 1);
  const std::string large = HostFile("src/large.bin", largeBytes);
  const std::string list = WriteList("list", {{"", "/etc"},
                                              {"", "/etc/conf.d"},
                                              {small, "/etc/conf.d/small.txt"},
                                              {empty, "/empty"},
                                              // Parents /data and /data/deep are made by the open.
                                              {large, "/data/deep/large.bin"}});

  const CallResult r = Call(CMD_COPY_TO_DISK, list);
  ASSERT_TRUE(r.Succeeded());
  // Every line in record order, all before the reply.
  EXPECT_EQ(r.logs, (Lines{"DBG:Format MkDir /etc done\n", "DBG:Format MkDir /etc/conf.d done\n",
                           "DBG:Format copy " + small + " to /etc/conf.d/small.txt done\n",
                           "DBG:Format copy " + empty + " to /empty done\n",
                           "DBG:Format copy " + large + " to /data/deep/large.bin done\n"}));
  // Before any full format the service has no step total: no progress frames.
  EXPECT_TRUE(r.progress.empty());

  ExpectClean();
  ExpectExt4File("/etc/conf.d/small.txt", "hello card\n");
  ExpectExt4File("/empty", "");
  ExpectExt4File("/data/deep/large.bin", largeBytes);
  EXPECT_TRUE(IsExt4Directory("/etc/conf.d"));
  EXPECT_TRUE(IsExt4Directory("/data/deep"));
}

TEST_F(CopyToDiskTest, ExistingDirectoryAndExistingFileAreReplacedNotDoubled) {
  const std::string first = HostFile("first", PatternBytes(300000, 2));
  const std::string second = HostFile("second", "short now");
  ASSERT_TRUE(Call(CMD_COPY_TO_DISK, WriteList("list1", {{"", "/d"}, {first, "/d/f"}})).Succeeded());
  const CallResult r = Call(CMD_COPY_TO_DISK, WriteList("list2", {{"", "/d"}, {second, "/d/f"}}));
  ASSERT_TRUE(r.Succeeded());
  EXPECT_EQ(r.logs, (Lines{"DBG:Format MkDir /d done\n", "DBG:Format copy " + second + " to /d/f done\n"}));
  ExpectClean();
  ExpectExt4File("/d/f", "short now");
}

// debugfs's raw "mtime: 0x<seconds>:<extra>" of a card path.
std::string Ext4Mtime(const Card& card, const std::string& ext4Path) {
  const std::string out = Debugfs(card, "stat \"" + ext4Path + "\"").output;
  const std::size_t p = out.find(" mtime: 0x");
  return p == std::string::npos ? "" : out.substr(p + 8, 19);
}

TEST_F(CopyToDiskTest, CopiesKeepTheHostFilesModificationTime) {
  struct Case {
    const char* target;
    timespec mtime;
    const char* stored; // seconds, then nanoseconds << 2 | epoch bits
  };
  const Case cases[] = {
      {"/new", {1500000000, 123456789}, "0x59682f00:1d6f3454"},
      {"/replaced", {1600000000, 0}, "0x5f5e1000:00000000"},
      {"/d/after2038", {0x80000010ll, 40}, "0x80000010:000000a1"},
  };
  ASSERT_TRUE(Call(CMD_COPY_TO_DISK, WriteList("first", {{HostFile("old", "old"), "/replaced"}})).Succeeded());
  std::vector<std::pair<std::string, std::string>> records;
  for (const Case& c : cases) {
    const std::string host = HostFile(std::string("src") + std::to_string(records.size()), c.target);
    const timespec times[2] = {c.mtime, c.mtime};
    ASSERT_EQ(utimensat(AT_FDCWD, host.c_str(), times, 0), 0);
    records.push_back({host, c.target});
  }
  ASSERT_TRUE(Call(CMD_COPY_TO_DISK, WriteList("list", records)).Succeeded());
  ExpectClean();
  for (const Case& c : cases) EXPECT_EQ(Ext4Mtime(m_card, c.target), c.stored) << c.target;
}

TEST_F(CopyToDiskTest, MissingSourceIsLoggedAndSkipped) {
  const std::string present = HostFile("present", "here");
  const std::string missing = Path("not-there");
  const CallResult r = Call(CMD_COPY_TO_DISK, WriteList("list", {{missing, "/a"}, {present, "/b"}}));
  ASSERT_TRUE(r.Succeeded());
  EXPECT_EQ(r.logs, (Lines{"EXT:Format error open " + missing + "\n", "DBG:Format copy " + present + " to /b done\n"}));
  ExpectClean();
  ExpectMissing("/a");
  ExpectExt4File("/b", "here");
}

// A name with a control character would break every line-based listing of
// the card: its record is skipped with the name escaped, the run goes on.
TEST_F(CopyToDiskTest, CardNamesWithControlCharactersAreSkipped) {
  const std::string file = HostFile("file", "x");
  struct Case {
    std::pair<std::string, std::string> record;
    std::string shown;
  };
  const Case cases[] = {
      {{file, "/new\nline"}, "/new\\x0aline"},
      {{file, "/cr\r"}, "/cr\\x0d"},
      {{"", "/esc\x1b[31m"}, "/esc\\x1b[31m"},
      {{file, "/d\x01ir/inner"}, "/d\\x01ir/inner"},
      {{file, "/del\x7f"}, "/del\\x7f"},
      {{"", "/tab\tdir"}, "/tab\\x09dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    const CallResult r = Call(CMD_COPY_TO_DISK, WriteList("list", {c.record, {file, "/after"}}));
    ASSERT_TRUE(r.Succeeded());
    EXPECT_EQ(r.logs, (Lines{"EXT:Record 1 (card name " + c.shown + ") skipped: the name holds a control character\n",
                             "EXT:Copy list: record 1 rejected, a card name holds a control character\n",
                             "DBG:Format copy " + file + " to /after done\n"}));
    ExpectExt4File("/after", "x");
    // Nothing else on the card: the root holds ".", "..", lost+found and /after.
    const CommandResult ls = Debugfs(m_card, "ls -p /");
    Lines entries;
    std::istringstream in(ls.output);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind('/', 0) == 0) entries.push_back(line);
    }
    EXPECT_EQ(entries.size(), 4u) << ls.output;
  }
  ExpectClean();
}

// A path the kit cannot resolve ends the run; the reply is still a success
// and what came before stays.
TEST_F(CopyToDiskTest, TargetWithoutLeadingSlashEndsTheRun) {
  const std::string file = HostFile("file", "x");
  struct Case {
    std::pair<std::string, std::string> bad;
    std::string line;
  };
  for (const Case& c : {Case{{"", "rel/dir"}, "EXT:Format error MkDir rel/dir\n"},
                        Case{{file, "rel-file"}, "EXT:Format error create rel-file\n"}}) {
    SCOPED_TRACE(c.line);
    const CallResult r = Call(CMD_COPY_TO_DISK, WriteList("list", {{file, "/before"}, c.bad, {file, "/after"}}));
    ASSERT_TRUE(r.Succeeded());
    EXPECT_EQ(r.logs, (Lines{"DBG:Format copy " + file + " to /before done\n", c.line}));
    ExpectClean();
    ExpectExt4File("/before", "x");
    ExpectMissing("/after");
  }
}

TEST_F(CopyToDiskTest, EmptyListMountsCopiesNothingAndSucceeds) {
  const CallResult r = Call(CMD_COPY_TO_DISK, HostFile("list", ""));
  ASSERT_TRUE(r.Succeeded());
  EXPECT_TRUE(r.logs.empty());
  ExpectClean();
}

TEST_F(CopyToDiskTest, MissingListFailsWithCopyError) {
  const CallResult r = Call(CMD_COPY_TO_DISK, Path("no-list"));
  EXPECT_EQ(r.Error(), ERR_COPY);
  EXPECT_EQ(r.logs, (Lines{"EXT:Copy list " + Path("no-list") + " cannot be opened\n", "CPY:CopyToDisk error\r\n"}));
}

// A list that opens but cannot be read (a folder, on Linux) leaves its
// records unseen: that is no successful copy.
// A regular file whose read fails: the service's own memory file, which
// has nothing at offset 0.
constexpr const char* kUnreadableFile = "/proc/self/mem";

TEST_F(CopyToDiskTest, UnreadableListFailsTheCopy) {
  const CallResult r = Call(CMD_COPY_TO_DISK, kUnreadableFile);
  EXPECT_EQ(r.Error(), ERR_COPY);
  EXPECT_EQ(r.logs, (Lines{"EXT:Copy list: read error after record 0\n", "CPY:CopyToDisk error\r\n"}));
  ExpectClean();
}

// Lists that are not whole records: the rest after the last whole record is
// logged and never taken as a record.
TEST_F(CopyToDiskTest, TrailingPartialRecordIsIgnoredAndLogged) {
  const std::string file = HostFile("file", "data");
  struct Case {
    const char* name;
    std::string list;
    Lines logs;
  };
  // The partial piece holds a perfectly good looking record start.
  const std::string whole = CopyList({{file, "/whole"}});
  const std::string piece = CopyList({{file, "/partial"}}).substr(0, 300);
  for (const Case& c :
       {Case{"record and piece",
             whole + piece,
             {"DBG:Format copy " + file + " to /whole done\n",
              "EXT:Copy list: 300 bytes after the last record ignored\n"}},
        Case{"piece only", piece, {"EXT:Copy list: 300 bytes after the last record ignored\n"}},
        Case{"one byte", std::string(1, 'x'), {"EXT:Copy list: 1 bytes after the last record ignored\n"}}}) {
    SCOPED_TRACE(c.name);
    const CallResult r = Call(CMD_COPY_TO_DISK, HostFile("list", c.list));
    ASSERT_TRUE(r.Succeeded());
    EXPECT_EQ(r.logs, c.logs);
    ExpectMissing("/partial");
  }
  ExpectClean();
}

TEST_F(CopyToDiskTest, RecordWithoutNulInAFieldIsRejectedAndTheRunGoesOn) {
  const std::string file = HostFile("file", "data");
  const std::string full(256, 'A');  // fills the field, no NUL
  const std::string list = WriteList("list", {{full, "/unused"}, {file, "/" + std::string(255, 'B')}, {file, "/ok"}});
  // The second record's target is 256 bytes long: no room for its NUL either.
  const CallResult r = Call(CMD_COPY_TO_DISK, list);
  ASSERT_TRUE(r.Succeeded());
  EXPECT_EQ(r.logs, (Lines{"EXT:Copy list: record 1 rejected, a path has no end\n",
                           "EXT:Copy list: record 2 rejected, a path has no end\n",
                           "DBG:Format copy " + file + " to /ok done\n"}));
  ExpectClean();
  ExpectExt4File("/ok", "data");
}

// A host read that fails inside a file must not pass for a whole copy.
TEST_F(CopyToDiskTest, HostReadFailureFailsTheCopy) {
  const std::string file = HostFile("file", "data");
  const std::string source = kUnreadableFile;
  const CallResult r = Call(CMD_COPY_TO_DISK, WriteList("list", {{source, "/d"}, {file, "/after"}}));
  EXPECT_EQ(r.Error(), ERR_COPY);
  EXPECT_EQ(r.logs, (Lines{"EXT:Format error read " + source + "\n",
                           "EXT:Record 1 (" + source +
                               " to /d) failed: the host file cannot be read; the new file was removed\n",
                           "DBG:Format copy " + source + " to /d done\n", "CPY:CopyToDisk error\r\n"}));
  ExpectClean();
  ExpectMissing("/d");
  ExpectMissing("/after");
}

// A failed ext4 write: the record is finished and counted, the run stops and
// the command fails; the file system stays consistent.
class CopyToDiskFullTest : public CopyToDiskTest {
 protected:
  CopyToDiskFullTest() : CopyToDiskTest(16) {}
};

TEST_F(CopyToDiskFullTest, WriteOnAFullFileSystemFailsWithCopyError) {
  const std::string fits = HostFile("fits", "small");
  const std::string big = HostFile("big", PatternBytes(24u << 20, 3));
  const std::string list = WriteList("list", {{fits, "/fits"}, {big, "/big"}, {fits, "/after"}});
  const CallResult r = Call(CMD_COPY_TO_DISK, list);
  EXPECT_EQ(r.Error(), ERR_COPY);
  EXPECT_EQ(r.logs, (Lines{"DBG:Format copy " + fits + " to /fits done\n", "EXT:Format error write /big\n",
                           "EXT:Record 2 (" + big + " to /big) failed: the card is full; the new file was removed\n",
                           "DBG:Format copy " + big + " to /big done\n", "CPY:CopyToDisk error\r\n"}));
  ExpectClean();
  ExpectExt4File("/fits", "small");
  ExpectMissing("/big");
  ExpectMissing("/after");
}

}  // namespace
}  // namespace ext4cmd_test
