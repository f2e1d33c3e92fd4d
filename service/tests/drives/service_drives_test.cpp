// ListDrives and OpenDrive through the service's real socket, over image
// files presented through the drive table.
#include <gtest/gtest.h>

#include <dirent.h>
#include <filesystem>
#include <unistd.h>

#include "client/client.h"
#include "disk/tests/disk_test_support.h"
#include "protocol/drive_device_line.h"
#include "protocol/drive_info.h"
#include "protocol/error_codes.h"
#include "tests/loop_device.h"
#include "tests/service_process.h"

namespace {

using tavrix::Client;
using tavrix::testing::ServiceProcess;

constexpr std::uint64_t kCard = 4ull << 30;

std::vector<DriveInfo> Records(const tavrix::Reply& reply) {
  std::vector<DriveInfo> records;
  for (std::size_t at = 0; at + kDriveInfoSize <= reply.payload.size(); at += kDriveInfoSize) {
    records.push_back(
        DecodeDriveInfo(std::span<const std::uint8_t, kDriveInfoSize>(reply.payload.data() + at, kDriveInfoSize)));
  }
  return records;
}

std::string Label(const DriveInfo& r) { return std::string(r.Label.data(), strnlen(r.Label.data(), 32)); }

// How many descriptors of any process point at `path` (only the service
// opens the test's images).
int OpenHandlesTo(const std::string& path) {
  const std::string target = std::filesystem::canonical(path).string();
  int count = 0;
  DIR* proc = opendir("/proc");
  while (const dirent* p = proc != nullptr ? readdir(proc) : nullptr) {
    if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    const std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    while (const dirent* f = fds != nullptr ? readdir(fds) : nullptr) {
      char link[4096];
      const ssize_t n = readlink((fdDir + "/" + f->d_name).c_str(), link, sizeof link - 1);
      if (n > 0 && std::string(link, static_cast<std::size_t>(n)) == target) ++count;
    }
    if (fds != nullptr) closedir(fds);
  }
  if (proc != nullptr) closedir(proc);
  return count;
}

// The socket file appears when it is bound, a moment before it listens.
bool ConnectTo(Client& client, const ServiceProcess& service) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (client.Connect(service.Pipe())) return true;
    usleep(10000);
  }
  return false;
}

std::vector<std::uint8_t> Header(std::uint32_t magic, std::uint32_t command) {
  std::vector<std::uint8_t> bytes(16);
  EncodeHeader(FrameHeader{magic, 0, command, 0}, std::span<std::uint8_t, 16>(bytes.data(), 16));
  return bytes;
}

class ServiceDrivesTest : public ::testing::Test {
 protected:
  void TearDown() override { tavrix::testing::RemoveTree(m_dir); }
  std::string Image(const std::string& name, std::uint64_t size = kCard) {
    const std::string path = m_dir + "/" + name;
    EXPECT_TRUE(disk_testing::MakeSparseFile(path, size));
    return path;
  }
  std::string m_dir = tavrix::testing::MakeTempDir();
};

TEST_F(ServiceDrivesTest, ListDrivesDescribesEachRemovableCard) {
  const std::string empty = Image("empty.img");
  const std::string mbr = Image("mbr.img");
  std::vector<std::uint8_t> sector(512);
  sector[450] = 0x0C;
  le::Put32(sector.data(), 454, 8192);
  le::Put32(sector.data(), 458, 1000);
  sector[510] = 0x55;
  sector[511] = 0xAA;
  ASSERT_TRUE(disk_testing::WriteAt(mbr, 0, sector));
  const std::string gpt = Image("gpt.img");
  const std::string basic = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
  const std::string hidden = ", attrs=\"GUID:62,63\"\n";
  ASSERT_TRUE(disk_testing::WriteTableWithSfdisk(
      gpt,
      "label: gpt\nfirst-lba: 2048\n"
      "start=2048, size=131072, type=" +
          basic +
          ", name=\"TAVRIX-SD2\"\n"
          "start=133120, size=65536, type=" +
          basic + hidden + "start=198656, size=524288, type=" + basic + hidden +
          "start=722944, size=524288, type=" + basic + hidden + "start=1247232, size=524288, type=" + basic + hidden +
          "start=1771520, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B" + hidden));
  const std::string missing = Image("missing.img");

  ServiceProcess service("0=" + empty + ",1=" + mbr + ",2=" + gpt + ",3=" + missing + ",5=/dev/null");
  std::filesystem::remove(missing);  // gone after start-up
  Client client;
  ASSERT_TRUE(ConnectTo(client, service));
  std::vector<std::string> logs;
  tavrix::FrameCallbacks callbacks;
  callbacks.onLog = [&logs](const std::string& line) { logs.push_back(line); };
  const auto reply = client.Call(CMD_LIST_DRIVES | 0x55, {}, callbacks);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.Command, kReplyFlag | CMD_LIST_DRIVES | 0x55);
  ASSERT_EQ(reply->header.Length, 3 * 232);
  // Each listed drive's device path, in a log line before the reply; none
  // for a drive that is gone or is no removable medium.
  EXPECT_EQ(logs, (std::vector<std::string>{DriveDeviceLine(0, empty), DriveDeviceLine(1, mbr),
                                            DriveDeviceLine(2, gpt)}));
  const auto r = Records(*reply);

  EXPECT_EQ(r[0].Drive, 0u);
  EXPECT_EQ(r[0].Length[0], kCard);
  EXPECT_EQ(r[0].Type[1], 0u);
  EXPECT_EQ(r[0].Offset[1], 0u);
  EXPECT_EQ(r[0].Length[1], 0u);
  for (const std::int32_t letter : r[0].Letter) EXPECT_EQ(letter, -1);

  EXPECT_EQ(r[1].Drive, 1u);
  EXPECT_EQ(r[1].Type[0], 0x0Cu);
  EXPECT_EQ(r[1].Type[1], 0x0Cu);
  EXPECT_EQ(r[1].Offset[1], 8192u * 512);
  EXPECT_EQ(r[1].Length[1], 1000u * 512);

  EXPECT_EQ(r[2].Drive, 2u);
  EXPECT_EQ(r[2].Type, (std::array<std::uint32_t, 8>{0, 6, 6, 6, 6, 6, 0x83, 0}));
  EXPECT_EQ(r[2].Offset[1], 2048u * 512);
  EXPECT_EQ(r[2].Length[2], 65536u * 512);
  EXPECT_EQ(r[2].Offset[6], 1771520u * 512);
  EXPECT_EQ(r[2].Offset[7], 0u);
  EXPECT_EQ(Label(r[2]), "TAVRIX-SD2");
  for (const std::int32_t letter : r[2].Letter) EXPECT_EQ(letter, -1);
}

