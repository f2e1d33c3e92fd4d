// A CopyToDisk record that fails midway (the card full, the host file
// unreadable) leaves its target as it was before the record: an existing file
// keeps its old content, a new one is gone, the space the record took is free
// again, and the next copy finds room. Through the service's socket on a card
// image, and through the command-line client on a loop device; debugfs and
// e2fsck judge the card.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "ext4part/command_tests/command_fixture.h"
#include "protocol/error_codes.h"
#include "tests/loop_device.h"

namespace ext4cmd_test {
namespace {

// Free blocks and inodes as the superblock of partition 6 counts them.
struct FreeSpace {
  long long blocks = -1;
  long long inodes = -1;
  bool operator==(const FreeSpace&) const = default;
};

std::ostream& operator<<(std::ostream& os, const FreeSpace& f) {
  return os << f.blocks << " free blocks, " << f.inodes << " free inodes";
}

FreeSpace FreeSpaceOf(const Card& card) {
  FreeSpace space;
  std::istringstream lines(Debugfs(card, "stats").output);
  for (std::string line; std::getline(lines, line);) {
    const auto valueAfter = [&line](const char* label) { return std::atoll(line.c_str() + std::strlen(label)); };
    if (line.rfind("Free blocks:", 0) == 0) space.blocks = valueAfter("Free blocks:");
    if (line.rfind("Free inodes:", 0) == 0) space.inodes = valueAfter("Free inodes:");
  }
  return space;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& wanted) {
  for (const std::string& line : lines)
    if (line == wanted) return true;
  return false;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line;
  return all;
}

// 16 MiB of partition 6: a 24 MiB file cannot fit.
class FailedRecordTest : public CardTest {
 protected:
  FailedRecordTest() : CardTest(16) {}

