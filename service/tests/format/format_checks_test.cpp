// A full format checks every host input and the card's size before its first
// write: each refusal answers the code that the stage meeting the fault
// answers, logs the file and the reason, and leaves the card as it was.  And
// `tavrix format` run as a user runs it: refusals before it asks, the exit
// codes and what it prints.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>

#include "cardprep/boot_image.h"
#include "cardprep/tests/card_fixture.h"
#include "cardprep/tests/lzma_fixtures.h"
#include "protocol/copy_list_record.h"
#include "protocol/error_codes.h"
#include "protocol/frame.h"
#include "protocol/le.h"
#include "service/tests/format/format_service_fixture.h"
#include "tests/card_oracles.h"
#include "tests/copy_list_bytes.h"
#include "tests/json_query.h"

namespace cardprep {
namespace {

using namespace fixtures;

std::vector<std::uint8_t> RawBoot(std::size_t size, std::uint32_t seed) {
  auto data = SampleData(size, seed);
  le::Put32(data.data(), 0, kRawBootSignature);
  return data;
}

const std::vector<std::uint8_t> kXz = {0xFD, '7', 'z', 'X', 'Z', 0x00, 1, 2, 3, 4, 5, 6, 7, 8};

// No byte of the sparse card file was ever written.
bool Untouched(const std::string& card) {
  const int fd = open(card.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const off_t data = lseek(fd, 0, SEEK_DATA);
  const int error = errno;
  close(fd);
  return data < 0 && error == ENXIO;
}

using Result = tavrix::testing::ProgramResult;

class FormatChecksTest : public FormatServiceTest {
 protected:
  // `terminalColumns` more than 0: on a terminal that wide, which then
  // shows standard output and error both (in `out`).
  Result Tavrix(std::vector<std::string> args, int terminalColumns = 0) {
    m_client.Disconnect();  // one client at a time
    args.insert(args.begin(), {"--pipe", m_service->Pipe()});
    const Result r = tavrix::testing::RunProgram(
        "tavrix", args, m_dir,
        {.cwd = "", .env = {{"TMPDIR", ClientTemp()}}, .terminalColumns = terminalColumns});
    Reconnect();
    return r;
  }
  // The client's own temporary folder.
  std::string ClientTemp() const {
    const std::string dir = Path("client-tmp");
    std::filesystem::create_directories(dir);
    return dir;
  }
  std::string ListFile(const std::string& name, const std::vector<std::pair<std::string, std::string>>& records) {
    return File(name, tavrix::testing::CopyListBytes(records));
  }
};

TEST_F(FormatChecksTest, EveryInputIsCheckedBeforeTheCardIsTouched) {
  // 0: 1 GiB, blank; 1: too small for the layout.
  StartService({1024, 300});
  const std::string boot = File("boot.bin", RawBoot(1000, 3));
  std::vector<std::uint8_t> openEnded(kCopyListRecordSize, 'x');  // the source has no NUL
  openEnded[kCopyListFieldSize] = 0;
  struct Case {
    const char* name;
    int drive;  // -1: none open
    std::function<void(FormatPaths&)> change;
    ErrorCode code;
    std::string line;  // the reason the service logs
  };
  const std::vector<Case> cases = {
      {"no drive open", -1, [](FormatPaths&) {}, ERR_NO_DRIVE,
       "PHY:Format refused: no drive is open (OpenDrive first)\n"},
      {"card too small", 1, [](FormatPaths&) {}, ERR_NO_DATA_PARTITION,
       "PHY:Card too small for the layout: the card holds 300 MiB; the layout's partitions need 809 MiB, at least 5 "
       "MiB of it for the ext4 data partition, and the partition tables 2 MiB more, so the smallest card that fits "
       "holds 811 MiB\n"},
      {"boot image missing", 0, [&](FormatPaths& p) { p.boot = Path("none.bin"); }, ERR_IMAGE_MISSING,
       "PHY:Boot image missing " + Path("none.bin") + "\n"},
      {"boot image larger than its slot", 0, [&](FormatPaths& p) { p.boot = File("big.bin", RawBoot(2 << 20, 4)); },
       ERR_IMAGE_TOO_LARGE,
       "PHY:Boot image too large: " + Path("big.bin") +
           " is 2.00 MiB (2097152 bytes), a third of partition 2 (4.00 "
           "MiB, 8192 sectors) holds 1.33 MiB (1397760 bytes); three copies need a partition 2 of at least 6 MiB: "
           "Partition2Sectors 12288\n"},
      {"boot image unpacking larger than its slot", 0,
       [&](FormatPaths& p) {
         std::vector<std::uint8_t> header(13, 0);
         header[0] = 0x5D;
         le::Put32(header.data(), 5, 3u << 20);
         p.boot = File("big.lzma", header);
       },
       ERR_IMAGE_TOO_LARGE,
       "PHY:Boot image too large: " + Path("big.lzma") +
           " unpacks to 3.00 MiB (3145728 bytes), a third of partition 2 "
           "(4.00 MiB, 8192 sectors) holds 1.33 MiB (1397760 bytes); three copies need a partition 2 of at least 9 "
           "MiB: "
           "Partition2Sectors 18432\n"},
      // Archives are unpacked while they are written: one that is damaged
      // where its structure tells is refused before anything is written.
      {"boot image xz without its end", 0, [&](FormatPaths& p) { p.boot = File("boot.xz", kXz); }, ERR_IMAGE_READ,
       "PHY:Boot image " + Path("boot.xz") + " is cut short: no xz stream footer ends it\n"},
      {"root image xz without its end", 0, [&](FormatPaths& p) { p.root = File("root.img.xz", kXz); },
       ERR_IMAGE_READ, "PHY:RootFS image " + Path("root.img.xz") + " is cut short: no xz stream footer ends it\n"},
      {"extra image gzip cut short", 0,
       [&](FormatPaths& p) {
         p.extra = File("extra.gz", {0x1F, 0x8B, 8, 0});
       },
       ERR_IMAGE_READ,
       "PHY:ExtraPartitionFS image " + Path("extra.gz") + " is cut short: it ends at unpacked byte 0\n"},
      {"boot image zip", 0, [&](FormatPaths& p) { p.boot = File("boot.zip", {'P', 'K', 3, 4, 20, 0}); },
       ERR_IMAGE_READ,
       "PHY:Boot image " + Path("boot.zip") +
           " is zip-compressed: a boot image is raw, an LZMA container or an xz, gzip or zstd archive\n"},
      {"root image zip", 0, [&](FormatPaths& p) { p.root = File("root.zip", {'P', 'K', 3, 4, 20, 0}); },
       ERR_IMAGE_READ,
       "PHY:RootFS image " + Path("root.zip") + " is zip-compressed: it would be written as it stands; unpack it first\n"},
      {"copy list missing", 0, [&](FormatPaths& p) { p.copyList = Path("none.list"); }, ERR_EXT4_CREATE,
       "EXT:Copy list " + Path("none.list") + " cannot be opened\n"},
      {"copy list cut", 0, [&](FormatPaths& p) { p.copyList = File("cut.list", std::vector<std::uint8_t>(700, 0)); },
       ERR_EXT4_CREATE, "EXT:Copy list " + Path("cut.list") + ": 700 bytes are no whole number of 512-byte records\n"},
      {"copy list record without its end", 0, [&](FormatPaths& p) { p.copyList = File("open.list", openEnded); },
       ERR_EXT4_CREATE, "EXT:Copy list " + Path("open.list") + ": record 1 has a path without its end\n"},
      {"ext4 image in a missing folder", 0, [&](FormatPaths& p) { p.ext4 = Path("no/such/ext4.img"); }, ERR_EXT4_CREATE,
       "PHY:Ext4 image " + Path("no/such/ext4.img") + " cannot be created: its folder does not exist\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reconnect();  // closes the drive of the case before
    if (c.drive >= 0) {
      ASSERT_TRUE(Open(c.drive));
    }
    FormatPaths paths;
    paths.ext4 = Path("ext4.img");
    paths.boot = boot;
    c.change(paths);
    const FormatRun run = Format(paths, 1);
    ASSERT_TRUE(run.reply);
    EXPECT_EQ(run.reply->header.Command, kReplyFlag | kErrorFlag | CMD_FORMAT_CARD | c.code) << run.All();
    EXPECT_TRUE(run.Logged(c.line)) << run.All();
    EXPECT_FALSE(run.LoggedPrefix("PHY:Format EXT3")) << run.All();
    EXPECT_TRUE(Untouched(Card(0))) << run.All();
    EXPECT_TRUE(Untouched(Card(1))) << run.All();
  }
  // The quick format without a drive once answered success (the script
  // selected disk -1).
  Reconnect();
  std::vector<std::uint8_t> quick;
  tavrix::AppendI32(quick, -1);
  const FormatRun run = Send(CMD_FORMAT_CARD, quick);
  ASSERT_TRUE(run.reply);
  EXPECT_EQ(run.reply->header.Command, kReplyFlag | kErrorFlag | CMD_FORMAT_CARD | ERR_NO_DRIVE) << run.All();
  EXPECT_TRUE(run.Logged("PHY:Format refused: no drive is open (OpenDrive first)\n")) << run.All();
}

TEST_F(FormatChecksTest, TheClientRefusesWhatItCanSeeAndReportsTheRest) {
  StartService({1024, 300});
  const std::string boot = File("boot.bin", RawBoot(1000, 5));
  const std::string keep = File("keep.img", {1, 2, 3});
  File("root.img.xz", kXz);
  const std::vector<std::string> full = {"--p1-sectors", "65536", "--p2-sectors", "8192", "--boot", boot};
  const auto with = [&full](std::vector<std::string> more) {
    std::vector<std::string> args = {"format", "--drive", "0"};
    args.insert(args.end(), full.begin(), full.end());
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no drive", {"format", "--quick"}, 2, "name it with --drive N"},
      {"missing boot image",
       {"format", "--drive", "0", "--p1-sectors", "65536", "--p2-sectors", "8192", "--boot", Path("none.bin")},
       2,
       "the boot image " + Path("none.bin") + " does not exist"},
      {"zip root image", with({"--rootfs", File("root.zip", {'P', 'K', 3, 4, 20, 0})}), 2, "is compressed (zip)"},
      {"root image named like an archive", with({"--rootfs", File("root.img.zst", {1, 2, 3, 4, 5})}), 2,
       "is named like a zstd archive but does not begin like one"},
      // A file of the user's would be overwritten and deleted as a temporary file.
      {"existing ext4 image", with({"--ext4-image", keep}), 2, "exists: the service would overwrite it"},
      {"ext4 image in a missing folder", with({"--ext4-image", Path("no/such/x.img")}), 2,
       "is in a folder that does not exist"},
      {"copy list cut", with({"--copy-list", File("cut.list", std::vector<std::uint8_t>(700, 0))}), 2,
       "700 bytes are no whole number"},
      {"card too small (found by the service)",
       {"format", "--drive", "1", "--p1-sectors", "65536", "--p2-sectors", "8192", "--boot", boot},
       1,
       "ERR_NO_DATA_PARTITION (0x16)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = Tavrix(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("ok\n"), std::string::npos) << r.out;
    EXPECT_TRUE(Untouched(Card(0)));
    EXPECT_TRUE(Untouched(Card(1)));
  }
  EXPECT_EQ(ReadFileRange(keep, 0, 3), (std::vector<std::uint8_t>{1, 2, 3}));
  // The reason reaches a --quiet user too.
  const Result small =
      Tavrix({"--quiet", "format", "--drive", "1", "--p1-sectors", "65536", "--p2-sectors", "8192", "--boot", boot});
  EXPECT_NE(small.err.find("Card too small for the layout: the card holds 300 MiB;"), std::string::npos) << small.err;

  // A full format whose copy list names a missing file: the card is ready,
  // the record is named and the exit code says so; the default ext4 image
  // (a fresh temporary name) is gone afterwards.
  File("a.txt", {'a'});
  const std::string list = ListFile("files.list", {{Path("a.txt"), "/a.txt"}, {Path("gone.txt"), "/gone.txt"}});
  const Result partial = Tavrix(with({"--copy-list", list, "--written-chunks-only", "--json"}));
  EXPECT_EQ(partial.exitCode, 4) << partial.out << partial.err;
  EXPECT_NE(partial.err.find("record 2 failed: " + Path("gone.txt") + " -> /gone.txt: the host file cannot be opened"),
            std::string::npos)
      << partial.err;
  EXPECT_NE(partial.out.find("\"result\":\"records failed\""), std::string::npos) << partial.out;
  EXPECT_NE(partial.out.find("\"image_bytes\":3000"), std::string::npos) << partial.out;
  const PartitionTable table = ReadPartitionTable(Card(0));
  ASSERT_TRUE(table.read);
  EXPECT_EQ(table.partitions.size(), 6u);
  EXPECT_TRUE(std::filesystem::is_empty(ClientTemp()));

  // --verify: the format reads back what it wrote in a last step of 16.
  const Result verified = Tavrix(with({"--written-chunks-only", "--verify"}));
  EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
  EXPECT_NE(verified.out.find("ok\n"), std::string::npos) << verified.out;
  EXPECT_NE(verified.err.find("step 16/16 done"), std::string::npos) << verified.err;
  EXPECT_NE(verified.err.find("PHY:Verify "), std::string::npos) << verified.err;
}

// What a user sees of a format, on a terminal and off one: the progress
// line ends at 100 % and "done" for a success alone, fits the terminal
// without cutting a number, and standard output carries the result alone.
TEST_F(FormatChecksTest, WhatTheUserSeesOfAFormat) {
  StartService({1024, 300});
  const std::string boot = File("boot.bin", RawBoot(1000, 5));
  File("a.txt", {'a'});
  const std::string list = ListFile("files.list", {{Path("a.txt"), "/a.txt"}});
  const auto format = [&](int drive, std::vector<std::string> more) {
    std::vector<std::string> args = {"format",       "--drive", std::to_string(drive), "--p1-sectors", "65536",
                                     "--p2-sectors", "8192",    "--boot",              boot,           "--copy-list",
                                     list,           "--written-chunks-only"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int terminalColumns;  // 0: off a terminal
    int exitCode;
    std::optional<std::string> out;  // standard output exactly (off a terminal)
    std::string lastProgress;        // in the last progress line drawn or printed ("": none drawn)
    std::vector<std::string> neverShown;
  };
  const std::vector<Case> cases = {
      // A success once stopped at 93 % on a terminal, then said "ok".
      {"success on an 80-column terminal", format(0, {"--no-verify"}), 80, 0, std::nullopt, "100% step 15/15 done",
       {}},
      {"success on a 60-column terminal", format(0, {"--verify"}), 60, 0, std::nullopt, "100% step 16/16 done", {}},
      // The service's closing frames say 100 % after a failure too.
      {"failure off a terminal", format(1, {}), 0, 1, "", "step 1/16 partitioning",
       {"100%", "done"}},
      {"--quiet success", format(0, {"--quiet"}), 0, 0, "", "", {"PHY:", "progress", "ok"}},
      // The card's open is logged; the listing alone goes to standard output.
      {"listing to standard output", {"list", "--drive", "0", "-"}, 0, 0, "/a.txt\n", "", {}},
      {"--quiet listing", {"--quiet", "list", "--drive", "0", "-"}, 0, 0, "/a.txt\n", "", {"PHY:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = Tavrix(c.args, c.terminalColumns);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    if (c.out) {
      EXPECT_EQ(r.out, *c.out) << r.err;
    }
    const std::string shown = c.terminalColumns > 0 ? r.out : r.err;
    std::vector<std::string> progress;
    for (const std::string& line : tavrix::testing::TerminalLines(shown)) {
      if (line.find('%') == std::string::npos) continue;
      progress.push_back(line);
      // A log line may wrap; the progress line is drawn within the width.
      if (c.terminalColumns > 0) {
        EXPECT_LT(static_cast<int>(line.size()), c.terminalColumns) << line;
      }
    }
    const std::string lastProgress = progress.empty() ? "" : progress.back();
    if (c.lastProgress.empty()) {
      EXPECT_EQ(lastProgress, "") << shown;
    } else {
      EXPECT_NE(lastProgress.find(c.lastProgress), std::string::npos) << lastProgress << "\n" << shown;
    }
    for (const std::string& text : c.neverShown) {
      for (const std::string& line : progress) EXPECT_EQ(line.find(text), std::string::npos) << text << " in " << line;
      EXPECT_EQ(r.out.find(text), std::string::npos) << text << " in " << r.out;
    }
    if (c.terminalColumns > 0) {
      EXPECT_NE(r.out.find("\r\nok\r\n"), std::string::npos) << r.out;
    }
  }
}

// What a user of `tavrix format` reads when the layout or the boot image does
// not fit: one line with the sizes and what would fit, no line of a format
// that never began, and a card as it was.  A card one MiB larger than the
// refused one is formatted: the bound is where the ext4 data partition can
// be made.  Without --extra the display has no extra-image step, and the
// copying step is called as the log calls it.
TEST_F(FormatChecksTest, LayoutAndBootImageThatDoNotFitAreRefusedWithTheSizes) {
  StartService({810, 811});
  const std::string boot = File("boot.bin", RawBoot(1000, 7));
  const std::string bigBoot = File("big.bin", RawBoot(3000000, 8));
  std::vector<std::uint8_t> header(13, 0);
  header[0] = 0x5D;
  le::Put32(header.data(), 5, 3u << 20);
  const std::string bigContainer = File("big.lzma", header);
  const auto format = [&](const std::string& drive, const std::string& image) {
    return std::vector<std::string>{"format",       "--drive", drive,    "--p1-sectors", "65536",
                                    "--p2-sectors", "8192",    "--boot", image};
  };
  // The root image's step is followed by the extra image's, here unasked:
  // the display calls it what it then is.
  std::vector<std::string> withRoot = format("1", boot);
  withRoot.insert(withRoot.end(), {"--rootfs", File("root.img", SampleData(1 << 20, 9))});
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> shown;     // each in standard output or error
    std::vector<std::string> notShown;  // none of these anywhere
    bool untouched;
  };
  const std::vector<std::string> neverBegun = {"Create partitions", "Format done", "no partition 6", "Format EXT3"};
  const std::vector<Case> cases = {
      {"card too small",
       format("0", boot),
       1,
       {"PHY:Card too small for the layout: the card holds 810 MiB; the layout's partitions need 809 MiB, at least 5 "
        "MiB of it for the ext4 data partition, and the partition tables 2 MiB more, so the smallest card that fits "
        "holds 811 MiB\n",
        "ERR_NO_DATA_PARTITION"},
       neverBegun,
       true},
      {"boot image too large",
       format("1", bigBoot),
       2,
       {"tavrix format: the boot image " + bigBoot +
        " is too large: it is 2.87 MiB (3000000 bytes), a third of partition 2 (--p2-sectors 8192: 4 MiB) holds 1.33 "
        "MiB (1397760 bytes); --p2-sectors 18432 (9 MiB) holds three copies\n"},
       neverBegun,
       true},
      {"boot image unpacking too large",
       format("1", bigContainer),
       2,
       {"tavrix format: the boot image " + bigContainer +
        " is too large: it unpacks to 3.00 MiB (3145728 bytes), a third of partition 2 (--p2-sectors 8192: 4 MiB) "
        "holds 1.33 MiB (1397760 bytes); --p2-sectors 18432 (9 MiB) holds three copies\n"},
       neverBegun,
       true},
      {"card that just fits",
       withRoot,
       0,
       {"Create partitions", "PHY:Copying to card: the ext4 image into partition 6\n", "step 15/16 finishing",
        "Format done", "ok\n"},
       {"extra image", "Copy EXT3"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = Tavrix(c.args);
    const std::string all = r.out + r.err;
    EXPECT_EQ(r.exitCode, c.exitCode) << all;
    for (const std::string& text : c.shown) EXPECT_NE(all.find(text), std::string::npos) << text << " in\n" << all;
    for (const std::string& text : c.notShown) EXPECT_EQ(all.find(text), std::string::npos) << text << " in\n" << all;
    EXPECT_TRUE(Untouched(Card(0)));
    EXPECT_EQ(Untouched(Card(1)), c.untouched);
  }
  // The card that fits carries the layout with the least data partition, which
  // list-drives names for what it holds.
  const PartitionTable table = ReadPartitionTable(Card(1));
  ASSERT_TRUE(table.read);
  ASSERT_EQ(table.partitions.size(), 6u);
  EXPECT_EQ(table.partitions[5].size, 5u * 2048);
  const Result drives = Tavrix({"list-drives"});
  EXPECT_NE(drives.out.find("partition 6: 5.0 MiB at 805.0 MiB (offset 844103680, 5242880 bytes) type 0x83 (ext4 data "
                            "partition)"),
            std::string::npos)
      << drives.out << drives.err;
}

// The MiB of the ext4 image the format copied to the card, from its log
// line ("PAR:4MB written"); -1 when there is none.
int ChunksWritten(const std::string& log) {
  const std::size_t at = log.find("PAR:");
  if (at == std::string::npos) return -1;
  return std::atoi(log.c_str() + at + 4);
}

// Without a word about it, a full format copies only the ext4 image's
// written chunks (4 MiB here, of a data partition of 218 MiB) and reads back
// what it wrote; --all-chunks and --no-verify ask for the rest, and the old
// flags that asked for today's defaults still work.  The JSON summary names
// the drive, says whether the card was read back and lists only the images
// given; the log shows what the service did.
TEST_F(FormatChecksTest, WrittenChunksAndAReadBackAreTheDefaults) {
  StartService({1024, 1024});
  const std::string boot = File("boot.bin", RawBoot(1000, 5));
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string facts;  // (drive, result, quick, verified, ext4_chunks, written) as Python shows them
    bool readBack;
    bool allChunks;
  };
  const std::string written = "['boot', 'image_bytes']";
  const std::vector<Case> cases = {
      {"defaults", {}, "(0, 'ok', False, True, 'written', " + written + ")", true, false},
      {"every chunk", {"--all-chunks"}, "(0, 'ok', False, True, 'all', " + written + ")", true, true},
      {"no read-back", {"--no-verify"}, "(0, 'ok', False, False, 'written', " + written + ")", false, false},
      {"both", {"--all-chunks", "--no-verify"}, "(0, 'ok', False, False, 'all', " + written + ")", false, true},
      {"the old flags",
       {"--written-chunks-only", "--verify"},
       "(0, 'ok', False, True, 'written', " + written + ")",
       true,
       false},
  };
  const std::string facts =
      "(o['drive'], o['result'], o['quick'], o['verified'], o.get('ext4_chunks'), sorted(o.get('written', {})))";
  std::vector<Result> results;
  std::vector<std::pair<std::string, std::string>> queries;
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--json", "format",       "--drive", "0",      "--p1-sectors",
                                     "65536",  "--p2-sectors", "8192",    "--boot", boot};
    args.insert(args.end(), c.options.begin(), c.options.end());
    results.push_back(Tavrix(args));
    queries.emplace_back(results.back().out, facts);
  }
  // A quick format has neither chunks nor a read-back: the defaults do not
  // make it refuse.
  const Result quick = Tavrix({"--json", "format", "--drive", "0", "--quick"});
  queries.emplace_back(quick.out, facts);
  // Several cards take the same defaults.
  const Result several =
      Tavrix({"--json", "format", "--drive", "0,1", "--p1-sectors", "65536", "--p2-sectors", "8192", "--boot", boot});
  queries.emplace_back(several.out, "[(c['drive'], c['result'], c['verified'], c['ext4_chunks']) for c in o]");

  const std::vector<std::string> answers = tavrix::testing::JsonQueries(m_dir, queries);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Result& r = results[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(answers[i], c.facts) << r.out;
    // With --json the log goes to standard error.
    EXPECT_EQ(r.err.find("PHY:Verify ") != std::string::npos, c.readBack) << r.err;
    const int chunks = ChunksWritten(r.err);
    if (c.allChunks) {
      EXPECT_GE(chunks, 200) << r.err;
    } else {
      EXPECT_GT(chunks, 0) << r.err;
      EXPECT_LT(chunks, 16) << r.err;
    }
  }
  EXPECT_EQ(quick.exitCode, 0) << quick.out << quick.err;
  EXPECT_EQ(answers[cases.size()], "(0, 'ok', True, False, None, [])") << quick.out;
  EXPECT_EQ(several.exitCode, 0) << several.out << several.err;
  EXPECT_EQ(answers[cases.size() + 1], "[(0, 'ok', True, 'written'), (1, 'ok', True, 'written')]") << several.out;
  EXPECT_EQ(ChunksWritten(several.err), ChunksWritten(results[0].err)) << several.err;
  EXPECT_TRUE(ReadPartitionTable(Card(1)).read);
}

// Sizes that the partitioning script or the FAT format would refuse once the
// script has emptied the card's table are refused before it runs: a prepared
// card keeps every byte.  The bounds themselves are made: FAT partitions of
// 9 and of 4095 MiB format and check clean.
TEST_F(FormatChecksTest, PartitionSizesThatCannotBeMadeLeaveAPreparedCardAsItWas) {
  // 0 and 1: 1 GiB; 2: room for a FAT partition of 4095 MiB and little else.
  StartService({1024, 1024, 4900});
  const std::string boot = File("boot.bin", RawBoot(1000, 6));
  FormatPaths paths;
  paths.ext4 = Path("ext4.img");
  paths.boot = boot;
  ASSERT_TRUE(Open(0));
  const FormatRun prepared = Format(paths, 1);
  ASSERT_TRUE(prepared.reply && !prepared.reply->Failed()) << prepared.All();
  const std::string before = Path("before.img");
  ASSERT_EQ(Shell("cp --sparse=always " + Quote(Card(0)) + " " + Quote(before)).status, 0);

  const auto fat = [](std::int32_t sectors, std::uint32_t mib) {
    return "PHY:Format refused: a FAT partition of " + std::to_string(sectors) + " sectors (" + std::to_string(mib) +
           " MiB) cannot be formatted FAT16: it takes 9 to 4095 MiB (18432 to 8388607 sectors)\n";
  };
  const std::string tooSmallBoot = "PHY:Boot image too large: " + boot +
                                   " is 0.01 MiB (1000 bytes), a third of partition 2 (0.00 MiB, 0 sectors) holds "
                                   "0.00 MiB (0 bytes); three copies need a partition 2 of at least 1 MiB: "
                                   "Partition2Sectors 2048\n";
  struct Case {
    std::int32_t p1, p2;
    ErrorCode code;
    std::string line;  // the whole line, or the start of it when it ends in "..."
  };
  const std::vector<Case> cases = {
      {0, 8192, ERR_NO_DATA_PARTITION, fat(0, 0)},
      {2047, 8192, ERR_NO_DATA_PARTITION, fat(2047, 0)},
      {2048, 8192, ERR_NO_DATA_PARTITION, fat(2048, 1)},
      {4096, 8192, ERR_NO_DATA_PARTITION, fat(4096, 2)},
      {8192, 8192, ERR_NO_DATA_PARTITION, fat(8192, 4)},
      {16384, 8192, ERR_NO_DATA_PARTITION, fat(16384, 8)},
      {18431, 8192, ERR_NO_DATA_PARTITION, fat(18431, 8)},
      {8388608, 8192, ERR_NO_DATA_PARTITION, fat(8388608, 4096)},
      {INT32_MAX, 8192, ERR_NO_DATA_PARTITION, fat(INT32_MAX, 1048575)},
      {-2, 8192, ERR_NO_DATA_PARTITION,
       "PHY:Format refused: Partition1Sectors -2 is negative (only -1, the quick format); the FAT partition takes 9 "
       "to 4095 MiB (18432 to 8388607 sectors)\n"},
      {INT32_MIN, 8192, ERR_NO_DATA_PARTITION, "PHY:Format refused: Partition1Sectors -2147483648 is negative..."},
      {65536, -1, ERR_NO_DATA_PARTITION,
       "PHY:Format refused: Partition2Sectors -1 is negative; the boot partition takes at least 1 MiB (2048 sectors), "
       "three times the boot image\n"},
      {65536, INT32_MIN, ERR_NO_DATA_PARTITION, "PHY:Format refused: Partition2Sectors -2147483648 is negative..."},
      {65536, 0, ERR_IMAGE_TOO_LARGE, tooSmallBoot},
      {65536, 2047, ERR_IMAGE_TOO_LARGE,
       "PHY:Boot image too large: " + boot +
           " is 0.01 MiB (1000 bytes), a third of partition 2 (0.00 MiB, 0 sectors)..."},
      {65536, INT32_MAX, ERR_NO_DATA_PARTITION,
       "PHY:Card too small for the layout: the card holds 1024 MiB (1.0 GiB); the layout's partitions need..."},
      {8386560, 8192, ERR_NO_DATA_PARTITION,
       "PHY:Card too small for the layout: the card holds 1024 MiB (1.0 GiB); the layout's partitions need..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.p1) + " " + std::to_string(c.p2));
    Reconnect();
    ASSERT_TRUE(Open(0));
    FormatPaths sized = paths;
    sized.p1 = c.p1;
    sized.p2 = c.p2;
    const FormatRun run = Format(sized, 1);
    ASSERT_TRUE(run.reply);
    EXPECT_EQ(run.reply->header.Command, kReplyFlag | kErrorFlag | CMD_FORMAT_CARD | c.code) << run.All();
    const bool prefix = c.line.ends_with("...");
    EXPECT_TRUE(prefix ? run.LoggedPrefix(c.line.substr(0, c.line.size() - 3)) : run.Logged(c.line)) << run.All();
    EXPECT_FALSE(run.LoggedPrefix("PHY:Format EXT3")) << run.All();
    std::string where;
    EXPECT_TRUE(SameContent(before, Card(0), &where)) << where;
  }

  // The least and the most FAT partition format, and FAT16 checks clean.
  for (const auto& [drive, p1] : {std::pair{1, 18432}, std::pair{2, 8386560}}) {
    SCOPED_TRACE(p1);
    Reconnect();
    ASSERT_TRUE(Open(drive));
    FormatPaths sized = paths;
    sized.p1 = p1;
    const FormatRun run = Format(sized, 1);
    ASSERT_TRUE(run.reply);
    EXPECT_FALSE(run.reply->Failed()) << run.All();
    const PartitionTable table = ReadPartitionTable(Card(drive));
    ASSERT_TRUE(table.read);
    ASSERT_EQ(table.partitions.size(), 6u);
    EXPECT_EQ(table.partitions[0].size, static_cast<std::uint64_t>(p1));
    EXPECT_EQ(FatLabel(Card(drive), table.partitions[0].start), "TAVRIX-SD2");
    const ShellResult info =
        Shell("minfo -i " + Quote(Card(drive) + "@@" + std::to_string(table.partitions[0].start * 512)) + " ::");
    EXPECT_NE(info.out.find("FAT16"), std::string::npos) << info.out;
    if (p1 == 18432) {
      CutOut(Card(drive), table.partitions[0].start, table.partitions[0].size, Path("fat.img"));
      std::string report;
      EXPECT_TRUE(FatClean(Path("fat.img"), &report)) << report;
    }
  }
}

}  // namespace
}  // namespace cardprep
