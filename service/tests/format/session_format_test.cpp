// Several cards at once: one service with --sessions N, one client
// connection per card, all formatting at the same time.  Each card must end
// up as if it had been formatted alone (sfdisk, fsck.fat, e2fsck, debugfs and
// direct reads), whatever another session does meanwhile: fail, be dropped,
// send a bad frame, ask for a card that is taken, or end the service.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "cardprep/boot_image.h"
#include "cardprep/tests/card_fixture.h"
#include "cardprep/tests/lzma_fixtures.h"
#include "client/client.h"
#include "protocol/error_codes.h"
#include "protocol/frame.h"
#include "protocol/le.h"
#include "protocol/service_sessions.h"
#include "tests/card_oracles.h"
#include "tests/copy_list_bytes.h"
#include "tests/service_process.h"

namespace cardprep {
namespace {

using namespace fixtures;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kCardMiB = 1024;
constexpr std::uint64_t kSlotSectors = 8192 / 3;

// What one card is formatted with: inputs of its own, so that a byte that
// strays to another card shows there.
struct CardInputs {
  int drive = 0;
  std::vector<std::uint8_t> boot, root, small, large;
  std::vector<std::uint8_t> payload;  // the FormatCard request
  std::string ext4Image;
};

// What one session saw of its format.
// Partition 6 of a card cut out into a file of its own for e2fsck and
// debugfs, removed again when the check is done.
struct DataPartitionCopy {
  DataPartitionCopy(const std::string& card, const PartitionTable& table, std::string to) : path(std::move(to)) {
    CutOut(card, table.partitions[5].start, table.partitions[5].size, path);
  }
  ~DataPartitionCopy() { std::filesystem::remove(path); }
  DataPartitionCopy(const DataPartitionCopy&) = delete;
  DataPartitionCopy& operator=(const DataPartitionCopy&) = delete;

  std::string path;
};

struct SessionRun {
  std::optional<tavrix::Reply> reply;
  std::vector<std::uint32_t> progress;
  std::vector<std::string> lines;
  bool connected = false;
  bool opened = false;
  std::string All() const {
    std::string all;
    for (const auto& l : lines) all += l;
    return all;
  }
};

class SessionFormatTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { m_dir = tavrix::testing::MakeTempDir(); }
  void TearDown() override {
    m_service.reset();
    tavrix::testing::RemoveTree(m_dir);
  }

  std::string Path(const std::string& name) const { return m_dir + "/" + name; }
  std::string Card(int drive) const { return Path("card" + std::to_string(drive) + ".img"); }

  void StartService(int cards, int sessions) {
    std::string drives;
    for (int i = 0; i < cards; ++i) {
      MakeSparseFile(Card(i), kCardMiB * kMiB);
      drives += (i == 0 ? "" : ",") + std::to_string(i) + "=" + Card(i);
    }
    m_service = std::make_unique<tavrix::testing::ServiceProcess>(
        drives, std::vector<std::string>{"--sessions", std::to_string(sessions)});
  }

  std::string WriteInput(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    WriteFile(Path(name), bytes);
    return Path(name);
  }

  CardInputs Inputs(int drive) const {
    CardInputs in;
    in.drive = drive;
    const auto seed = static_cast<std::uint32_t>(drive * 10);
    in.boot = SampleData(1000 + static_cast<std::size_t>(drive) * 512, seed + 1);
    le::Put32(in.boot.data(), 0, kRawBootSignature);
    in.root = SampleData(3 * kMiB + 1000 + static_cast<std::size_t>(drive), seed + 2);
    in.small = SampleData(5000 + static_cast<std::size_t>(drive), seed + 3);
    in.large = SampleData(kMiB + kMiB / 2, seed + 4);
    const std::string tag = std::to_string(drive);
    const std::vector<std::uint8_t> list =
        tavrix::testing::CopyListBytes({{"", "/etc"},
                                        {WriteInput("small" + tag + ".txt", in.small), "/etc/small.txt"},
                                        {WriteInput("large" + tag + ".bin", in.large), "/large.bin"}});
    in.ext4Image = Path("ext4-" + tag + ".img");
    tavrix::AppendI32(in.payload, 65536);
    tavrix::AppendI32(in.payload, 8192);
    for (const std::string& s : {in.ext4Image, WriteInput("boot" + tag + ".bin", in.boot),
                                 WriteInput("root" + tag + ".img", in.root), std::string(),
                                 WriteInput("copy" + tag + ".list", list)}) {
      tavrix::AppendString(in.payload, s);
    }
    return in;
  }