  void ExpectContent(const std::string& ext4Path, const std::string& bytes) {
    std::string read;
    ASSERT_TRUE(ReadExt4File(m_card, ext4Path, &read)) << ext4Path << " is not on the card";
    EXPECT_EQ(read.size(), bytes.size()) << ext4Path;
    EXPECT_TRUE(read == bytes) << ext4Path << " changed";
  }
  long long InodeOf(const std::string& ext4Path) {
    const std::string out = Debugfs(m_card, "stat " + ext4Path).output;
    const auto at = out.find("Inode: ");
    return at == std::string::npos ? -1 : std::atoll(out.c_str() + at + 7);
  }
  long long BlockSize() {
    const std::string out = Debugfs(m_card, "stats").output;
    const auto at = out.find("Block size:");
    return at == std::string::npos ? 1 : std::atoll(out.c_str() + at + 11);
  }
  void ExpectMissing(const std::string& ext4Path) {
    std::string read;
    EXPECT_FALSE(ReadExt4File(m_card, ext4Path, &read)) << ext4Path << " is on the card (" << read.size() << " bytes)";
  }
};

// The "unreadable" host file is one whose first read fails: the service's own
// memory file, which has nothing at offset 0.
TEST_F(FailedRecordTest, LeavesTheTargetAsItWasAndItsSpaceFree) {
  const std::string tooBig = HostFile("too-big", PatternBytes(24u << 20, 7));
  const std::string unreadable = "/proc/self/mem";
  const std::string small = HostFile("small", "small file");
  struct Case {
    const char* name;
    std::string source;
    std::string target;
    std::string oldContent;  // empty: the target does not exist before
    const char* why;
    const char* outcome;
  };
  const std::string old = PatternBytes(300000, 8);
  const Case cases[] = {
      {"too big over an existing file", tooBig, "/d/existing", old, "the card is full",
       "the file on the card keeps its old content"},
      {"too big as a new file", tooBig, "/d/new", "", "the card is full", "the new file was removed"},
      {"unreadable over an existing file", unreadable, "/d/kept", old, "the host file cannot be read",
       "the file on the card keeps its old content"},
  };
  const std::string oldSource = HostFile("old", old);
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    if (!c.oldContent.empty()) {
      ASSERT_TRUE(
          Call(CMD_COPY_TO_DISK, WriteList("setup" + std::to_string(round), {{oldSource, c.target}})).Succeeded());
    } else {
      ASSERT_TRUE(Call(CMD_COPY_TO_DISK, WriteList("setup" + std::to_string(round), {{"", "/d"}})).Succeeded());
    }
    const FreeSpace before = FreeSpaceOf(m_card);
    ASSERT_GE(before.blocks, 0);

    const std::string after = "/d/after" + std::to_string(round);
    const CallResult r =
        Call(CMD_COPY_TO_DISK, WriteList("list" + std::to_string(round), {{c.source, c.target}, {small, after}}));
    EXPECT_EQ(r.Error(), ERR_COPY);
    EXPECT_TRUE(HasLine(
        r.logs, "EXT:Record 1 (" + c.source + " to " + c.target + ") failed: " + c.why + "; " + c.outcome + "\n"))
        << Joined(r.logs);
    // The run ends at the failed record, as before.
    ExpectMissing(after);

    EXPECT_EQ(FreeSpaceOf(m_card), before);
    ExpectClean();
    if (c.oldContent.empty())
      ExpectMissing(c.target);
    else
      ExpectContent(c.target, c.oldContent);

    // The card has room for the next copy.
    ASSERT_TRUE(Call(CMD_COPY_TO_DISK, WriteList("next" + std::to_string(round), {{small, after}})).Succeeded());
    ExpectContent(after, "small file");
  }
  ExpectClean();
}

// A replacement that fits beside the old content takes its place whole, in
// the same inode, and gives the old blocks back.
TEST_F(FailedRecordTest, ASuccessfulReplacementKeepsTheInodeAndFreesTheOldBlocks) {
  const std::string first = HostFile("first", PatternBytes(2u << 20, 9));
  const std::string second = HostFile("second", PatternBytes(1u << 20, 10));
  ASSERT_TRUE(Call(CMD_COPY_TO_DISK, WriteList("list1", {{first, "/f"}})).Succeeded());
  const long long inodeBefore = InodeOf("/f");
  const FreeSpace withFirst = FreeSpaceOf(m_card);
  ASSERT_TRUE(Call(CMD_COPY_TO_DISK, WriteList("list2", {{second, "/f"}})).Succeeded());
  ExpectClean();
  ExpectContent("/f", PatternBytes(1u << 20, 10));
  EXPECT_GT(inodeBefore, 0);
  EXPECT_EQ(InodeOf("/f"), inodeBefore);
  const FreeSpace withSecond = FreeSpaceOf(m_card);
  EXPECT_EQ(withSecond.inodes, withFirst.inodes);
  EXPECT_GE(withSecond.blocks - withFirst.blocks, (1 << 20) / BlockSize()) << "1 MiB less data";
}

// The path a card reader takes: the command-line client, the service on a
// loop device over the card image.
TEST_F(FailedRecordTest, OnALoopDeviceThroughTheClient) {
  const std::string old = PatternBytes(300000, 11);
  const std::string oldSource = HostFile("old", old);
  const std::string tooBig = HostFile("too-big", PatternBytes(24u << 20, 12));
  ASSERT_TRUE(Call(CMD_COPY_TO_DISK, WriteList("setup", {{oldSource, "/f"}})).Succeeded());
  const FreeSpace before = FreeSpaceOf(m_card);
  m_client.Disconnect();
  m_service.reset();

  tavrix::testing::LoopDevice loop(m_card.path);
  if (loop.Path().empty()) GTEST_SKIP() << "the kernel offers no loop device here: " << loop.Why();
  m_service = std::make_unique<tavrix::testing::ServiceProcess>("0=" + loop.Path());
  const std::string tavrix = tavrix::testing::BinaryDir() + "tavrix";
  const std::string list = WriteList("list", {{tooBig, "/f"}, {tooBig, "/g"}});
  CommandResult r;
  // The service binds its socket a moment after it starts.
  for (int attempt = 0; attempt < 200; ++attempt) {
    r = RunProgram({tavrix, "--pipe", m_service->Pipe(), "copy-to", "--drive", "0", list});
    if (r.exitCode != 3) break;
  }
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("tavrix: record 1 failed: " + tooBig + " -> /f: writing the file on the card failed"),
            std::string::npos)
      << r.output;
  m_service.reset();

  EXPECT_EQ(FreeSpaceOf(m_card), before);
  ExpectClean();
  ExpectContent("/f", old);
  ExpectMissing("/g");
}

}  // namespace
}  // namespace ext4cmd_test
