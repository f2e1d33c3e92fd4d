// The card check through the real service, client and card-image tool: a
// card fully formatted by the service is checked as it is and after bytes
// of it were changed past the service (a flipped byte in a copy, spoiled
// boot signatures, a journal left to replay, ...).  Every check leaves the
// card's bytes as they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>

#include "cardprep/boot_image.h"
#include "cardprep/lzma_decoder.h"
#include "cardprep/card_check.h"
#include "cardprep/tests/card_fixture.h"
#include "tests/card_oracles.h"
#include "service/tests/format/format_service_fixture.h"
#include "cardprep/tests/lzma_fixtures.h"
#include "protocol/card_check_report.h"
#include "protocol/error_codes.h"
#include "protocol/frame.h"
#include "protocol/le.h"

// Readable failures: the state's name, the copy and the sector.
void PrintTo(const CheckPart& part, std::ostream* out) {
  *out << StateName(part.state) << " copy " << int{part.copy} << " sector " << part.sector;
}

namespace cardprep {
namespace {

using namespace fixtures;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint32_t kCheck = CMD_LIST_FILES | kCheckCardFlag;
constexpr std::uint64_t kSlotSectors = 8192 / 3;

std::vector<std::uint8_t> CheckPayload(const std::string& boot, const std::string& root, const std::string& extra) {
  std::vector<std::uint8_t> payload;
  for (const std::string* s : {&boot, &root, &extra}) tavrix::AppendString(payload, *s);
  return payload;
}

// Bytes put on the card for one case, and taken off again after it.
struct Change {
  std::uint64_t offset;
  std::vector<std::uint8_t> bytes;
};

class CardCheckTest : public FormatServiceTest {
 protected:
  // A seven-partition card: a raw boot image, a raw root image, an extra
  // image and one file in the data partition.
  void FormatCard() {
    StartService({2048});
    ASSERT_TRUE(Open(0));
    m_boot = SampleData(3000, 1);
    le::Put32(m_boot.data(), 0, kRawBootSignature);
    FormatPaths paths;
    paths.ext4 = Path("ext4.img");
    paths.boot = File("boot.bin", m_boot);
    paths.root = File("root.img", SampleData(2 * kMiB + 700, 2));
    paths.extra = File("extra.img", SampleData(kMiB + 1000, 3));
    paths.copyList = CopyList({{File("f.bin", SampleData(5000, 4)), "/f.bin"}});
    const FormatRun run = Format(paths, 1);
    ASSERT_TRUE(run.reply);
    ASSERT_FALSE(run.reply->Failed()) << run.All();
    m_paths = paths;
    m_table = ReadPartitionTable(Card(0));
    ASSERT_TRUE(m_table.read);
    ASSERT_EQ(m_table.partitions.size(), 7u);
  }
  std::uint64_t Start(int partition) const {
    return m_table.partitions.at(static_cast<std::size_t>(partition - 1)).start;
  }
  // A byte of partition `partition` at its sector `sector`, inverted.
  Change Flip(int partition, std::uint64_t sector, std::size_t at = 7) const {
    const std::uint64_t offset = (Start(partition) + sector) * 512 + at;
    auto bytes = ReadFileRange(Card(0), offset, 1);
    bytes[0] ^= 0xFF;
    return {offset, bytes};
  }
  // Puts the changes on the card; what to put back afterwards.
  std::vector<Change> Apply(const std::vector<Change>& changes) const {
    std::vector<Change> undo;
    for (const Change& change : changes) {
      undo.insert(undo.begin(), {change.offset, ReadFileRange(Card(0), change.offset, change.bytes.size())});
      WriteFileRange(Card(0), change.offset, change.bytes);
    }
    return undo;
  }
  Change ZeroSignature(int slot) const {
    return {(Start(2) + static_cast<std::uint64_t>(slot - 1) * kSlotSectors) * 512, std::vector<std::uint8_t>(4, 0)};
  }