  // Connects, opens the card and formats it (written chunks only, read
  // back).  `dropAt` (if given) decides from each log line whether the
  // client goes away there, mid-format.
  SessionRun Format(const CardInputs& in, const std::function<bool(const std::string&)>& dropAt = {}) const {
    SessionRun run;
    tavrix::Client client;
    run.connected = client.Connect(m_service->Pipe());
    if (!run.connected) return run;
    const auto opened = client.Call(CMD_OPEN_DRIVE | static_cast<std::uint32_t>(in.drive));
    run.opened = opened && !opened->Failed();
    if (!run.opened) return run;
    bool dropped = false;
    tavrix::FrameCallbacks callbacks;
    callbacks.onProgress = [&run](std::uint32_t perMille) { run.progress.push_back(perMille); };
    callbacks.onLog = [&](const std::string& line) {
      run.lines.push_back(line);
      if (dropAt && !dropped && dropAt(line)) {
        dropped = true;
        client.Disconnect();
      }
    };
    if (!client.SendRequest(CMD_FORMAT_CARD | kVerifyFlag | 1, 0x5EED, in.payload)) return run;
    if (!dropped) run.reply = client.ReadReply(callbacks);
    return run;
  }

  // The card holds exactly what `in` asked for.
  void ExpectFormatted(const CardInputs& in) const {
    SCOPED_TRACE("drive " + std::to_string(in.drive));
    const std::string card = Card(in.drive);
    const PartitionTable table = ReadPartitionTable(card);
    ASSERT_TRUE(table.read);
    EXPECT_EQ(table.label, "gpt");
    ASSERT_EQ(table.partitions.size(), 6u);
    EXPECT_EQ(table.partitions[0].size, 65536u);
    EXPECT_EQ(table.partitions[1].size, 8192u);

    const std::string fat = Path("fat" + std::to_string(in.drive) + ".img");
    CutOut(card, table.partitions[0].start, table.partitions[0].size, fat);
    std::string report;
    EXPECT_TRUE(FatClean(fat, &report)) << report;
    std::filesystem::remove(fat);

    const std::size_t padded = (in.boot.size() + 511) / 512 * 512;
    for (std::uint64_t slot = 0; slot < 3; ++slot) {
      auto bytes = ReadFileRange(card, (table.partitions[1].start + slot * kSlotSectors) * 512, padded);
      bytes.resize(in.boot.size());
      EXPECT_EQ(bytes, in.boot) << "boot slot " << slot;
    }
    for (int i = 2; i <= 4; ++i) {
      EXPECT_EQ(ReadFileRange(card, table.partitions[static_cast<std::size_t>(i)].start * 512, in.root.size()), in.root)
          << "root copy " << i - 1;
    }

    const DataPartitionCopy p6(card, table, Path("p6-" + std::to_string(in.drive) + ".img"));
    EXPECT_TRUE(Ext4Clean(p6.path, &report)) << report;
    EXPECT_EQ(DebugfsCat(p6.path, "/etc/small.txt"), std::string(in.small.begin(), in.small.end()));
    EXPECT_EQ(DebugfsCat(p6.path, "/large.bin"), std::string(in.large.begin(), in.large.end()));
  }

