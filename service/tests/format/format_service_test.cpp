// Full and quick formats through the real socket, checked with sfdisk,
// fsck.fat, minfo, e2fsck, debugfs and direct reads of the card image.
#include <gtest/gtest.h>

#include <filesystem>

#include "cardprep/boot_image.h"
#include "cardprep/tests/card_fixture.h"
#include "cardprep/tests/lzma_fixtures.h"
#include "protocol/drive_info.h"
#include "protocol/error_codes.h"
#include "protocol/frame.h"
#include "protocol/le.h"
#include "service/tests/format/format_service_fixture.h"
#include "tests/card_oracles.h"

namespace cardprep {
namespace {

using namespace fixtures;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr const char* kBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
constexpr const char* kDataPartition = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
constexpr std::uint64_t kSlotSectors = 8192 / 3;

std::vector<std::uint8_t> RawBoot(std::size_t size, std::uint32_t seed) {
  auto data = SampleData(size, seed);
  le::Put32(data.data(), 0, kRawBootSignature);
  return data;
}

std::uint32_t Failed(std::uint32_t code) { return kReplyFlag | kErrorFlag | CMD_FORMAT_CARD | code; }

// What a format put where, read back past the service.
class FormatTest : public FormatServiceTest {
 protected:
  void ExpectBoot(const std::string& card, const TablePartition& p2, const std::vector<std::uint8_t>& image) {
    const std::size_t padded = (image.size() + 511) / 512 * 512;
    for (std::uint64_t slot = 0; slot < 3; ++slot) {
      const auto bytes = ReadFileRange(card, (p2.start + slot * kSlotSectors) * 512, padded);
      EXPECT_TRUE(std::equal(image.begin(), image.end(), bytes.begin())) << "boot slot " << slot;
      EXPECT_TRUE(std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(image.size()), bytes.end(),
                              [](auto b) { return b == 0; }));
    }
  }
  void ExpectImage(const std::string& card, const TablePartition& p, const std::vector<std::uint8_t>& image) {
    EXPECT_EQ(ReadFileRange(card, p.start * 512, image.size()), image) << "partition at " << p.start;
  }
  // Partition 6 is a clean ext4 file system labelled TVUSER holding `files`.
  void ExpectExt4(const std::string& card, const TablePartition& p6,
                  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& files) {
    const std::string image = Path("p6.img");
    CutOut(card, p6.start, p6.size, image);
    std::string report;
    EXPECT_TRUE(Ext4Clean(image, &report)) << report;
    EXPECT_EQ(Ext4VolumeName(image), "TVUSER");
    for (const auto& [path, content] : files) {
      EXPECT_EQ(DebugfsCat(image, path), std::string(content.begin(), content.end())) << path;
    }
    std::filesystem::remove(image);
  }
  void ExpectFat(const std::string& card, const TablePartition& p, const std::string& label) {
    const std::string image = Path("fat.img");
    CutOut(card, p.start, p.size, image);
    std::string report;
    EXPECT_TRUE(FatClean(image, &report)) << report;
    EXPECT_EQ(FatLabel(card, p.start), label);
    std::filesystem::remove(image);
  }
  // `count` partitions, the first of them with these sizes in sectors.
  void ExpectGpt(const PartitionTable& table, std::size_t count, const std::vector<std::uint64_t>& sizes) {
    ASSERT_TRUE(table.read);
    EXPECT_EQ(table.label, "gpt");
    ASSERT_EQ(table.partitions.size(), count);
    EXPECT_EQ(table.partitions[0].start, 2048u);  // offset = 1024 KiB
    for (std::size_t i = 0; i < table.partitions.size(); ++i) {
      SCOPED_TRACE(i + 1);
      const TablePartition& p = table.partitions[i];
      if (i < sizes.size()) {
        EXPECT_EQ(p.size, sizes[i]);
      }
      EXPECT_EQ(p.type, i == 5 ? kDataPartition : kBasicData);
      EXPECT_EQ(p.attrs, i == 0 ? "" : "GUID:62,63");
    }
  }
  static int MegabytesWritten(const FormatRun& run) {
    long long megabytes = 0;
    for (const auto& line : run.lines) {
      if (ParseNumberLine(line, "PAR:", "MB written\n", &megabytes)) return static_cast<int>(megabytes);
    }
    return -1;
  }
};

TEST_F(FormatTest, SixPartitionsThenTheSameLayoutFoundInPlace) {
  StartService({1024});
  ASSERT_TRUE(Open(0));
  const auto boot = RawBoot(1000, 1);
  const auto root = SampleData(3 * kMiB + 1000, 2);
  const auto small = SampleData(5000, 3), large = SampleData(kMiB + kMiB / 2, 4);
  FormatPaths paths;
  paths.ext4 = File("ext4.img", {1, 2, 3});  // an old file of that name is reused, then deleted
  paths.boot = File("boot.bin", boot);
  paths.root = File("root.img", root);
  paths.copyList =
      CopyList({{"", "/etc"}, {File("small.txt", small), "/etc/small.txt"}, {File("l.bin", large), "/l.bin"}});

  const FormatRun first = Format(paths, 0);
  ASSERT_TRUE(first.reply);
  EXPECT_EQ(first.reply->header.Command, kReplyFlag | CMD_FORMAT_CARD);
  EXPECT_EQ(first.reply->header.Value, 0x5EEDu);
  EXPECT_EQ(first.reply->header.Length, 0);
  ExpectCleanUp(first, paths.ext4);
  EXPECT_TRUE(first.Logged("PHY:Format 2097152 sectors\n")) << first.All();
  EXPECT_TRUE(first.Logged("PHY:Create partitions and format partition 1 to FAT16 on drive 0\n"));
  EXPECT_TRUE(first.Logged("PHY:Format EXT3\n"));
  EXPECT_TRUE(first.Logged("PHY:Copying to card: the ext4 image into partition 6\n"));
  EXPECT_TRUE(first.Logged("DBG:Format copy " + Path("l.bin") + " to /l.bin done\n"));

  const PartitionTable table = ReadPartitionTable(Card(0));
  ExpectGpt(table, 6, {65536, 8192, 524288, 524288, 524288});
  ASSERT_EQ(table.partitions.size(), 6u);
  const TablePartition& p6 = table.partitions[5];
  // Every chunk of partition 6.
  EXPECT_EQ(MegabytesWritten(first), static_cast<int>((p6.size + 2047) / 2048));
  ExpectFat(Card(0), table.partitions[0], "TAVRIX-SD2");
  ExpectBoot(Card(0), table.partitions[1], boot);
  for (int i = 2; i <= 4; ++i) ExpectImage(Card(0), table.partitions[i], root);
  ExpectExt4(Card(0), p6, {{"/etc/small.txt", small}, {"/l.bin", large}});

  // Between the runs: a file on partition 1, and partition 6 overwritten, so
  // that a chunk the second run does not copy shows the card's old bytes.
  ASSERT_EQ(Shell("mcopy -i " + Quote(Card(0) + "@@1M") + " " + Quote(Path("small.txt")) + " ::/KEEP.TXT").status, 0);
  const std::vector<std::uint8_t> marks(kMiB, 0xAA);
  for (std::uint64_t at = 0; at < p6.size * 512; at += kMiB) {
    WriteFileRange(Card(0), p6.start * 512 + at,
                   std::vector<std::uint8_t>(
                       marks.begin(), marks.begin() + static_cast<std::ptrdiff_t>(std::min(kMiB, p6.size * 512 - at))));
  }

  // The same sizes with compressed images (the root's stream at byte 17)
  // and written chunks only.
  const auto boot2 = SampleData(kSlotSectors * 512, 5);
  const auto root2 = SampleData(3 * kMiB + 777, 6);
  paths.boot = File("boot.lzma", MakeLzmaImage(boot2, kEndMarker));
  paths.root = File("root.rfc", MakeLzmaImage(root2, kNoEndMarker, 4));
  const FormatRun second = Format(paths, 1);
  ASSERT_TRUE(second.reply);
  EXPECT_EQ(second.reply->header.Command, kReplyFlag | CMD_FORMAT_CARD | 1);
  ExpectCleanUp(second, paths.ext4);
  // Not partitioned again, but the drive was opened again.
  EXPECT_TRUE(second.Logged("PHY:open \\\\.\\PhysicalDrive0 0\n")) << second.All();
  const PartitionTable again = ReadPartitionTable(Card(0));
  EXPECT_EQ(again.id, table.id);
  EXPECT_EQ(Shell("mtype -i " + Quote(Card(0) + "@@1M") + " ::/KEEP.TXT").out, std::string(small.begin(), small.end()));

  const int copied = MegabytesWritten(second);
  const int chunks = static_cast<int>((p6.size + 2047) / 2048);
  ASSERT_GT(copied, 0);
  EXPECT_LT(copied, chunks / 2);
  int kept = 0;
  for (std::uint64_t at = 0; at < p6.size * 512; at += kMiB) {
    const auto bytes = ReadFileRange(Card(0), p6.start * 512 + at, std::min(kMiB, p6.size * 512 - at));
    kept += std::all_of(bytes.begin(), bytes.end(), [](auto b) { return b == 0xAA; }) ? 1 : 0;
  }
  EXPECT_EQ(kept + copied, chunks);
  ExpectBoot(Card(0), again.partitions[1], boot2);
  for (int i = 2; i <= 4; ++i) ExpectImage(Card(0), again.partitions[i], root2);
  ExpectExt4(Card(0), p6, {{"/etc/small.txt", small}, {"/l.bin", large}});
}

// Bit 23: the format reads back everything it wrote (the table after
// partitioning, the ext4 chunks, the boot and root copies) in a step of its
// own; its frames are computed against 16 steps.  The card is what a format
// without it gives.
TEST_F(FormatTest, VerifiedFormatReadsBackInAStepOfItsOwn) {
  StartService({1024});
  ASSERT_TRUE(Open(0));
  const auto boot = RawBoot(1000, 1);
  const auto root = SampleData(3 * kMiB + 1000, 2);
  const auto small = SampleData(5000, 3);
  FormatPaths paths;
  paths.ext4 = Path("ext4.img");
  paths.boot = File("boot.bin", boot);
  paths.root = File("root.img", root);
  paths.copyList = CopyList({{File("small.txt", small), "/small.txt"}});

  const FormatRun run = Format(paths, kVerifyFlag | 1);
  ASSERT_TRUE(run.reply);
  EXPECT_EQ(run.reply->header.Command, kReplyFlag | CMD_FORMAT_CARD | kVerifyFlag | 1) << run.All();
  ExpectCleanUp(run, paths.ext4);
  const long long sectors = MegabytesWritten(run) * 2048LL + 3 * 2 + 3 * (3 * 2048 + 2);
  EXPECT_TRUE(run.Logged("PHY:Verify " + std::to_string(sectors) + " sectors\n")) << run.All();
  // Entering step 1 of 16 sends 62 (of 15: 66); entering the last, 937.
  for (const std::uint32_t value : {62u, 937u}) {
    EXPECT_NE(std::find(run.progress.begin(), run.progress.end(), value), run.progress.end()) << value;
  }
  EXPECT_EQ(std::find(run.progress.begin(), run.progress.end(), 66u), run.progress.end());
  EXPECT_TRUE(std::is_sorted(run.progress.begin(), run.progress.end()));

  const PartitionTable table = ReadPartitionTable(Card(0));
  ExpectGpt(table, 6, {65536, 8192, 524288, 524288, 524288});
  ASSERT_EQ(table.partitions.size(), 6u);
  ExpectBoot(Card(0), table.partitions[1], boot);
  for (int i = 2; i <= 4; ++i) ExpectImage(Card(0), table.partitions[i], root);
  ExpectExt4(Card(0), table.partitions[5], {{"/small.txt", small}});
}

TEST_F(FormatTest, SevenPartitionsWithTheExtraImage) {
  StartService({2048});
  ASSERT_TRUE(Open(0));
  const auto boot = SampleData(200000, 7);
  const auto root = SampleData(2 * kMiB + 100, 8);
  const auto extra = SampleData(kMiB + 1000, 9);
  const auto file = SampleData(12345, 10);
  FormatPaths paths;
  paths.ext4 = Path("ext4.img");
  paths.boot = File("boot.lzma", MakeLzmaImage(boot, kNoEndMarker, 4));
  paths.root = File("root.rfc", MakeLzmaImage(root, kEndMarker));
  paths.extra = File("extra.img", extra);
  paths.copyList = CopyList({{File("f.bin", file), "/data/f.bin"}});

  const FormatRun run = Format(paths, 1);
  ASSERT_TRUE(run.reply);
  EXPECT_EQ(run.reply->header.Command, kReplyFlag | CMD_FORMAT_CARD | 1) << run.All();
  ExpectCleanUp(run, paths.ext4);

  const PartitionTable table = ReadPartitionTable(Card(0));
  // Partition 6: 2048 - 3 x 256 - 32 - 4 - 1024 - 2 MiB; partition 7 the rest.
  ExpectGpt(table, 7, {65536, 8192, 524288, 524288, 524288, 218 * 2048});
  ASSERT_EQ(table.partitions.size(), 7u);
  EXPECT_GE(table.partitions[6].size, 1024u * 2048);
  ExpectBoot(Card(0), table.partitions[1], boot);
  for (int i = 2; i <= 4; ++i) ExpectImage(Card(0), table.partitions[i], root);
  // The extra image once, in partition 7, its last chunk padded to 1024 bytes.
  auto padded = extra;
  padded.resize(kMiB + 1024, 0);
  ExpectImage(Card(0), table.partitions[6], padded);
  ExpectExt4(Card(0), table.partitions[5], {{"/data/f.bin", file}});
  // The image's whole progress: every step up to 15.
  EXPECT_NE(std::find(run.progress.begin(), run.progress.end(), 14u * 1000 / 15), run.progress.end());
}

TEST_F(FormatTest, QuickFormatThenTheMbrCardIsPartitioned) {
  StartService({1024});
  ASSERT_TRUE(Open(0));
  // -1 asks for the quick format; the rest of the payload and the argument
  // bits do not matter.
  const FormatRun quick = Send(CMD_FORMAT_CARD | 5, {0xFF, 0xFF, 0xFF, 0xFF, 'x', 'y'});
  ASSERT_TRUE(quick.reply);
  EXPECT_EQ(quick.reply->header.Command, kReplyFlag | CMD_FORMAT_CARD | 5);
  PartitionTable table = ReadPartitionTable(Card(0));
  ASSERT_TRUE(table.read);
  EXPECT_EQ(table.label, "dos");
  ASSERT_EQ(table.partitions.size(), 1u);
  EXPECT_EQ(table.partitions[0].start, 128u);  // offset = 64 KiB
  EXPECT_EQ(table.partitions[0].type, "c");
  ExpectFat(Card(0), table.partitions[0], "TAVRIX-SD");
  // ListDrives names it by its FAT label, though no volume manager does here.
  const FormatRun drives = Send(CMD_LIST_DRIVES, {});
  ASSERT_TRUE(drives.reply);
  ASSERT_GE(drives.reply->payload.size(), kDriveInfoSize);
  const DriveInfo listed =
      DecodeDriveInfo(std::span<const std::uint8_t, kDriveInfoSize>(drives.reply->payload.data(), kDriveInfoSize));
  EXPECT_STREQ(listed.Label.data(), "TAVRIX-SD");
  // The drive is closed: the next card command has no drive.
  std::vector<std::uint8_t> listPath;
  tavrix::AppendString(listPath, Path("none.list"));
  const FormatRun copy = Send(CMD_COPY_TO_DISK, listPath);
  ASSERT_TRUE(copy.reply);
  EXPECT_EQ(copy.reply->ErrorCode(), ERR_NO_DRIVE);

  // An MBR card never has the layout: it is partitioned.  No root image, no
  // extra image, no copy list.
  ASSERT_TRUE(Open(0));
  FormatPaths paths;
  paths.ext4 = Path("ext4.img");
  paths.boot = File("boot.bin", RawBoot(4096, 11));
  const FormatRun full = Format(paths, 1);
  ASSERT_TRUE(full.reply);
  EXPECT_EQ(full.reply->header.Command, kReplyFlag | CMD_FORMAT_CARD | 1) << full.All();
  ExpectCleanUp(full, paths.ext4);
  table = ReadPartitionTable(Card(0));
  ExpectGpt(table, 6, {65536, 8192, 524288, 524288, 524288});
  ASSERT_EQ(table.partitions.size(), 6u);
  ExpectFat(Card(0), table.partitions[0], "TAVRIX-SD2");
  ExpectExt4(Card(0), table.partitions[5], {});
  const std::string p6 = Path("p6.img");
  CutOut(Card(0), table.partitions[5].start, table.partitions[5].size, p6);
  const std::string root = Shell("{ debugfs -R 'ls -p /' " + Quote(p6) + " 2>/dev/null; }").out;
  // Lines of "ls -p": /inode/mode/uid/gid/name/size/
  std::vector<std::string> names;
  std::size_t start = 0;
  for (std::size_t end; (end = root.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = root.substr(start, end - start);
    std::size_t field = 0, at = 0;
    while (field < 5 && (at = line.find('/', at)) != std::string::npos) ++field, ++at;
    if (field == 5) names.push_back(line.substr(at, line.find('/', at) - at));
  }
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "lost+found"})) << root;
  EXPECT_FALSE(full.LoggedPrefix("DBG:"));
  EXPECT_FALSE(full.LoggedPrefix("PHY:RootFS"));
  // Stages 13 and 14 are skipped: from step 13 straight to step 15.
  EXPECT_EQ(std::find(full.progress.begin(), full.progress.end(), 14u * 1000 / 15), full.progress.end());
}