TEST_F(ServiceDrivesTest, AReplyHoldsAtMostFourRecords) {
  std::string table = "1=/dev/null";
  for (int n : {0, 2, 3, 4, 5, 6})
    table += "," + std::to_string(n) + "=" + Image("c" + std::to_string(n) + ".img", 1 << 20);
  ServiceProcess service(table);
  Client client;
  ASSERT_TRUE(ConnectTo(client, service));
  const auto reply = client.Call(CMD_LIST_DRIVES);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->header.Length, 4 * 232);
  std::vector<std::uint32_t> drives;
  for (const DriveInfo& r : Records(*reply)) drives.push_back(r.Drive);
  EXPECT_EQ(drives, (std::vector<std::uint32_t>{0, 2, 3, 4}));
  // The service is still well and answers the next request.
  EXPECT_TRUE(client.Call(CMD_LIST_DRIVES));
}

TEST_F(ServiceDrivesTest, DrivesGivenOnTheCommandLine) {
  const std::string card = Image("card.img", 1 << 20);
  ServiceProcess service("", {"--drive", "7=" + card});
  Client client;
  ASSERT_TRUE(ConnectTo(client, service));
  const auto reply = client.Call(CMD_LIST_DRIVES);
  ASSERT_TRUE(reply);
  const auto r = Records(*reply);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Drive, 7u);
}

TEST_F(ServiceDrivesTest, OpenDriveSucceedsOrAnswers0x0F) {
  const std::string card = Image("card.img");
  ServiceProcess service("0=" + card + ",1=/dev/null");
  Client client;
  ASSERT_TRUE(ConnectTo(client, service));
  std::vector<std::string> logs;
  const tavrix::FrameCallbacks callbacks{nullptr, [&](const std::string& line) { logs.push_back(line); }};
  struct Case {
    std::uint32_t drive;
    std::uint32_t expected;
  };
  for (const Case c :
       {Case{0, kReplyFlag | CMD_OPEN_DRIVE | 0}, Case{1, kReplyFlag | kErrorFlag | CMD_OPEN_DRIVE | ERR_OPEN_DRIVE},
        Case{2, kReplyFlag | kErrorFlag | CMD_OPEN_DRIVE | ERR_OPEN_DRIVE},
        Case{0xFFFFFF, kReplyFlag | kErrorFlag | CMD_OPEN_DRIVE | ERR_OPEN_DRIVE}}) {
    SCOPED_TRACE(c.drive);
    logs.clear();
    const auto reply = client.Call(CMD_OPEN_DRIVE | c.drive, {}, callbacks, 0x1234);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.Command, c.expected);
    EXPECT_EQ(reply->header.Value, 0x1234u);
    EXPECT_EQ(reply->header.Length, 0);
    // A failed open says why in a second line.
    ASSERT_EQ(logs.size(), c.drive == 0 ? 1u : 2u);
    EXPECT_EQ(logs[0], "PHY:open \\\\.\\PhysicalDrive" + std::to_string(static_cast<int>(c.drive)) + " 0\n");
    if (c.drive != 0) {
      EXPECT_EQ(logs[1].rfind("PHY:Drive " + std::to_string(static_cast<int>(c.drive)) + " ", 0), 0u) << logs[1];
    }
  }
  // A failed open leaves no drive open.
  EXPECT_EQ(OpenHandlesTo(card), 0);
}