  // Every drive a session's lines name is its own: no line of another
  // session's work reached it.
  static void ExpectOnlyItsOwnLines(const SessionRun& run, int drive) {
    const std::string own = std::to_string(drive);
    for (const std::string& line : run.lines) {
      for (const std::string marker : {"PhysicalDrive", " on drive ", "Drive "}) {
        const std::size_t at = line.find(marker);
        if (at == std::string::npos) continue;
        EXPECT_EQ(line.substr(at + marker.size(), own.size()), own) << line;
      }
    }
    EXPECT_TRUE(std::is_sorted(run.progress.begin(), run.progress.end())) << "progress of drive " << drive;
  }

  // A copy list of `files` files of its own for `drive`, below /data; the
  // host files lie in a folder of their own, for comparing the tree after.
  std::string ManyFilesList(int drive, int files) const {
    const std::string folder = Path("tree" + std::to_string(drive));
    std::filesystem::create_directories(folder);
    std::vector<std::pair<std::string, std::string>> records;
    // Record 0 makes the folder /data itself.
    for (int f = 0; f < files; ++f) {
      const std::string name = "f" + std::to_string(f) + ".bin";
      const auto bytes = SampleData(static_cast<std::size_t>(100 + (f * 997 + drive * 131) % 20000),
                                    static_cast<std::uint32_t>(drive * 100000 + f));
      if (f != 0) WriteFile(folder + "/" + name, bytes);
      records.emplace_back(f == 0 ? std::string() : folder + "/" + name, f == 0 ? "/data" : "/data/" + name);
    }
    return WriteInput("many" + std::to_string(drive) + ".list", tavrix::testing::CopyListBytes(records));
  }

  // CopyToDisk of `list` onto the open card of a fresh connection.
  std::optional<tavrix::Reply> CopyTo(int drive, const std::string& list) const {
    tavrix::Client client;
    if (!client.Connect(m_service->Pipe())) return std::nullopt;
    const auto opened = client.Call(CMD_OPEN_DRIVE | static_cast<std::uint32_t>(drive));
    if (!opened || opened->Failed()) return opened;
    std::vector<std::uint8_t> payload;
    tavrix::AppendString(payload, list);
    return client.Call(CMD_COPY_TO_DISK, payload);
  }

  // Partition 6 of the card is clean and holds the folder's tree as /data.
  void ExpectTree(int drive) const {
    SCOPED_TRACE("drive " + std::to_string(drive));
    const PartitionTable table = ReadPartitionTable(Card(drive));
    ASSERT_EQ(table.partitions.size(), 6u);
    const DataPartitionCopy p6(Card(drive), table, Path("tree-p6-" + std::to_string(drive) + ".img"));
    std::string report;
    EXPECT_TRUE(Ext4Clean(p6.path, &report)) << report;
    const std::string out = Path("dump" + std::to_string(drive));
    std::filesystem::create_directories(out);
    ASSERT_EQ(Shell("debugfs -R " + Quote("rdump /data " + out) + " " + Quote(p6.path)).status, 0);
    const ShellResult diff = Shell("diff -r " + Quote(Path("tree" + std::to_string(drive))) + " " + Quote(out + "/data"));
    EXPECT_EQ(diff.status, 0) << diff.out;
  }

