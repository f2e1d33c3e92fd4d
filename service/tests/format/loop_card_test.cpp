// The path a card reader takes, end to end: a loop device named in the
// drive table (opened exclusively, unbuffered and synchronous) is listed,
// fully formatted, copied into and out of and listed through the real
// service and socket, and checked past the service with sfdisk, fsck.fat,
// e2fsck, debugfs, direct reads of the backing file and a read-only kernel
// mount of the data partition.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cardprep/boot_image.h"
#include "cardprep/tests/card_fixture.h"
#include "cardprep/tests/lzma_fixtures.h"
#include "protocol/drive_info.h"
#include "protocol/format_steps.h"
#include "protocol/frame.h"
#include "protocol/le.h"
#include "service/tests/format/format_service_fixture.h"
#include "tests/card_oracles.h"
#include "tests/loop_device.h"
#include "tests/service_process.h"

namespace cardprep {
namespace {

using namespace fixtures;
using tavrix::testing::LoopDevice;
using tavrix::testing::ReadOnlyMount;

constexpr std::uint64_t kMiB = 1 << 20;
// The smallest card the layout takes comfortably: three 256 MiB root
// partitions, the rest for partition 6.  Sparse: only what is written costs.
constexpr std::uint64_t kCardMiB = 1024;

std::string Text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class LoopCardTest : public FormatServiceTest {
 protected:
  void SetUp() override {
    FormatServiceTest::SetUp();
    MakeSparseFile(Path("card.img"), kCardMiB * kMiB);
    m_loop = std::make_unique<LoopDevice>(Path("card.img"));
    if (m_loop->Path().empty()) GTEST_SKIP() << "the kernel offers no loop device here: " << m_loop->Why();
    m_service = std::make_unique<tavrix::testing::ServiceProcess>("0=" + m_loop->Path());
    ASSERT_TRUE(m_client.Connect(m_service->Pipe()));
  }
  void TearDown() override {
    m_client.Disconnect();
    m_service.reset();
    m_loop.reset();
    FormatServiceTest::TearDown();
  }

  FormatRun Ext4Command(std::uint32_t command, const std::string& path) {
    std::vector<std::uint8_t> payload;
    tavrix::AppendString(payload, path);
    return Send(command, payload);
  }

  std::string Card() const { return Path("card.img"); }
  std::unique_ptr<LoopDevice> m_loop;
};

TEST_F(LoopCardTest, FormatCopyAndListOverALoopDevice) {
  // Listed, as a drive named in the table.
  const FormatRun listed = Send(CMD_LIST_DRIVES, {});
  ASSERT_TRUE(listed.reply);
  ASSERT_FALSE(listed.reply->Failed());
  ASSERT_EQ(listed.reply->payload.size(), kDriveInfoSize);
  const DriveInfo drive = DecodeDriveInfo(std::span<const std::uint8_t, kDriveInfoSize>(listed.reply->payload));
  EXPECT_EQ(drive.Length[0], kCardMiB * kMiB);

  ASSERT_TRUE(Open(0));
  auto boot = SampleData(3000, 1);
  le::Put32(boot.data(), 0, kRawBootSignature);
  const auto root = SampleData(2 * kMiB + 700, 2);
  // Sizes around the block size and a file of several extents' worth.
  const auto small = SampleData(4096, 3), odd = SampleData(4097, 4), large = SampleData(3 * kMiB + 123, 5);
  FormatPaths paths;
  paths.ext4 = Path("ext4.img");
  paths.boot = File("boot.bin", boot);
  paths.root = File("root.img", root);
  paths.copyList = CopyList({{"", "/etc"}, {File("small", small), "/etc/small"}, {File("large", large), "/large"}});
  const FormatRun format = Format(paths, 1);
  ASSERT_TRUE(format.reply);
  ASSERT_FALSE(format.reply->Failed()) << format.All();

  const PartitionTable table = ReadPartitionTable(Card());
  ASSERT_TRUE(table.read);
  EXPECT_EQ(table.label, "gpt");
  ASSERT_EQ(table.partitions.size(), 6u);
  std::string report;
  CutOut(Card(), table.partitions[0].start, table.partitions[0].size, Path("p1.img"));
  EXPECT_TRUE(FatClean(Path("p1.img"), &report)) << report;
  std::filesystem::remove(Path("p1.img"));
  EXPECT_EQ(ReadFileRange(Card(), table.partitions[1].start * 512, boot.size()), boot);
  for (int i = 2; i <= 4; ++i) EXPECT_EQ(ReadFileRange(Card(), table.partitions[i].start * 512, root.size()), root);

  // Copied in (a file replaced, one added), copied out, listed.
  ASSERT_TRUE(Open(0));
  const FormatRun in =
      Ext4Command(CMD_COPY_TO_DISK, CopyList({{File("odd", odd), "/etc/odd"}, {File("small2", odd), "/etc/small"}}));
  ASSERT_TRUE(in.reply);
  EXPECT_FALSE(in.reply->Failed()) << in.All();
  const FormatRun out =
      Ext4Command(CMD_COPY_FROM_DISK, CopyList({{"/large", Path("large.out")}, {"/etc/small", Path("small.out")}}));
  ASSERT_TRUE(out.reply);
  EXPECT_FALSE(out.reply->Failed()) << out.All();
  EXPECT_EQ(ReadText(Path("large.out")), Text(large));
  EXPECT_EQ(ReadText(Path("small.out")), Text(odd));
  const FormatRun files = Ext4Command(CMD_LIST_FILES, Path("files.txt"));
  const FormatRun all = Ext4Command(CMD_LIST_FILES_AND_DIRS, Path("all.txt"));
  ASSERT_TRUE(files.reply && all.reply);
  EXPECT_FALSE(files.reply->Failed() || all.reply->Failed());
  const std::string fileList = ReadText(Path("files.txt")), allList = ReadText(Path("all.txt"));
  for (const char* path : {"/large", "/etc/small", "/etc/odd"}) {
    EXPECT_NE(fileList.find(path), std::string::npos) << fileList;
  }
  EXPECT_EQ(fileList.find("/etc\n"), std::string::npos) << fileList;
  EXPECT_NE(allList.find("/etc"), std::string::npos) << allList;

  // Past the service: e2fsck and debugfs on the partition as it lies on the
  // card, then the kernel's own read-only mount of it.
  const TablePartition& p6 = table.partitions[5];
  CutOut(Card(), p6.start, p6.size, Path("p6.img"));
  EXPECT_TRUE(Ext4Clean(Path("p6.img"), &report)) << report;
  EXPECT_EQ(DebugfsCat(Path("p6.img"), "/etc/odd"), Text(odd));
  std::filesystem::remove(Path("p6.img"));

  std::filesystem::create_directory(Path("mnt"));
  // Through the loop device itself: what the card holds, read by the kernel.
  const ReadOnlyMount mount(m_loop->Path(), Path("mnt"), p6.start * 512, p6.size * 512);
  ASSERT_TRUE(mount.Mounted()) << mount.Why();
  EXPECT_EQ(ReadText(Path("mnt/large")), Text(large));
  EXPECT_EQ(ReadText(Path("mnt/etc/small")), Text(odd));
  EXPECT_EQ(ReadText(Path("mnt/etc/odd")), Text(odd));

  // Mounted: the card is not opened for writing, and the log says where.
  Reconnect();
  const FormatRun refused = Send(CMD_OPEN_DRIVE | 0, {});
  ASSERT_TRUE(refused.reply);
  EXPECT_TRUE(refused.reply->Failed());
  EXPECT_TRUE(
      refused.Logged("PHY:drive 0 is mounted on " + Path("mnt") + ": it is not formatted or written while mounted\n"))
      << refused.All();
}

// The card check on the card reader's path: through the service on the loop
// device, and with the card-image tool on the loop device itself.  Changes
// go to the card through the loop device, as a card reader would take them.
TEST_F(LoopCardTest, CheckOverALoopDevice) {
  ASSERT_TRUE(Open(0));
  auto boot = SampleData(3000, 1);
  le::Put32(boot.data(), 0, kRawBootSignature);
  FormatPaths paths;
  paths.ext4 = Path("ext4.img");
  paths.boot = File("boot.bin", boot);
  paths.root = File("root.img", SampleData(2 * kMiB + 700, 2));
  const FormatRun format = Format(paths, 1);
  ASSERT_TRUE(format.reply);
  ASSERT_FALSE(format.reply->Failed()) << format.All();
  const PartitionTable table = ReadPartitionTable(Card());
  ASSERT_EQ(table.partitions.size(), 6u);
  m_client.Disconnect();

  // One sector of the card, changed at byte `at` through the loop device.
  const auto change = [&](std::uint64_t sector, std::size_t at, std::uint8_t value) {
    auto bytes = ReadFileRange(Card(), sector * 512, 512);
    bytes[at] = value;
    WriteFile(Path("sector"), bytes);
    ASSERT_EQ(Shell("dd if=" + Quote(Path("sector")) + " of=" + Quote(m_loop->Path()) +
                    " bs=512 count=1 oflag=direct conv=notrunc status=none seek=" + std::to_string(sector) +
                    " && blockdev --flushbufs " + Quote(m_loop->Path()))
                  .status,
              0);
  };
  const auto client = [&] {
    return tavrix::testing::RunProgram(
        "tavrix", {"--pipe", m_service->Pipe(), "check", "--drive", "0", "--boot", paths.boot, "--rootfs", paths.root},
        m_dir);
  };
  const auto tool = [&] { return tavrix::testing::RunProgram("tavrix-ext4", {m_loop->Path(), "check"}, m_dir); };

  const std::uint64_t formatted = CardFingerprint(Card());
  auto run = client();
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("verdict: complete"), std::string::npos) << run.out;
  run = tool();
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(CardFingerprint(Card()), formatted);