  // Checks drive 0 in a fresh connection; the report, or nothing.
  std::optional<CardCheckReport> CheckThroughService(const std::vector<std::uint8_t>& payload, FormatRun* run) {
    Reconnect();
    EXPECT_TRUE(Open(0));
    *run = Send(kCheck, payload, 0x1234);
    if (!run->reply || run->reply->Failed()) return std::nullopt;
    EXPECT_EQ(run->reply->header.Value, 0x1234u);
    return DecodeCardCheckReport(run->reply->payload);
  }

  std::vector<std::uint8_t> m_boot;
  FormatPaths m_paths;
  PartitionTable m_table;
};

TEST_F(CardCheckTest, ReportsEachPartAndLeavesTheCardAsItWas) {
  ASSERT_NO_FATAL_FAILURE(FormatCard());
  const std::string otherBoot = [this] {
    auto other = m_boot;
    other[600] ^= 1;  // sector 1
    return File("other-boot.bin", other);
  }();
  const std::string otherRoot = File("other-root.img", SampleData(2 * kMiB + 700, 5));
  const std::string packedBoot = File("boot.lzma", MakeLzmaImage(m_boot, kEndMarker));
  const std::string packedRoot = File("root.rfc", MakeLzmaImage(SampleData(2 * kMiB + 700, 2), kNoEndMarker, 4));
  const std::uint64_t rootSectors = (2 * kMiB + 700) / 512 + 1;
  const std::uint64_t superblock = (Start(6) + 2) * 512;
  // The block of the data partition's root directory, as debugfs finds it.
  CutOut(Card(0), Start(6), m_table.partitions[5].size, Path("p6.img"));
  const std::string blocks = Shell("debugfs -R 'blocks /' " + Quote(Path("p6.img")) + " 2>/dev/null | tail -n 1").out;
  const std::uint64_t rootDirBlock = std::strtoull(blocks.c_str(), nullptr, 10);
  ASSERT_GT(rootDirBlock, 0u) << blocks;
  std::filesystem::remove(Path("p6.img"));
  const std::uint64_t rootDir = Start(6) * 512 + rootDirBlock * 4096;
  const CheckPart ok{CheckState::Ok, 0, 0};
  const CheckPart notCompared{CheckState::NotCompared, 0, 0};

  struct Case {
    const char* name;
    std::vector<Change> changes;
    std::vector<std::string> images;  // boot, root, extra ("" for none)
    CheckVerdict verdict;
    std::uint8_t signatures;
    std::function<void(const CardCheckReport&)> expect;
  };
  const std::vector<Case> cases = {
      {"as formatted",
       {},
       {"", "", ""},
       CheckVerdict::Complete,
       7,
       [&](const CardCheckReport& r) {
         EXPECT_EQ(r.tableKind, TableKind::Gpt);
         EXPECT_EQ(r.partitions, 7);
         EXPECT_EQ(r.table, ok);
         EXPECT_EQ(r.fat, ok);
         EXPECT_EQ(r.bootCopies, ok);
         EXPECT_EQ(r.bootImage, notCompared);
         EXPECT_EQ(r.rootCopies, ok);
         EXPECT_EQ(r.extra, notCompared);
         EXPECT_EQ(r.ext4.state, CheckState::Ok);
         EXPECT_EQ(r.cardSectors, 2048 * 2048u);
       }},
      {"as formatted, with the images",
       {},
       {m_paths.boot, m_paths.root, m_paths.extra},
       CheckVerdict::Complete,
       7,
       [&](const CardCheckReport& r) {
         EXPECT_EQ(r.bootImage, ok);
         EXPECT_EQ(r.rootImage, ok);
         EXPECT_EQ(r.extra, ok);
       }},
      {"the boot image as its LZMA container",
       {},
       {packedBoot, "", ""},
       CheckVerdict::Complete,
       7,
       [&](const CardCheckReport& r) { EXPECT_EQ(r.bootImage, ok); }},
      {"the root image as its LZMA container",
       {},
       {"", packedRoot, ""},
       CheckVerdict::Complete,
       7,
       [&](const CardCheckReport& r) { EXPECT_EQ(r.rootImage, ok); }},
      {"a byte of root copy 2",
       {Flip(4, 5)},
       {"", "", ""},
       CheckVerdict::Damaged,
       7,
       [&](const CardCheckReport& r) {
         EXPECT_EQ(r.rootCopies, (CheckPart{CheckState::Differs, 2, 5}));
       }},
      {"a byte of root copy 3 behind the image, the image given",
       {Flip(5, rootSectors + 10)},
       {"", m_paths.root, ""},
       CheckVerdict::Complete,
       7,
       [&](const CardCheckReport& r) {
         EXPECT_EQ(r.rootCopies, ok);
         EXPECT_EQ(r.rootImage, ok);
       }},
      {"a byte of boot copy 3",
       {Flip(2, 2 * kSlotSectors + 3)},
       {"", "", ""},
       CheckVerdict::Damaged,
       7,
       [&](const CardCheckReport& r) {
         EXPECT_EQ(r.bootCopies, (CheckPart{CheckState::Differs, 3, 3}));
       }},
      {"every boot signature spoiled",
       {ZeroSignature(1), ZeroSignature(2), ZeroSignature(3)},
       {m_paths.boot, "", ""},
       CheckVerdict::Incomplete,
       0,
       [&](const CardCheckReport& r) {
         EXPECT_EQ(r.bootCopies, ok);
         EXPECT_EQ(r.bootImage, ok);
       }},
      {"boot signature 2 spoiled",
       {ZeroSignature(2)},
       {"", "", ""},
       CheckVerdict::Incomplete,
       5,
       [&](const CardCheckReport& r) { EXPECT_EQ(r.bootCopies, ok); }},
      {"boot signature 1 spoiled and a root copy changed",
       {ZeroSignature(1), Flip(3, 0)},
       {"", "", ""},
       CheckVerdict::Damaged,
       6,
       [&](const CardCheckReport& r) {
         EXPECT_EQ(r.bootCopies, ok);
         EXPECT_EQ(r.rootCopies.state, CheckState::Differs);
       }},
      {"every signature spoiled and a root copy changed",
       {ZeroSignature(1), ZeroSignature(2), ZeroSignature(3), Flip(4, 9)},
       {"", "", ""},
       CheckVerdict::Incomplete,
       0,
       [&](const CardCheckReport& r) {
         EXPECT_EQ(r.rootCopies, (CheckPart{CheckState::Differs, 2, 9}));
       }},
      {"another boot image given",
       {},
       {otherBoot, "", ""},
       CheckVerdict::Damaged,
       7,
       [&](const CardCheckReport& r) {
         EXPECT_EQ(r.bootCopies, ok);
         EXPECT_EQ(r.bootImage, (CheckPart{CheckState::Differs, 1, 1}));
       }},
      {"another root image given",
       {},
       {"", otherRoot, ""},
       CheckVerdict::Damaged,
       7,
       [&](const CardCheckReport& r) {
         EXPECT_EQ(r.rootCopies, ok);
         EXPECT_EQ(r.rootImage, (CheckPart{CheckState::Differs, 1, 0}));
       }},
      {"a byte of the extra image",
       {Flip(7, 2048)},
       {"", "", m_paths.extra},
       CheckVerdict::Damaged,
       7,
       [&](const CardCheckReport& r) {
         EXPECT_EQ(r.extra, (CheckPart{CheckState::Differs, 1, 2048}));
       }},
      {"the FAT boot sector wiped",
       {{Start(1) * 512, std::vector<std::uint8_t>(512, 0)}},
       {"", "", ""},
       CheckVerdict::Damaged,
       7,
       [&](const CardCheckReport& r) { EXPECT_EQ(r.fat.state, CheckState::Invalid); }},
      {"the ext4 root directory's block wiped, the superblock clean",
       {{rootDir, std::vector<std::uint8_t>(4096, 0)}},
       {"", "", ""},
       CheckVerdict::Damaged,
       7,
       [&](const CardCheckReport& r) { EXPECT_EQ(r.ext4.state, CheckState::Invalid); }},
      {"ext4 errors recorded",
       {{superblock + 0x3A, {0x03, 0x00}}},
       {"", "", ""},
       CheckVerdict::Damaged,
       7,
       [&](const CardCheckReport& r) { EXPECT_EQ(r.ext4.state, CheckState::Invalid); }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Change> undo = Apply(c.changes);
    const std::uint64_t before = CardFingerprint(Card(0));
    FormatRun run;
    const auto report = CheckThroughService(CheckPayload(c.images[0], c.images[1], c.images[2]), &run);
    ASSERT_TRUE(report) << run.All();
    EXPECT_EQ(report->verdict, c.verdict) << run.All();
    EXPECT_EQ(report->bootSignatures, c.signatures);
    c.expect(*report);
    EXPECT_TRUE(run.Logged(std::string("CHK:verdict: ") + std::string(VerdictName(c.verdict)) + "\n")) << run.All();
    EXPECT_FALSE(run.progress.empty());
    EXPECT_EQ(CardFingerprint(Card(0)), before);
    static_cast<void>(Apply(undo));
  }
  // The check's own read-only mount is gone: the ext4 commands mount the
  // data partition in the same connection as before.
  std::vector<std::uint8_t> listing;
  tavrix::AppendString(listing, Path("files.txt"));
  const FormatRun listed = Send(CMD_LIST_FILES, listing);
  ASSERT_TRUE(listed.reply);
  EXPECT_FALSE(listed.reply->Failed()) << listed.All();
  EXPECT_EQ(tavrix::testing::ReadAll(Path("files.txt")), "/f.bin\n");
}

// A journal with a committed transaction (left by debugfs) is reported and
// never replayed: the card's bytes stay, e2fsck still finds it to recover.
TEST_F(CardCheckTest, AJournalToReplayIsReportedNotReplayed) {
  ASSERT_NO_FATAL_FAILURE(FormatCard());
  const TablePartition& p6 = m_table.partitions[5];
  CutOut(Card(0), p6.start, p6.size, Path("p6.img"));
  File("block", SampleData(4096, 9));
  WriteFile(Path("journal.cmds"), [this] {
    const std::string text = "jo\njw -b 300 " + Path("block") + "\njc\n";
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }());
  const ShellResult journal = Shell("debugfs -w -f " + Quote(Path("journal.cmds")) + " " + Quote(Path("p6.img")));
  ASSERT_EQ(journal.status, 0) << journal.out;
  ASSERT_EQ(Shell("dd if=" + Quote(Path("p6.img")) + " of=" + Quote(Card(0)) +
                  " bs=1M oflag=seek_bytes seek=" + std::to_string(p6.start * 512) + " conv=notrunc,sparse status=none")
                .status,
            0);
  ASSERT_NE(Shell("dumpe2fs -h " + Quote(Path("p6.img")) + " 2>/dev/null").out.find("needs_recovery"),
            std::string::npos);

  const std::uint64_t before = CardFingerprint(Card(0));
  FormatRun run;
  const auto report = CheckThroughService(CheckPayload("", "", ""), &run);
  ASSERT_TRUE(report) << run.All();
  EXPECT_EQ(report->ext4.state, CheckState::NeedsRecovery);
  EXPECT_EQ(report->verdict, CheckVerdict::Incomplete);
  EXPECT_TRUE(run.LoggedPrefix("CHK:ext4 data partition 6: needs recovery")) << run.All();
  EXPECT_EQ(CardFingerprint(Card(0)), before);

  // The tool reads the same without a service, and replays nothing either.
  LetGoOfTheCards();
  const auto tool = tavrix::testing::RunProgram("tavrix-ext4", {Card(0), "check"}, m_dir);
  EXPECT_EQ(tool.exitCode, 5) << tool.out << tool.err;
  EXPECT_NE(tool.out.find("needs recovery"), std::string::npos) << tool.out;
  EXPECT_EQ(CardFingerprint(Card(0)), before);
  CutOut(Card(0), p6.start, p6.size, Path("p6-after.img"));
  EXPECT_NE(Shell("dumpe2fs -h " + Quote(Path("p6-after.img")) + " 2>/dev/null").out.find("needs_recovery"),
            std::string::npos);
}

// A data partition whose log holds a transaction with a damaged commit block:
// the listing's mount replays what came before, says which transaction was
// lost, and the check then calls the file system damaged, as e2fsck would
// demand a full check of it.
TEST_F(CardCheckTest, ADamagedTransactionIsReportedAfterTheReplay) {
  ASSERT_NO_FATAL_FAILURE(FormatCard());
  const TablePartition& p6 = m_table.partitions[5];
  const std::string image = Path("p6.img");
  const std::uint64_t blocks = p6.size * 512 / 4096;
  ASSERT_EQ(Shell("truncate -s " + std::to_string(p6.size * 512) + " " + Quote(image) +
                  " && mke2fs -q -F -t ext4 -O metadata_csum -b 4096 " + Quote(image))
                .status,
            0);
  File("block", SampleData(4096, 9));
  const std::string homes[] = {std::to_string(blocks - 10), std::to_string(blocks - 11)};
  WriteFile(Path("journal.cmds"), [&] {
    const std::string text = "write " + File("kept.bin", SampleData(3000, 8)) + " kept\njo -c\njw -b " + homes[0] + " " + Path("block") +
                             "\njc\njo -c\njw -b " + homes[1] + " " + Path("block") + "\njc\n";
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }());
  const ShellResult journal = Shell("debugfs -w -f " + Quote(Path("journal.cmds")) + " " + Quote(image));
  ASSERT_EQ(journal.status, 0) << journal.out;
  // The second commit block's checksum, one bit off.
  // debugfs's banner goes to stderr, which Shell would mix in.
  const ShellResult dump = Shell("(debugfs -R logdump " + Quote(image) + " 2>/dev/null)");
  const std::size_t at = dump.out.rfind("(commit block) at block ");
  ASSERT_NE(at, std::string::npos) << dump.out;
  const std::string jblock = std::to_string(std::stoul(dump.out.substr(at + 24)));
  const ShellResult bmap = Shell("(debugfs -R " + Quote("bmap <8> " + jblock) + " " + Quote(image) + " 2>/dev/null)");
  ASSERT_FALSE(bmap.out.empty() || !std::isdigit(static_cast<unsigned char>(bmap.out[0]))) << bmap.out;
  const std::uint64_t commit = std::stoull(bmap.out);
  auto byte = ReadFileRange(image, commit * 4096 + 0x10, 1);
  byte[0] ^= 1;
  WriteFileRange(image, commit * 4096 + 0x10, byte);
  ASSERT_EQ(Shell("dd if=" + Quote(image) + " of=" + Quote(Card(0)) + " bs=1M oflag=seek_bytes seek=" +
                  std::to_string(p6.start * 512) + " conv=notrunc,sparse status=none")
                .status,
            0);

  std::vector<std::uint8_t> listing;
  tavrix::AppendString(listing, Path("files.txt"));
  const FormatRun listed = Send(CMD_LIST_FILES, listing);
  ASSERT_TRUE(listed.reply);
  EXPECT_FALSE(listed.reply->Failed()) << listed.All();
  EXPECT_NE(listed.All().find("is damaged (its commit block fails its checksum)"), std::string::npos)
      << listed.All();
  EXPECT_EQ(tavrix::testing::ReadAll(Path("files.txt")), "/kept\n");

  FormatRun run;
  const auto report = CheckThroughService(CheckPayload("", "", ""), &run);
  ASSERT_TRUE(report) << run.All();
  EXPECT_EQ(report->ext4.state, CheckState::Invalid) << run.All();
  EXPECT_EQ(report->verdict, CheckVerdict::Damaged);
}

// The client and the tool on the same cards: exit codes 0, 5 and 6, the
// report's lines, and --json as one object.
TEST_F(CardCheckTest, ClientAndToolExitCodes) {
  ASSERT_NO_FATAL_FAILURE(FormatCard());
  LetGoOfTheCards();
  struct Case {
    const char* name;
    std::vector<Change> changes;
    int exitCode;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"complete", {}, 0, "verdict: complete"},
      {"incomplete", {ZeroSignature(1), ZeroSignature(2), ZeroSignature(3)}, 5, "boot copies: signature in no slot"},
      {"damaged", {Flip(5, 100)}, 6, "root copies: copy 3 differs at sector 100 from the other copies"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Change> undo = Apply(c.changes);
    const auto client = tavrix::testing::RunProgram(
        "tavrix", {"--pipe", m_service->Pipe(), "check", "--drive", "0", "--rootfs", m_paths.root}, m_dir);
    EXPECT_EQ(client.exitCode, c.exitCode) << client.out << client.err;
    EXPECT_NE(client.out.find(c.line), std::string::npos) << client.out;
    const auto json =
        tavrix::testing::RunProgram("tavrix", {"--pipe", m_service->Pipe(), "--json", "check", "--drive", "0"}, m_dir);
    EXPECT_EQ(json.exitCode, c.exitCode) << json.err;
    EXPECT_EQ(json.out.rfind("{\"command\":\"check\",\"result\":\"", 0), 0u) << json.out;
    EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1) << json.out;
    const auto tool = tavrix::testing::RunProgram("tavrix-ext4", {Card(0), "check", "--json"}, m_dir);
    EXPECT_EQ(tool.exitCode, c.exitCode) << tool.out << tool.err;
    EXPECT_NE(tool.out.find("\"exit_code\":" + std::to_string(c.exitCode)), std::string::npos) << tool.out;
    static_cast<void>(Apply(undo));
  }
  // A GPT header that fails its checksum: the table is damaged, whatever
  // its entries say (the tool reads it without the system's help).
  const std::vector<Change> undo = Apply({{512 + 40, {0x01}}});
  const auto tool = tavrix::testing::RunProgram("tavrix-ext4", {Card(0), "check"}, m_dir);
  EXPECT_EQ(tool.exitCode, 6) << tool.out << tool.err;
  EXPECT_NE(tool.out.find("partition table: GPT, damaged"), std::string::npos) << tool.out;
  static_cast<void>(Apply(undo));
}

// A quick-formatted card (one FAT32 partition in an MBR) is no full card:
// its FAT boot sector is valid, but there is no boot partition to sign.
// xz, gzip and zstd images are unpacked straight onto the card: the card
// holds the bytes the raw images would have given, and the check, which
// unpacks the archives again as it reads the card, finds each of them there.
TEST_F(CardCheckTest, ArchivesAreUnpackedOntoTheCardAndFoundThereByTheCheck) {
  StartService({2048});
  ASSERT_TRUE(Open(0));
  auto boot = SampleData(70000, 21);
  le::Put32(boot.data(), 0, kRawBootSignature);
  const auto root = SampleData(3 * kMiB + 700, 22);
  const auto extra = SampleData(kMiB + 1000, 23);
  File("boot.bin", boot);
  File("root.img", root);
  File("extra.img", extra);
  ASSERT_EQ(Shell("zstd -q --no-progress " + Quote(Path("boot.bin")) + " && xz -k " + Quote(Path("root.img")) +
                  " && gzip -k " + Quote(Path("extra.img")))
                .status,
            0);
  FormatPaths paths;
  paths.ext4 = Path("ext4.img");
  paths.boot = Path("boot.bin.zst");
  paths.root = Path("root.img.xz");
  paths.extra = Path("extra.img.gz");
  const FormatRun run = Format(paths, 1);
  ASSERT_TRUE(run.reply);
  ASSERT_FALSE(run.reply->Failed()) << run.All();
  m_table = ReadPartitionTable(Card(0));
  ASSERT_EQ(m_table.partitions.size(), 7u);
  for (const int p : {3, 4, 5}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(ReadFileRange(Card(0), Start(p) * 512, root.size()) == root);
  }
  EXPECT_TRUE(ReadFileRange(Card(0), Start(7) * 512, extra.size()) == extra);
  // The boot copies' first sectors, written last, are the image's too.
  for (std::uint64_t slot = 0; slot < 3; ++slot) {
    SCOPED_TRACE(slot);
    EXPECT_TRUE(ReadFileRange(Card(0), (Start(2) + slot * kSlotSectors) * 512, boot.size()) == boot);
  }

  FormatRun checked;
  const auto report = CheckThroughService(CheckPayload(paths.boot, paths.root, paths.extra), &checked);
  ASSERT_TRUE(report) << checked.All();
  EXPECT_EQ(report->verdict, CheckVerdict::Complete) << checked.All();
  EXPECT_EQ(report->bootImage.state, CheckState::Ok);
  EXPECT_EQ(report->rootImage.state, CheckState::Ok);
  EXPECT_EQ(report->extra.state, CheckState::Ok);
}

// A root container found damaged while it is being unpacked onto the card
// fails the format with a line naming the image and how far it got; the
// boot signatures, written last, are never written, so the card checks
// incomplete instead of booting half a root file system.
TEST_F(CardCheckTest, ADamagedRootContainerFailsTheFormatAndLeavesACardThatChecksIncomplete) {
  ASSERT_NO_FATAL_FAILURE(FormatCard());
  const auto data = SampleData(6 * kMiB + 300, 11);
  const auto whole = MakeLzmaImage(data, kEndMarker);
  // A flipped byte that the decoder notices, well inside the stream (LZMA
  // has no check of its own: some flips only change the output).
  std::vector<std::uint8_t> flipped;
  for (std::size_t at = whole.size() / 2; at < whole.size() && flipped.empty(); ++at) {
    auto candidate = whole;
    candidate[at] ^= 0x10;
    std::vector<std::uint8_t> out(data.size());
    std::size_t produced = 0;
    if (!DecodeLzmaImage(candidate, out, &produced)) flipped = candidate;
  }
  ASSERT_FALSE(flipped.empty());
  auto cut = whole;
  cut.resize(whole.size() * 2 / 3);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    std::string reason;  // what the line says after the path, up to the offset
  };
  const Case cases[] = {
      {"cut short", cut, " is cut short: its LZMA stream ends at unpacked byte "},
      {"a flipped byte", flipped, " is damaged: its LZMA data breaks off at unpacked byte "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reconnect();
    ASSERT_TRUE(Open(0));
    FormatPaths paths = m_paths;
    paths.root = File("root.rfc", c.file);
    const FormatRun run = Format(paths, 1);
    ASSERT_TRUE(run.reply);
    EXPECT_EQ(run.reply->header.Command, kReplyFlag | kErrorFlag | CMD_FORMAT_CARD | ERR_IMAGE_READ) << run.All();
    const std::string prefix = "PHY:RootFS image " + paths.root + c.reason;
    ASSERT_TRUE(run.LoggedPrefix(prefix)) << run.All();
    // Somewhere past the first chunks, which reached the card.
    const std::string all = run.All();
    const std::uint64_t offset = std::stoull(all.substr(all.find(prefix) + prefix.size()));
    EXPECT_GT(offset, kMiB);
    EXPECT_LT(offset, data.size());

    FormatRun checked;
    const auto report = CheckThroughService(CheckPayload("", "", ""), &checked);
    ASSERT_TRUE(report) << checked.All();
    EXPECT_EQ(report->bootSignatures, 0);
    EXPECT_EQ(report->verdict, CheckVerdict::Incomplete);
  }
}

TEST_F(CardCheckTest, AQuickFormattedCardIsIncomplete) {
  StartService({256});
  ASSERT_TRUE(Open(0));
  const FormatRun quick = Send(CMD_FORMAT_CARD, {0xFF, 0xFF, 0xFF, 0xFF});
  ASSERT_TRUE(quick.reply);
  ASSERT_FALSE(quick.reply->Failed()) << quick.All();
  FormatRun run;
  const auto report = CheckThroughService(CheckPayload("", "", ""), &run);
  ASSERT_TRUE(report) << run.All();
  EXPECT_EQ(report->tableKind, TableKind::Mbr);
  EXPECT_EQ(report->partitions, 1);
  EXPECT_EQ(report->table.state, CheckState::Invalid);
  EXPECT_EQ(report->fat.state, CheckState::Ok);
  EXPECT_EQ(report->bootSignatures, 0);
  EXPECT_EQ(report->bootCopies.state, CheckState::Missing);
  EXPECT_EQ(report->ext4.state, CheckState::Missing);
  EXPECT_EQ(report->verdict, CheckVerdict::Incomplete);
  EXPECT_TRUE(run.Logged("CHK:partition table: MBR, not the full format's GPT layout\n")) << run.All();
}

// Requests the check refuses before it reads the card: no open drive, a
// payload that is not three paths, an image that cannot be read.  The
// service goes on serving, and the card stays as it was.
TEST_F(CardCheckTest, RequestsRefusedCleanly) {
  StartService({64});
  const std::uint64_t before = CardFingerprint(Card(0));
  const FormatRun noDrive = Send(kCheck, CheckPayload("", "", ""));
  ASSERT_TRUE(noDrive.reply);
  EXPECT_EQ(noDrive.reply->header.Command, kReplyFlag | FailedCommand(kCheck, ERR_NO_DRIVE));
  EXPECT_TRUE(noDrive.Logged("CHK:Check failed: no drive is open (OpenDrive first)\n")) << noDrive.All();

  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  const auto bytes = [](const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
    ErrorCode error;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"no payload", {}, ERR_IMAGE_MISSING, "CHK:Check request refused - the boot image path does not end"},
      {"a path without its NUL", bytes("/x"), ERR_IMAGE_MISSING, "CHK:Check request refused - the boot image path"},
      {"two paths", bytes(std::string("/x\0\0", 4)), ERR_IMAGE_MISSING,
       "CHK:Check request refused - the extra image path does not end within the 4 payload bytes"},
      {"bytes after the paths", bytes(std::string("\0\0\0xy", 5)), ERR_IMAGE_MISSING,
       "CHK:Check request refused - 2 payload bytes follow the three image paths"},
      {"a boot image that is not there", CheckPayload(Path("none.bin"), "", ""), ERR_IMAGE_READ,
       "CHK:boot image " + Path("none.bin") + " cannot be opened: "},
      {"a FIFO for the root image", CheckPayload("", Path("fifo"), ""), ERR_IMAGE_READ,
       "CHK:root image " + Path("fifo") + " is refused: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reconnect();
    ASSERT_TRUE(Open(0));
    const FormatRun run = Send(kCheck, c.payload, 77);
    ASSERT_TRUE(run.reply);
    EXPECT_EQ(run.reply->header.Command, kReplyFlag | FailedCommand(kCheck, c.error));
    EXPECT_EQ(run.reply->header.Value, 77u);
    EXPECT_TRUE(run.reply->payload.empty());
    EXPECT_TRUE(run.LoggedPrefix(c.line)) << run.All();
  }
  EXPECT_TRUE(m_service->Running());
  EXPECT_EQ(CardFingerprint(Card(0)), before);
}

}  // namespace
}  // namespace cardprep