  std::string m_dir;
  std::unique_ptr<tavrix::testing::ServiceProcess> m_service;
};

// N sessions format N cards at once; the last client goes away while its
// card is being written.  The others finish as if they had been alone, and
// the dropped session lets its card go for the next client.
TEST_P(SessionFormatTest, EveryCardIsFormattedAsIfAloneWhileOneClientIsDropped) {
  const int cards = GetParam();
  StartService(cards, cards);
  std::vector<CardInputs> inputs;
  for (int d = 0; d < cards; ++d) inputs.push_back(Inputs(d));
  std::vector<SessionRun> runs(static_cast<std::size_t>(cards));
  std::vector<std::thread> clients;
  for (int d = 0; d < cards; ++d) {
    clients.emplace_back([&, d] {
      const bool dropped = d == cards - 1;
      runs[static_cast<std::size_t>(d)] =
          Format(inputs[static_cast<std::size_t>(d)],
                 dropped ? std::function<bool(const std::string&)>([](const std::string& line) {
                   return line == "PHY:Copying to card: the ext4 image into partition 6\n";
                 })
                         : nullptr);
    });
  }
  for (auto& t : clients) t.join();

  for (int d = 0; d < cards; ++d) {
    const SessionRun& run = runs[static_cast<std::size_t>(d)];
    SCOPED_TRACE("drive " + std::to_string(d));
    ASSERT_TRUE(run.connected);
    ASSERT_TRUE(run.opened);
    ExpectOnlyItsOwnLines(run, d);
    if (d == cards - 1) {
      EXPECT_FALSE(run.reply);
      continue;
    }
    ASSERT_TRUE(run.reply) << run.All();
    EXPECT_EQ(run.reply->header.Command, kReplyFlag | CMD_FORMAT_CARD | kVerifyFlag | 1) << run.All();
    EXPECT_EQ(run.progress.back(), 1000u);
    EXPECT_FALSE(std::filesystem::exists(inputs[static_cast<std::size_t>(d)].ext4Image));
    ExpectFormatted(inputs[static_cast<std::size_t>(d)]);
  }

  // The dropped card is free again once its session has ended, and a
  // format of it alone gives a whole card.
  const CardInputs& last = inputs.back();
  SessionRun again;
  for (int attempt = 0; attempt < 100 && !again.opened; ++attempt) {
    again = Format(last);
    if (!again.opened) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(again.reply) << again.All();
  EXPECT_FALSE(again.reply->Failed()) << again.All();
  ExpectFormatted(last);

  // Then every card takes a tree of its own at the same time: the sessions
  // have their file systems mounted side by side.
  std::vector<std::string> lists;
  for (int d = 0; d < cards; ++d) lists.push_back(ManyFilesList(d, 400));
  std::vector<std::optional<tavrix::Reply>> copied(static_cast<std::size_t>(cards));
  clients.clear();
  for (int d = 0; d < cards; ++d) {
    clients.emplace_back([&, d] { copied[static_cast<std::size_t>(d)] = CopyTo(d, lists[static_cast<std::size_t>(d)]); });
  }
  for (auto& t : clients) t.join();
  for (int d = 0; d < cards; ++d) {
    ASSERT_TRUE(copied[static_cast<std::size_t>(d)]) << d;
    EXPECT_FALSE(copied[static_cast<std::size_t>(d)]->Failed()) << d;
    ExpectTree(d);
  }
}

INSTANTIATE_TEST_SUITE_P(Cards, SessionFormatTest, ::testing::Values(2, 4),
                         [](const auto& info) { return std::to_string(info.param) + "Sessions"; });

class SessionServiceTest : public SessionFormatTest {};

// A card one session holds is refused to another with the "in use" line;
// a bad frame from a third client drops that client only; ListDrives with
// the flag tells the session count, without it the reply is as it always was.
TEST_F(SessionServiceTest, ATakenCardABadFrameAndTheSessionCount) {
  StartService(2, 3);
  tavrix::Client first, second, third;
  ASSERT_TRUE(first.Connect(m_service->Pipe()));
  ASSERT_TRUE(second.Connect(m_service->Pipe()));
  ASSERT_TRUE(third.Connect(m_service->Pipe()));

  const auto opened = first.Call(CMD_OPEN_DRIVE | 0);
  ASSERT_TRUE(opened && !opened->Failed());
  std::vector<std::string> lines;
  tavrix::FrameCallbacks callbacks;
  callbacks.onLog = [&lines](const std::string& line) { lines.push_back(line); };
  const auto refused = second.Call(CMD_OPEN_DRIVE | 0, {}, callbacks);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->header.Command, kReplyFlag | kErrorFlag | CMD_OPEN_DRIVE | ERR_OPEN_DRIVE);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "PHY:drive 0 is in use: another service or tool has it open\n");
  const auto other = second.Call(CMD_OPEN_DRIVE | 1);
  ASSERT_TRUE(other && !other->Failed());