TEST_F(FormatTest, FailedFormatsReplyWithTheirCodeAndCleanUp) {
  // 0: 1 GiB; 1: room for a partition 6 of 1 MiB, too small for the ext4
  // file system; 2: 1 GiB; 3: too small for the layout; 4: left untouched.
  // Each is refused before the format begins.
  StartService({1024, 807, 1024, 300, 64});
  struct Case {
    const char* name;
    int drive;
    std::function<void(FormatPaths&)> change;
    ErrorCode code;
    std::string line;  // a line the run logs; "" for none
  };
  const auto boot = File("boot.bin", RawBoot(1000, 12));
  const std::vector<Case> cases = {
      {"root image missing", 4, [&](FormatPaths& p) { p.root = Path("missing.img"); }, ERR_IMAGE_MISSING,
       "PHY:RootFS image missing " + Path("missing.img") + "\n"},
      {"extra image missing", 4, [&](FormatPaths& p) { p.extra = Path("missing.img"); }, ERR_IMAGE_MISSING,
       "PHY:ExtraPartitionFS image missing " + Path("missing.img") + "\n"},
      {"compressed root image shorter than its header", 4,
       [&](FormatPaths& p) { p.root = File("short.rfc", std::vector<std::uint8_t>(12, 0x5D)); }, ERR_IMAGE_READ,
       "PHY:RootFS image too short " + Path("short.rfc") + "\n"},
      {"card too small for the layout", 3, [](FormatPaths&) {}, ERR_NO_DATA_PARTITION, ""},
      {"ext4 image in a missing folder", 0, [&](FormatPaths& p) { p.ext4 = Path("no/such/ext4.img"); }, ERR_EXT4_CREATE,
       ""},
      // Once found only after partitioning, when the file system was made.
      {"partition 6 too small for a file system", 1, [](FormatPaths&) {}, ERR_NO_DATA_PARTITION,
       "PHY:Card too small for the layout: the card holds 807 MiB; the layout's partitions need 809 MiB, at least 5 "
       "MiB of it for the ext4 data partition, and the partition tables 2 MiB more, so the smallest card that fits "
       "holds 811 MiB\n"},
      {"boot image larger than its slot", 2, [&](FormatPaths& p) { p.boot = File("big.bin", RawBoot(2 * kMiB, 13)); },
       ERR_IMAGE_TOO_LARGE,
       "PHY:Boot image too large: " + Path("big.bin") +
           " is 2.00 MiB (2097152 bytes), a third of partition 2 (4.00 "
           "MiB, 8192 sectors) holds 1.33 MiB (1397760 bytes); three copies need a partition 2 of at least 6 MiB: "
           "Partition2Sectors 12288\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Open(c.drive));
    FormatPaths paths;
    paths.ext4 = File("ext4.img", {7});
    paths.boot = boot;
    c.change(paths);
    const FormatRun run = Format(paths, 1, 0xABCD);
    ASSERT_TRUE(run.reply);
    EXPECT_EQ(run.reply->header.Command, Failed(c.code)) << run.All();
    EXPECT_EQ(run.reply->header.Value, 0xABCDu);
    EXPECT_EQ(run.reply->header.Length, 0);
    ExpectCleanUp(run, paths.ext4, false);
    EXPECT_FALSE(
        run.Logged("PHY:Create partitions and format partition 1 to FAT16 on drive " + std::to_string(c.drive) + "\n"))
        << run.All();
    if (!c.line.empty()) {
      EXPECT_TRUE(run.Logged(c.line)) << run.All();
    }
    if (c.code == ERR_EXT4_CREATE && c.drive == 1) {
      // The creator's own result, not the image's start sector (0).
      EXPECT_TRUE(std::any_of(run.lines.begin(), run.lines.end(), [](const std::string& l) {
        long long result = 0;
        return ParseNumberLine(l, "EXT3:Format error 12 - ", "\n", &result) && result != 0;
      })) << run.All();
    }
    if (c.drive == 0) {
      EXPECT_FALSE(run.Logged("PHY:Format EXT3\n"));
    }
  }
  // Refused before the card was looked at: no table on it.
  EXPECT_FALSE(ReadPartitionTable(Card(4)).read);
}

TEST_F(FormatTest, RequestsRefusedBeforeAnythingIsDone) {
  StartService({1024, 1024});
  const std::string ext4 = File("ext4.img", {7});
  const std::string boot = File("boot.bin", RawBoot(1000, 14));

  // Strings that do not end inside the payload: the boot path is cut.
  ASSERT_TRUE(Open(0));
  std::vector<std::uint8_t> payload;
  tavrix::AppendI32(payload, 65536);
  tavrix::AppendI32(payload, 8192);
  tavrix::AppendString(payload, ext4);
  payload.insert(payload.end(), boot.begin(), boot.end());
  const FormatRun cut = Send(CMD_FORMAT_CARD | 1, payload, 0x77);
  ASSERT_TRUE(cut.reply);
  EXPECT_EQ(cut.reply->header.Command, Failed(ERR_IMAGE_MISSING));
  EXPECT_EQ(cut.reply->header.Value, 0x77u);
  EXPECT_EQ(cut.lines,
            std::vector<std::string>{"PHY:Format request cut short - BootImagePath does not end within its " +
                                     std::to_string(payload.size()) + " payload bytes\n"});
  EXPECT_TRUE(cut.progress.empty());
  EXPECT_TRUE(std::filesystem::exists(ext4));
  EXPECT_FALSE(ReadPartitionTable(Card(0)).read);

  // No drive open: the reopening after partitioning fails.
  Reconnect();
  FormatPaths paths;
  paths.ext4 = ext4;
  paths.boot = boot;
  const FormatRun noDrive = Format(paths, 0);
  ASSERT_TRUE(noDrive.reply);
  EXPECT_EQ(noDrive.reply->header.Command, Failed(ERR_NO_DRIVE)) << noDrive.All();
  ExpectCleanUp(noDrive, ext4, false);

  // The script file cannot be written: a folder stands in its place.
  std::filesystem::create_directory(ServiceTempDir() + "/formatdata");
  ASSERT_TRUE(Open(1));
  WriteFile(ext4, {7});
  const FormatRun noScript = Format(paths, 0);
  ASSERT_TRUE(noScript.reply);
  EXPECT_EQ(noScript.reply->header.Command, Failed(ERR_PARTITIONING)) << noScript.All();
  ExpectCleanUp(noScript, ext4);
  const FormatRun quick = Send(CMD_FORMAT_CARD, {0xFF, 0xFF, 0xFF, 0xFF});
  ASSERT_TRUE(quick.reply);
  EXPECT_EQ(quick.reply->header.Command, Failed(ERR_PARTITIONING));
  EXPECT_FALSE(ReadPartitionTable(Card(1)).read);
}

}  // namespace
}  // namespace cardprep
