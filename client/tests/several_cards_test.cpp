// `tavrix format`, `copy-to` and `check` on several cards in one command,
// through the real service on sparse card images: every card ends as the
// standard tools expect it, a failing card never stops the others, the exit
// code is the highest among the cards, and the client takes no more cards at
// once than the service says it serves.  Nothing here depends on which card
// the service finishes first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/client.h"
#include "protocol/frame.h"
#include "protocol/service_sessions.h"
#include "tests/card_oracles.h"
#include "tests/copy_list_bytes.h"
#include "tests/service_process.h"

namespace {

using namespace cardprep::fixtures;
using Result = tavrix::testing::ProgramResult;

constexpr std::uint64_t kMiB = 1 << 20;

std::vector<std::uint8_t> Sample(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::uint8_t& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return bytes;
}

// No byte of the sparse card file was ever written.
bool Untouched(const std::string& card) {
  const int fd = open(card.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const off_t data = lseek(fd, 0, SEEK_DATA);
  const int error = errno;
  close(fd);
  return data < 0 && error == ENXIO;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The table row of `drive` (its first word is the drive).
std::string Row(const std::string& out, std::uint32_t drive) {
  for (const std::string& line : Lines(out)) {
    if (line.rfind(std::to_string(drive) + " ", 0) == 0) return line;
  }
  return "";
}

// The JSON array's object of `drive` (one object a line).
std::string Object(const std::string& out, std::uint32_t drive) {
  for (const std::string& line : Lines(out)) {
    const std::size_t at = line.find("{\"drive\":" + std::to_string(drive) + ",");
    if (at != std::string::npos) return line.substr(at);
  }
  return "";
}

// The message for `cards` cards on a service that serves `sessions` at once.
std::string TurnNotice(std::uint32_t sessions, std::size_t cards) {
  if (sessions >= cards) return "";
  if (sessions == 1) return "the service serves one card at a time; the cards are prepared in turn";
  return "the service serves " + std::to_string(sessions) + " cards at a time; the others wait their turn";
}

class SeveralCardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = tavrix::testing::MakeTempDir();
    std::filesystem::create_directories(ClientTemp());
  }
  void TearDown() override {
    m_service.reset();
    tavrix::testing::RemoveTree(m_dir);
  }

  std::string Path(const std::string& name) const { return m_dir + "/" + name; }
  std::string Card(int drive) const { return Path("card" + std::to_string(drive) + ".img"); }
  std::string ClientTemp() const { return Path("client-tmp"); }
  std::string File(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    std::ofstream(Path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return Path(name);
  }
  std::string CopyList(const std::string& name, const std::vector<std::pair<std::string, std::string>>& records) {
    return File(name, tavrix::testing::CopyListBytes(records));
  }

  // Cards card0.img ... of these sizes as drives 0 ...; false when the
  // service does not take `extraArgs`.
  [[nodiscard]] bool StartService(const std::vector<std::uint64_t>& cardMiB,
                                  const std::vector<std::string>& extraArgs = {}) {
    std::string drives;
    for (std::size_t i = 0; i < cardMiB.size(); ++i) {
      const std::string card = Card(static_cast<int>(i));
      std::ofstream{card};
      std::filesystem::resize_file(card, cardMiB[i] * kMiB);
      drives += (i == 0 ? "" : ",") + std::to_string(i) + "=" + Card(static_cast<int>(i));
    }
    m_service = std::make_unique<tavrix::testing::ServiceProcess>(drives, extraArgs);
    return m_service->Running() && std::filesystem::exists(m_service->Pipe());
  }
  // The count the service tells a client that asks, as the client asks it.
  std::uint32_t ServiceSessions() {
    tavrix::Client probe;
    EXPECT_TRUE(probe.Connect(m_service->Pipe()));
    const auto reply = probe.Call(CMD_LIST_DRIVES | kSessionCountFlag);
    EXPECT_TRUE(reply && !reply->Failed());
    return reply ? SessionCountOfReply(reply->header.Command) : 0;
  }
  Result Tavrix(std::vector<std::string> args) {
    args.insert(args.begin(), {"--pipe", m_service->Pipe()});
    return tavrix::testing::RunProgram("tavrix", args, m_dir, {.cwd = "", .env = {{"TMPDIR", ClientTemp()}}});
  }

  std::string m_dir;
  std::unique_ptr<tavrix::testing::ServiceProcess> m_service;
};

// The full format on three cards, with today's one-client service and with
// one that serves two at once: each card is checked by sfdisk, fsck.fat and
// e2fsck, and holds its images and files byte for byte.
class SeveralCardsFormat : public SeveralCardsTest, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(SeveralCardsFormat, EveryCardIsWholeAndTheClientTakesItsTurns) {
  ASSERT_TRUE(StartService({1024, 1024, 1024}, GetParam()));
  const std::uint32_t sessions = ServiceSessions();
  ASSERT_GE(sessions, 1u);

  std::vector<std::uint8_t> boot = Sample(3000, 1);
  boot[0] = 0xED, boot[1] = 0xFE, boot[2] = 0xED, boot[3] = 0xFE;
  const auto root = Sample(2 * kMiB + 700, 2);
  const auto small = Sample(5000, 3), large = Sample(kMiB + 77, 4);
  std::filesystem::create_directories(Path("tree/etc"));
  File("tree/etc/small.txt", small);
  File("tree/large.bin", large);
  const Result r = Tavrix({"format", "--drive", "0,1,2", "--p1-sectors", "65536", "--p2-sectors", "8192", "--boot",
                           File("boot.bin", boot), "--rootfs", File("root.img", root), "--copy-dir", Path("tree"),
                           "--written-chunks-only", "--verify"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

  // The turns: said once when the service takes fewer cards than named.
  const std::string notice = TurnNotice(sessions, 3);
  const auto said = [&r](const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = r.err.find(what); at != std::string::npos; at = r.err.find(what, at + 1)) ++n;
    return n;
  };
  if (notice.empty()) {
    EXPECT_EQ(said("cards at a time"), 0u) << r.err;
    EXPECT_EQ(said("one card at a time"), 0u) << r.err;
  } else {
    EXPECT_EQ(said(notice), 1u) << r.err;
  }
  // Off a terminal every progress and log line names its card.
  for (const std::string& line : Lines(r.err)) {
    if (!notice.empty() && line == "tavrix: " + notice) continue;
    EXPECT_EQ(line.rfind("drive ", 0), 0u) << line;
  }
  for (const std::uint32_t drive : {0u, 1u, 2u}) {
    EXPECT_NE(r.err.find("drive " + std::to_string(drive) + ": progress 100% step 16/16 done"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("drive " + std::to_string(drive) + ": PHY:Verify "), std::string::npos) << r.err;
  }
  // The table: drive, result, time, bytes written (3 boot and 3 root copies), verified.
  const std::vector<std::string> out = Lines(r.out);
  const auto header = std::find_if(out.begin(), out.end(), [](const std::string& l) {
    return l.rfind("drive ", 0) == 0 && l.find("result") != std::string::npos;
  });
  ASSERT_NE(header, out.end()) << r.out;
  EXPECT_NE(header->find("bytes written"), std::string::npos);
  EXPECT_NE(header->find("verified"), std::string::npos);
  const std::string bytes = std::to_string(3 * boot.size() + 3 * root.size());
  for (const std::uint32_t drive : {0u, 1u, 2u}) {
    SCOPED_TRACE(drive);
    const std::string row = Row(r.out, drive);
    EXPECT_NE(row.find(" ok "), std::string::npos) << r.out;
    EXPECT_NE(row.find(" " + bytes + " "), std::string::npos) << r.out;
    EXPECT_EQ(row.substr(row.size() - 3), "yes") << r.out;

    const std::string card = Card(static_cast<int>(drive));
    const PartitionTable table = ReadPartitionTable(card);
    ASSERT_TRUE(table.read);
    EXPECT_EQ(table.label, "gpt");
    ASSERT_EQ(table.partitions.size(), 6u);
    std::string report;
    CutOut(card, table.partitions[0].start, table.partitions[0].size, Path("fat.img"));
    EXPECT_TRUE(FatClean(Path("fat.img"), &report)) << report;
    CutOut(card, table.partitions[5].start, table.partitions[5].size, Path("p6.img"));
    EXPECT_TRUE(Ext4Clean(Path("p6.img"), &report)) << report;
    EXPECT_EQ(DebugfsCat(Path("p6.img"), "/etc/small.txt"), std::string(small.begin(), small.end()));
    EXPECT_EQ(DebugfsCat(Path("p6.img"), "/large.bin"), std::string(large.begin(), large.end()));
    for (int p = 2; p <= 4; ++p) {
      CutOut(card, table.partitions[static_cast<std::size_t>(p)].start, root.size() / 512 + 1, Path("root-copy.img"));
      std::filesystem::resize_file(Path("root-copy.img"), root.size());
      EXPECT_TRUE(SameContent(Path("root-copy.img"), Path("root.img"), &report)) << "partition " << p + 1 << report;
    }
  }
  // The client's copy list and each card's ext4 image name are gone.
  EXPECT_TRUE(std::filesystem::is_empty(ClientTemp()));

  // And the cards check as complete, one JSON object for each.
  const Result check = Tavrix({"--json", "check", "--drive", "2,0,1", "--rootfs", Path("root.img")});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
  EXPECT_EQ(check.out.rfind("[\n {\"drive\":2,\"command\":\"check\",\"result\":\"complete\"", 0), 0u) << check.out;
  for (const std::uint32_t drive : {0u, 1u}) {
    EXPECT_EQ(Object(check.out, drive)
                  .rfind("{\"drive\":" + std::to_string(drive) +
                             ",\"command\":\"check\",\"result\":\"complete\",\"exit_code\":0",
                         0),
              0u)
        << check.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Sessions, SeveralCardsFormat,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--sessions", "2"}),
                         [](const auto& info) { return info.param.empty() ? "Default" : "Two"; });

// One recipe prepares both cards: its relative paths are its own folder's
// (the client runs elsewhere), its chunks key reaches the request, and the
// line's --no-verify replaces its verify = true.  The cards are judged by
// the standard tools.
TEST_F(SeveralCardsTest, OneRecipePreparesEveryCard) {
  ASSERT_TRUE(StartService({1024, 1024}));
  std::filesystem::create_directories(Path("lab/tree/etc"));
  std::vector<std::uint8_t> boot = Sample(2500, 11);
  boot[0] = 0xED, boot[1] = 0xFE, boot[2] = 0xED, boot[3] = 0xFE;
  File("lab/boot.bin", boot);
  const auto root = Sample(kMiB + 300, 12), conf = Sample(4000, 13);
  File("lab/root.img", root);
  File("lab/tree/etc/app.conf", conf);
  std::ofstream(Path("lab/card.toml")) << "# both cards of the lab\n"
                                          "p1_sectors = 65536\n"
                                          "p2_sectors = 8192\n"
                                          "boot = \"boot.bin\"\n"
                                          "rootfs = \"root.img\"\n"
                                          "copy_dir = \"tree\"\n"
                                          "verify = true\n"
                                          "chunks = \"all\"\n";
  const Result r = Tavrix({"--json", "format", "--drive", "0,1", "--recipe", Path("lab/card.toml"), "--no-verify"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const std::uint32_t drive : {0u, 1u}) {
    SCOPED_TRACE(drive);
    const std::string object = Object(r.out, drive);
    EXPECT_NE(object.find("\"result\":\"ok\""), std::string::npos) << r.out;
    EXPECT_NE(object.find("\"verified\":false"), std::string::npos) << r.out;
    EXPECT_NE(object.find("\"ext4_chunks\":\"all\""), std::string::npos) << r.out;
    EXPECT_NE(object.find("\"boot\":\"" + Path("lab/boot.bin") + "\""), std::string::npos) << r.out;
    EXPECT_NE(object.find("\"image_bytes\":" + std::to_string(3 * boot.size() + 3 * root.size())), std::string::npos)
        << r.out;

    const std::string card = Card(static_cast<int>(drive));
    const PartitionTable table = ReadPartitionTable(card);
    ASSERT_TRUE(table.read);
    ASSERT_EQ(table.partitions.size(), 6u);
    EXPECT_EQ(table.partitions[0].size, 65536u);
    EXPECT_EQ(table.partitions[1].size, 8192u);
    std::string report;
    CutOut(card, table.partitions[5].start, table.partitions[5].size, Path("p6.img"));
    EXPECT_TRUE(Ext4Clean(Path("p6.img"), &report)) << report;
    EXPECT_EQ(DebugfsCat(Path("p6.img"), "/etc/app.conf"), std::string(conf.begin(), conf.end()));
    CutOut(card, table.partitions[2].start, root.size() / 512 + 1, Path("root-copy.img"));
    std::filesystem::resize_file(Path("root-copy.img"), root.size());
    EXPECT_TRUE(SameContent(Path("root-copy.img"), Path("lab/root.img"), &report)) << report;
  }
  // Without the read-back the service never verifies.
  EXPECT_EQ(r.err.find("PHY:Verify "), std::string::npos) << r.err;
}

// One card too small for the layout and one drive that is not in the table:
// the other cards are formatted all the same; the exit code is the failure's.
TEST_F(SeveralCardsTest, AFailingCardNeverStopsTheOthers) {
  ASSERT_TRUE(StartService({1024, 300, 1024}));
  std::vector<std::uint8_t> boot = Sample(1000, 5);
  boot[0] = 0xED, boot[1] = 0xFE, boot[2] = 0xED, boot[3] = 0xFE;
  const Result r = Tavrix({"--json", "format", "--drive", "0,1,9,2", "--p1-sectors", "65536", "--p2-sectors", "8192",
                           "--boot", File("boot.bin", boot)});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  // One array on standard output, the cards in the order named.
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines.front(), "[");
  EXPECT_EQ(lines.back(), "]");
  const std::vector<std::pair<std::uint32_t, std::string>> expected = {
      {0, "{\"drive\":0,\"command\":\"format\",\"result\":\"ok\",\"exit_code\":0,\"error\":null,"},
      {1,
       "{\"drive\":1,\"command\":\"format\",\"result\":\"failed\",\"exit_code\":1,\"error\":{\"code\":22,"
       "\"name\":\"ERR_NO_DATA_PARTITION\""},
      {9,
       "{\"drive\":9,\"command\":\"format\",\"result\":\"failed\",\"exit_code\":1,\"error\":{\"code\":15,"
       "\"name\":\"ERR_OPEN_DRIVE\""},
      {2, "{\"drive\":2,\"command\":\"format\",\"result\":\"ok\",\"exit_code\":0,\"error\":null,"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(lines[i + 1].rfind(" " + expected[i].second, 0), 0u) << lines[i + 1];
  }
  EXPECT_NE(Object(r.out, 1).find("Card too small for the layout: the card holds 300 MiB;"), std::string::npos)
      << r.out;
  EXPECT_NE(Object(r.out, 0).find("\"image_bytes\":3000"), std::string::npos) << r.out;
  EXPECT_NE(Object(r.out, 1).find("\"image_bytes\":0"), std::string::npos) << r.out;
  // The failures are named on standard error, each with its drive.
  EXPECT_NE(r.err.find("drive 1: tavrix: failed: ERR_NO_DATA_PARTITION"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("drive 9: tavrix: failed: ERR_OPEN_DRIVE"), std::string::npos) << r.err;
  for (const int drive : {0, 2}) {
    const PartitionTable table = ReadPartitionTable(Card(drive));
    ASSERT_TRUE(table.read) << drive;
    EXPECT_EQ(table.partitions.size(), 6u) << drive;
  }
  EXPECT_TRUE(Untouched(Card(1)));
}

// The exit code is the highest among the cards, not the first or the last
// card's: records failed on one card (4), no file system on the other (1);
// a blank card (5) and a complete one (0).
TEST_F(SeveralCardsTest, TheExitCodeIsTheHighestAmongTheCards) {
  ASSERT_TRUE(StartService({1024, 1024}));
  std::vector<std::uint8_t> boot = Sample(1000, 6);
  boot[0] = 0xED, boot[1] = 0xFE, boot[2] = 0xED, boot[3] = 0xFE;
  const Result format = Tavrix({"format", "--drive", "0", "--p1-sectors", "65536", "--p2-sectors", "8192", "--boot",
                                File("boot.bin", boot), "--written-chunks-only"});
  ASSERT_EQ(format.exitCode, 0) << format.out << format.err;
  EXPECT_EQ(format.out.find("drive 0: "), std::string::npos) << "one card prints as it always did: " << format.out;

  const auto content = Sample(7000, 7);
  const std::string list =
      CopyList("files.list", {{File("a.bin", content), "/a.bin"}, {Path("gone.bin"), "/gone.bin"}});
  const Result copy = Tavrix({"copy-to", "--drive", "0,1", list});
  EXPECT_EQ(copy.exitCode, 4) << copy.out << copy.err;
  EXPECT_NE(Row(copy.out, 0).find(" records failed "), std::string::npos) << copy.out;
  EXPECT_NE(Row(copy.out, 0).find(" 7000 "), std::string::npos) << "the bytes of the file copied: " << copy.out;
  EXPECT_NE(Row(copy.out, 1).find(" failed: ERR_"), std::string::npos) << copy.out;
  EXPECT_NE(copy.err.find("drive 0: tavrix: record 2 failed: " + Path("gone.bin") + " -> /gone.bin"), std::string::npos)
      << copy.err;

  const Result check = Tavrix({"check", "--drive", "1,0"});
  EXPECT_EQ(check.exitCode, 5) << check.out << check.err;
  EXPECT_NE(check.out.find("drive 0: verdict: complete"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("drive 1: verdict: incomplete"), std::string::npos) << check.out;
  EXPECT_NE(Row(check.out, 1).find(" incomplete "), std::string::npos) << check.out;
}

}  // namespace