  const std::uint8_t junk[16] = {1, 2, 3, 4};
  ASSERT_TRUE(third.SendRaw(junk, sizeof junk));
  EXPECT_FALSE(third.ReadReply());  // dropped unread

  const auto counted = first.Call(CMD_LIST_DRIVES | kSessionCountFlag);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->header.Command, kReplyFlag | CMD_LIST_DRIVES | kSessionCountFlag | 3);
  EXPECT_EQ(SessionCountOfReply(counted->header.Command), 3u);
  const auto plain = second.Call(CMD_LIST_DRIVES);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->header.Command, kReplyFlag | CMD_LIST_DRIVES);
  EXPECT_EQ(plain->payload, counted->payload);

  // A quick format lets go of the card's handle when it is done; the card
  // stays the first session's until it goes.
  std::vector<std::uint8_t> quick;
  tavrix::AppendI32(quick, -1);
  const auto formatted = first.Call(CMD_FORMAT_CARD, quick);
  ASSERT_TRUE(formatted);
  EXPECT_FALSE(formatted->Failed());
  lines.clear();
  const auto stillTaken = second.Call(CMD_OPEN_DRIVE | 0, {}, callbacks);
  ASSERT_TRUE(stillTaken);
  EXPECT_TRUE(stillTaken->Failed());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "PHY:drive 0 is in use: another service or tool has it open\n");

  first.Disconnect();
  bool taken = false;
  for (int attempt = 0; attempt < 100 && !taken; ++attempt) {
    const auto reply = second.Call(CMD_OPEN_DRIVE | 0);
    ASSERT_TRUE(reply);
    taken = !reply->Failed();
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(taken) << "the card stays taken after its session ended";
}

// A request that is no command ends the service with exit code 0, but not
// before the format another session is running has finished and been
// answered; no client is taken meanwhile.
TEST_F(SessionServiceTest, EndingTheServiceLetsTheFormatInProgressFinish) {
  StartService(1, 2);
  const CardInputs in = Inputs(0);
  tavrix::Client formatting, ending;
  ASSERT_TRUE(formatting.Connect(m_service->Pipe()));
  const auto opened = formatting.Call(CMD_OPEN_DRIVE | 0);
  ASSERT_TRUE(opened && !opened->Failed());
  ASSERT_TRUE(formatting.SendRequest(CMD_FORMAT_CARD | kVerifyFlag | 1, 7, in.payload));

  std::atomic<bool> copying{false};
  std::thread reader;
  std::optional<tavrix::Reply> reply;
  std::vector<std::string> lines;
  reader = std::thread([&] {
    tavrix::FrameCallbacks callbacks;
    callbacks.onLog = [&](const std::string& line) {
      lines.push_back(line);
      if (line == "PHY:Format EXT3\n") copying = true;
    };
    reply = formatting.ReadReply(callbacks);
  });
  for (int i = 0; i < 600 && !copying; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(copying);
  ASSERT_TRUE(ending.Connect(m_service->Pipe()));
  ASSERT_TRUE(ending.SendRequest(0x3F000000u, 0, {}));
  EXPECT_FALSE(ending.ReadReply());  // no reply: the service ends
  reader.join();

  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.Command, kReplyFlag | CMD_FORMAT_CARD | kVerifyFlag | 1);
  EXPECT_EQ(m_service->WaitForExit(60000), 0);
  ExpectFormatted(in);
}

}  // namespace
}  // namespace cardprep