  const std::uint64_t root2 = table.partitions[3].start;
  change(root2 + 17, 9, static_cast<std::uint8_t>(ReadFileRange(Card(), (root2 + 17) * 512 + 9, 1)[0] ^ 0x40));
  run = client();
  EXPECT_EQ(run.exitCode, 6) << run.out << run.err;
  EXPECT_NE(run.out.find("root copies: copy 2 differs at sector 17"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("root image: copy 2 differs at sector 17"), std::string::npos) << run.out;

  const std::uint64_t bootStart = table.partitions[1].start;
  for (std::uint64_t slot = 0; slot < 3; ++slot) change(bootStart + slot * (8192 / 3), 0, 0);
  const std::uint64_t changed = CardFingerprint(Card());
  run = tool();
  EXPECT_EQ(run.exitCode, 5) << run.out << run.err;
  EXPECT_NE(run.out.find("boot copies: signature in no slot"), std::string::npos) << run.out;
  run = client();
  EXPECT_EQ(run.exitCode, 5) << run.out << run.err;
  EXPECT_EQ(CardFingerprint(Card()), changed);
}

// Partition sizes the partitioning could not make are refused through the
// client before the card reader's device is written: the prepared card on
// it keeps every byte, its table included.
TEST_F(LoopCardTest, SizesThatCannotBeMadeLeaveTheCardAsItWas) {
  ASSERT_TRUE(Open(0));
  auto boot = SampleData(3000, 21);
  le::Put32(boot.data(), 0, kRawBootSignature);
  FormatPaths paths;
  paths.ext4 = Path("ext4.img");
  paths.boot = File("boot.bin", boot);
  const FormatRun prepared = Format(paths, 1);
  ASSERT_TRUE(prepared.reply);
  ASSERT_FALSE(prepared.reply->Failed()) << prepared.All();
  m_client.Disconnect();
  const std::string before = Path("before.img");
  ASSERT_EQ(Shell("cp --sparse=always " + Quote(Card()) + " " + Quote(before)).status, 0);

  struct Case {
    std::string p1, p2, line;  // `line`: what the client shows of the refusal
  };
  // The client turns away what is no size at all and a boot image that it
  // sees does not fit; the service the rest.
  const std::vector<Case> cases = {
      {"0", "8192", "--p1-sectors N (N > 0) is needed"},
      {"-2", "8192", "--p1-sectors N (N > 0) is needed"},
      {"2047", "8192", "a FAT partition of 2047 sectors (0 MiB) cannot be formatted FAT16"},
      {"8192", "8192", "a FAT partition of 8192 sectors (4 MiB) cannot be formatted FAT16"},
      {"16384", "8192", "a FAT partition of 16384 sectors (8 MiB) cannot be formatted FAT16"},
      {"65536", "0", "--p2-sectors N (N > 0) is needed"},
      {"65536", "100", "--p2-sectors 2048 (1 MiB) holds three copies"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p1 + " " + c.p2);
    const auto run = tavrix::testing::RunProgram(
        "tavrix",
        {"--pipe", m_service->Pipe(), "format", "--drive", "0", "--p1-sectors", c.p1, "--p2-sectors", c.p2, "--boot",
         paths.boot},
        m_dir);
    EXPECT_NE(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(c.line), std::string::npos) << run.out << run.err;
    std::string where;
    EXPECT_TRUE(SameContent(before, Card(), &where)) << where;
  }
}

// A full format killed in its last steps over a prepared card: neither the
// old boot copies nor the new ones are bootable on what it leaves, however
// far the copy onto partition 6 or the root copies got.
TEST_F(LoopCardTest, AFormatKilledInItsLastStepsLeavesNoBootableCopy) {
  ASSERT_TRUE(Open(0));
  auto oldBoot = SampleData(5000, 11), newBoot = SampleData(3000, 12);
  le::Put32(oldBoot.data(), 0, kRawBootSignature);
  le::Put32(newBoot.data(), 0, kRawBootSignature);
  FormatPaths paths;
  paths.ext4 = Path("ext4.img");
  paths.boot = File("old-boot.bin", oldBoot);
  paths.root = File("old-root.img", SampleData(2 * kMiB, 13));
  const FormatRun prepared = Format(paths, 1);
  ASSERT_TRUE(prepared.reply);
  ASSERT_FALSE(prepared.reply->Failed()) << prepared.All();
  const PartitionTable table = ReadPartitionTable(Card());
  ASSERT_TRUE(table.read);
  ASSERT_EQ(table.partitions.size(), 6u);
  const std::uint64_t slot = table.partitions[1].size / 3;
  const auto bootable = [&] {
    int valid = 0;
    for (std::uint64_t copy = 0; copy < 3; ++copy) {
      const auto head = ReadFileRange(Card(), (table.partitions[1].start + copy * slot) * 512, 4);
      valid += le::Get32(head.data(), 0) == kRawBootSignature ? 1 : 0;
    }
    return valid;
  };
  ASSERT_EQ(bootable(), 3);

  // The new root image is large enough for its three copies to take a while.
  paths.boot = File("new-boot.bin", newBoot);
  paths.root = File("new-root.img", SampleData(48 * kMiB, 14));
  for (const FormatStep step : {FormatStep::CopyToCard, FormatStep::RootImage}) {
    SCOPED_TRACE(StepNumber(step));
    Reconnect();
    ASSERT_TRUE(Open(0));
    FormatRun run;
    tavrix::FrameCallbacks callbacks;
    callbacks.onLog = [&run](const std::string& line) { run.lines.push_back(line); };
    // Killed once the step has reported a position of its own: its writes to
    // the card have begun.
    callbacks.onProgress = [&](std::uint32_t perMille) {
      run.progress.push_back(perMille);
      if (perMille > static_cast<std::uint32_t>(StepNumber(step) * 1000 / kFormatSteps) && m_service->Running()) {
        m_service->Kill();
      }
    };
    std::vector<std::uint8_t> payload;
    tavrix::AppendI32(payload, paths.p1);
    tavrix::AppendI32(payload, paths.p2);
    for (const std::string* s : {&paths.ext4, &paths.boot, &paths.root, &paths.extra, &paths.copyList}) {
      tavrix::AppendString(payload, *s);
    }
    run.reply = m_client.Call(CMD_FORMAT_CARD | 1, payload, callbacks);
    // Killed before its reply: the format did not finish.
    ASSERT_FALSE(run.reply) << run.All();
    EXPECT_EQ(bootable(), 0) << run.All();

    m_client.Disconnect();
    m_service = std::make_unique<tavrix::testing::ServiceProcess>("0=" + m_loop->Path());
    ASSERT_TRUE(m_client.Connect(m_service->Pipe()));
  }

  // Formatted to the end, the card boots the new image from all three.
  ASSERT_TRUE(Open(0));
  const FormatRun finished = Format(paths, 1);
  ASSERT_TRUE(finished.reply);
  ASSERT_FALSE(finished.reply->Failed()) << finished.All();
  EXPECT_EQ(bootable(), 3);
  for (std::uint64_t copy = 0; copy < 3; ++copy) {
    EXPECT_EQ(ReadFileRange(Card(), (table.partitions[1].start + copy * slot) * 512, newBoot.size()), newBoot);
  }
}

}  // namespace
}  // namespace cardprep
