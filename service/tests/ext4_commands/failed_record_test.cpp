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

#include "protocol/error_codes.h"
#include "service/tests/ext4_commands/command_fixture.h"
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
using Records = std::vector<std::pair<std::string, std::string>>;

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

enum class Source { TooBig, Unreadable };

struct Case {
  const char* name;
  Source source;
  bool targetExists;
  // A record before it in the same run replaces a file: the blocks it frees
  // are given back only by a commit, which the full card then forces while
  // the failing record is half written.
  bool replacementBefore;
  const char* why;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FailedRecordCaseTest : public FailedRecordTest, public ::testing::WithParamInterface<Case> {};

// The unreadable host file is one whose first read fails: the service's own
// memory file, which has nothing at offset 0.
TEST_P(FailedRecordCaseTest, LeavesTheTargetAsItWasAndItsSpaceFree) {
  const Case& c = GetParam();
  const std::string source =
      c.source == Source::TooBig ? HostFile("too-big", PatternBytes(24u << 20, 7)) : "/proc/self/mem";
  const std::string small = HostFile("small", "small file");
  const std::string old = PatternBytes(300000, 8);
  const std::string target = "/d/target";
  Records setup{{"", "/d"}, {HostFile("other", PatternBytes(500000, 9)), "/d/other"}};
  if (c.targetExists) setup.push_back({HostFile("old", old), target});
  ASSERT_TRUE(Call(CMD_COPY_TO_DISK, WriteList("setup", setup)).Succeeded());

  Records work;
  if (c.replacementBefore) work.push_back({small, "/d/other"});
  work.push_back({source, target});
  work.push_back({small, "/d/after"});
  // What the card holds before the failing record.
  if (c.replacementBefore) {
    ASSERT_TRUE(Call(CMD_COPY_TO_DISK, WriteList("same", {{small, "/d/other"}})).Succeeded());
  }
  const FreeSpace before = FreeSpaceOf(m_card);
  ASSERT_GE(before.blocks, 0);

  const CallResult r = Call(CMD_COPY_TO_DISK, WriteList("work", work));
  EXPECT_EQ(r.Error(), ERR_COPY);
  const std::string number = c.replacementBefore ? "2" : "1";
  const std::string outcome =
      c.targetExists ? "the file on the card keeps its old content" : "the new file was removed";
  EXPECT_TRUE(HasLine(
      r.logs, "EXT:Record " + number + " (" + source + " to " + target + ") failed: " + c.why + "; " + outcome + "\n"))
      << Joined(r.logs);
  // The run ends at the failed record, as before.
  ExpectMissing("/d/after");

  EXPECT_EQ(FreeSpaceOf(m_card), before);
  ExpectClean();
  if (c.targetExists) {
    ExpectContent(target, old);
  } else {
    ExpectMissing(target);
  }
  ExpectContent("/d/other", c.replacementBefore ? "small file" : PatternBytes(500000, 9));

  // The card has room for the next copy.
  const CallResult next = Call(CMD_COPY_TO_DISK, WriteList("next", {{small, "/d/after"}}));
  EXPECT_TRUE(next.Succeeded()) << Joined(next.logs);
  ExpectContent("/d/after", "small file");
  ExpectClean();
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailedRecordCaseTest,
    ::testing::Values(Case{"TooBigOverAnExistingFile", Source::TooBig, true, false, "the card is full"},
                      Case{"TooBigAsANewFile", Source::TooBig, false, false, "the card is full"},
                      Case{"TooBigAfterAReplacementOverAnExistingFile", Source::TooBig, true, true, "the card is full"},
                      Case{"TooBigAfterAReplacementAsANewFile", Source::TooBig, false, true, "the card is full"},
                      Case{"UnreadableOverAnExistingFile", Source::Unreadable, true, false,
                           "the host file cannot be read"}),
    [](const auto& i) { return std::string(i.param.name); });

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