TEST_F(ServiceDrivesTest, OpenDriveOfTheOpenDriveOpensItAfresh) {
  const std::string card = Image("card.img");
  ServiceProcess service("0=" + card);
  Client client;
  ASSERT_TRUE(ConnectTo(client, service));
  int opens = 0;
  const tavrix::FrameCallbacks callbacks{nullptr, [&](const std::string&) { ++opens; }};
  ASSERT_FALSE(client.Call(CMD_OPEN_DRIVE | 0, {}, callbacks)->Failed());
  EXPECT_EQ(OpenHandlesTo(card), 1);
  ASSERT_FALSE(client.Call(CMD_OPEN_DRIVE | 0, {}, callbacks)->Failed());
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(OpenHandlesTo(card), 1);
}

// A client dropped for a bad frame leaves no drive open for the next one,
// just as one that disconnects.
TEST_F(ServiceDrivesTest, DriveClosesOnABadMagicAndOnDisconnect) {
  const std::string card = Image("card.img");
  ServiceProcess service("0=" + card);
  {
    Client client;
    ASSERT_TRUE(ConnectTo(client, service));
    ASSERT_FALSE(client.Call(CMD_OPEN_DRIVE | 0)->Failed());
    EXPECT_EQ(OpenHandlesTo(card), 1);
    const auto bad = Header(0x12345678, CMD_LIST_DRIVES);
    ASSERT_TRUE(client.SendRaw(bad.data(), bad.size()));
    EXPECT_FALSE(client.ReadReply());  // dropped without a reply
  }
  Client next;
  ASSERT_TRUE(ConnectTo(next, service));
  ASSERT_TRUE(next.Call(CMD_LIST_DRIVES));  // served: the old connection is gone
  EXPECT_EQ(OpenHandlesTo(card), 0);
  ASSERT_FALSE(next.Call(CMD_OPEN_DRIVE | 0)->Failed());
  EXPECT_EQ(OpenHandlesTo(card), 1);
  next.Disconnect();

  Client third;
  ASSERT_TRUE(ConnectTo(third, service));
  ASSERT_TRUE(third.Call(CMD_LIST_DRIVES));
  EXPECT_EQ(OpenHandlesTo(card), 0);
}

// An image file and a loop device over it are one card: two services given
// the two names take turns, each refused while the other has it open (once
// a second service opened card2.img while its loop device was formatted).
TEST_F(ServiceDrivesTest, TwoServicesOnTheTwoNamesOfOneCardTakeTurns) {
  const std::string card = Image("card2.img", 64ull << 20);
  const tavrix::testing::LoopDevice loop(card);
  if (loop.Path().empty()) GTEST_SKIP() << "the kernel offers no loop device here: " << loop.Why();
  ServiceProcess byDevice("0=" + loop.Path());
  ServiceProcess byFile("0=" + card);
  Client first, second;
  ASSERT_TRUE(ConnectTo(first, byDevice));
  ASSERT_TRUE(ConnectTo(second, byFile));
  const auto refusedOpen = [](Client& client) {
    std::vector<std::string> logs;
    const tavrix::FrameCallbacks callbacks{nullptr, [&](const std::string& line) { logs.push_back(line); }};
    const auto reply = client.Call(CMD_OPEN_DRIVE | 0, {}, callbacks);
    EXPECT_TRUE(reply && reply->Failed());
    EXPECT_EQ(logs.back(), "PHY:drive 0 is in use: another service or tool has it open\n");
  };
  ASSERT_FALSE(first.Call(CMD_OPEN_DRIVE | 0)->Failed());
  refusedOpen(second);
  first.Disconnect();  // the service lets the card go under both names
  ASSERT_TRUE(ConnectTo(first, byDevice));
  ASSERT_TRUE(first.Call(CMD_LIST_DRIVES));  // served: the old connection is gone
  ASSERT_FALSE(second.Call(CMD_OPEN_DRIVE | 0)->Failed());
  refusedOpen(first);
}

TEST_F(ServiceDrivesTest, BadDriveTableIsAStartUpError) {
  const std::string card = Image("card.img", 4096);
  const std::string service = tavrix::testing::BinaryDir() + "tavrix-service";
  const std::string pipe = m_dir + "/pipe";
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string named;
  };
  const std::vector<Case> cases = {
      {{{"TAVRIX_DRIVES", "0=" + m_dir + "/none.img"}}, {}, "0=" + m_dir + "/none.img"},
      {{{"TAVRIX_DRIVES", "64=" + card}}, {}, "64=" + card},
      {{{"TAVRIX_DRIVES", ""}}, {"--drive", "0=" + card, "--drive", "70=" + card}, "70=" + card},
      {{{"TAVRIX_DRIVES", ""}}, {"--drive", "3=" + m_dir + "/gone"}, "3=" + m_dir + "/gone"},
      {{{"TAVRIX_DRIVES", ""}}, {"--drive"}, "--drive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    std::vector<std::string> argv = {service, pipe};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto result = disk_testing::Run(argv, c.env);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_NE(result.err.find(c.named), std::string::npos) << result.err;
    EXPECT_FALSE(std::filesystem::exists(pipe));
  }
}

}  // namespace
