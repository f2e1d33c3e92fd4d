// tavrix-ext4 and the service on one card: the tool is refused while the
// service holds the card (under either of its names) or the kernel has its
// data partition mounted, and refused means the card keeps every byte.  Once
// the tool wrote into a copy the service was making: every put "succeeded",
// none of them stayed, and copied files came out damaged.
#include <atomic>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <thread>

#include "service/tests/ext4_commands/command_fixture.h"
#include "tests/loop_device.h"

namespace ext4cmd_test {
namespace {

using tavrix::testing::LoopDevice;
using tavrix::testing::ReadOnlyMount;

constexpr int kCopiedFiles = 2000;

CommandResult Tool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{tavrix::testing::BinaryDir() + "tavrix-ext4"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

// The card image under the names the tool takes: whole (it finds partition
// 6), IMAGE:6 and IMAGE@OFFSET.
std::vector<std::string> ToolNames(const std::string& path, const Card& card) {
  return {path, path + ":6", path + "@" + std::to_string(card.ext4Offset)};
}

// The service over a card, as the image file or as a loop device over it,
// with the drive open (held) for the whole test.
class ToolHoldTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    m_dir = tavrix::testing::MakeTempDir();
    ASSERT_FALSE(m_dir.empty());
    std::string error;
    ASSERT_TRUE(MakeCard(Path("card.img"), 128, true, &m_card, &error)) << error;
    std::string drive = m_card.path;
    if (GetParam()) {
      m_loop = std::make_unique<LoopDevice>(m_card.path);
      if (m_loop->Path().empty()) GTEST_SKIP() << "the kernel offers no loop device here: " << m_loop->Why();
      drive = m_loop->Path();
    }
    m_service = std::make_unique<tavrix::testing::ServiceProcess>("0=" + drive);
    ASSERT_TRUE(ConnectToService(m_client, *m_service));
    const auto opened = m_client.Call(CMD_OPEN_DRIVE | 0);
    ASSERT_TRUE(opened.has_value());
    ASSERT_FALSE(opened->Failed());
  }
  void TearDown() override {
    m_client.Disconnect();
    m_service.reset();
    m_loop.reset();
    tavrix::testing::RemoveTree(m_dir);
  }

  std::string Path(const std::string& name) const { return m_dir + "/" + name; }
  // Every name of the card the tool may be given: the image file's, and
  // the loop device's when there is one.
  std::vector<std::string> CardNames() const {
    std::vector<std::string> names = ToolNames(m_card.path, m_card);
    if (m_loop) {
      const std::vector<std::string> loop = ToolNames(m_loop->Path(), m_card);
      names.insert(names.end(), loop.begin(), loop.end());
    }
    return names;
  }

  static void ExpectRefusedInUse(const CommandResult& r, const std::string& what) {
    EXPECT_NE(r.exitCode, 0) << what << "\n" << r.output;
    EXPECT_NE(r.output.find("is in use by another program (pid "), std::string::npos) << what << "\n" << r.output;
    EXPECT_NE(r.output.find("(tavrix-service))"), std::string::npos) << what << "\n" << r.output;
  }

  std::string m_dir;
  Card m_card;
  std::unique_ptr<LoopDevice> m_loop;
  std::unique_ptr<tavrix::testing::ServiceProcess> m_service;
  tavrix::Client m_client;
};

INSTANTIATE_TEST_SUITE_P(Card, ToolHoldTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "LoopDevice" : "ImageFile";
});

// Every command, under every name of the card, while the service merely has
// the drive open: refused, naming the service, not a byte changed.
TEST_P(ToolHoldTest, EveryCommandIsRefusedWhileTheServiceHoldsTheCard) {
  ASSERT_TRUE(WriteHostFile(Path("f"), "from the tool"));
  const std::string before = ReadHostFile(m_card.path);
  const std::vector<std::vector<std::string>> commands = {
      {"put", Path("f"), "/x"},
      {"mkdir", "/d"},
      {"rm", "/lost+found"},
      {"ls", "/"},
      {"cat", "/x"},
      {"stat", "/"},
      {"get", "/lost+found", Path("out")},
      {"mkfs"},
      {"mkfs", "--features", "ext4"},
  };
  for (const std::string& name : CardNames()) {
    for (const std::vector<std::string>& command : commands) {
      std::vector<std::string> args{name};
      args.insert(args.end(), command.begin(), command.end());
      ExpectRefusedInUse(Tool(args), name + " " + command[0]);
    }
  }
  EXPECT_TRUE(ReadHostFile(m_card.path) == before);
}

// The run that lost data: the service copies 2000 files while the tool puts
// a file again and again, under both names of the card.
TEST_P(ToolHoldTest, ACopyInProgressKeepsEveryFileAndTheToolIsRefused) {
  ASSERT_EQ(mkdir(Path("src").c_str(), 0755), 0);
  std::vector<std::pair<std::string, std::string>> records{{"", "/copied"}};
  for (int i = 0; i < kCopiedFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    const std::string source = Path("src/" + name);
    ASSERT_TRUE(WriteHostFile(source, PatternBytes(1 + static_cast<std::size_t>(i * 37 % 6000), i + 1)));
    records.emplace_back(source, "/copied/" + name);
  }
  const std::string list = Path("list");
  ASSERT_TRUE(WriteHostFile(list, CopyList(records)));
  ASSERT_TRUE(WriteHostFile(Path("put"), PatternBytes(3000, 99999)));

  std::atomic<bool> copying{true};
  std::optional<tavrix::Reply> copy;
  std::thread copier([&] {
    std::vector<std::uint8_t> payload;
    tavrix::AppendString(payload, list);
    copy = m_client.Call(CMD_COPY_TO_DISK, payload);
    copying = false;
  });
  const std::vector<std::string> names = CardNames();
  int duringCopy = 0, attempts = 0;
  // Through the whole copy, and a few more once it is done (the service
  // still has the drive open).
  for (int after = 0; after < 5; ++attempts) {
    const bool wasCopying = copying;
    const std::string& name = names[static_cast<std::size_t>(attempts) % names.size()];
    const CommandResult r = Tool({name, "put", Path("put"), "/put" + std::to_string(attempts)});
    ExpectRefusedInUse(r, name + " put, attempt " + std::to_string(attempts));
    if (wasCopying && copying) ++duringCopy;
    if (!copying) ++after;
  }
  copier.join();
  ASSERT_TRUE(copy.has_value());
  EXPECT_FALSE(copy->Failed());
  EXPECT_GT(duringCopy, 0) << "no put was tried while the copy ran";
  m_client.Disconnect();
  m_service.reset();

  std::string report;
  EXPECT_TRUE(FileSystemClean(m_card, &report)) << report;
  const CommandResult root = Debugfs(m_card, "ls -l /");
  EXPECT_EQ(root.output.find("put"), std::string::npos) << root.output;
  // Every copied file, read back past the service.
  ASSERT_TRUE(std::filesystem::create_directory(Path("back")));
  const CommandResult dumped = Debugfs(m_card, "rdump /copied " + Path("back"));
  ASSERT_EQ(dumped.exitCode, 0) << dumped.output;
  int differing = 0;
  for (int i = 0; i < kCopiedFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    bool read = false;
    if (ReadHostFile(Path("back/copied/" + name), &read) != ReadHostFile(Path("src/" + name)) || !read) ++differing;
  }
  EXPECT_EQ(differing, 0) << "of " << kCopiedFiles << " copied files";
}

// The kernel has partition 6 mounted (through a loop device of its own at
// the partition's offset): the tool does not touch the card under any name.
TEST(ToolMountedCard, TheToolRefusesACardWhosePartitionIsMounted) {
  const std::string dir = tavrix::testing::MakeTempDir();
  Card card;
  std::string error;
  ASSERT_TRUE(MakeCard(dir + "/card.img", 64, true, &card, &error)) << error;
  ASSERT_TRUE(WriteHostFile(dir + "/f", "from the tool"));
  const std::string mountPoint = dir + "/mnt";
  std::filesystem::create_directory(mountPoint);
  {
    const ReadOnlyMount mount(card.path, mountPoint, card.ext4Offset, card.ext4Length);
    if (!mount.Mounted()) {
      tavrix::testing::RemoveTree(dir);
      GTEST_SKIP() << "the kernel does not mount the partition here: " << mount.Why();
    }
    const std::string before = ReadHostFile(card.path);
    for (const std::string& name : ToolNames(card.path, card)) {
      for (const std::vector<std::string>& command :
           std::vector<std::vector<std::string>>{{"put", dir + "/f", "/x"}, {"ls", "/"}, {"mkfs"}}) {
        std::vector<std::string> args{name};
        args.insert(args.end(), command.begin(), command.end());
        const CommandResult r = Tool(args);
        EXPECT_NE(r.exitCode, 0) << name << " " << command[0] << "\n" << r.output;
        EXPECT_NE(r.output.find(card.path + " is mounted on " + mountPoint), std::string::npos)
            << name << " " << command[0] << "\n"
            << r.output;
      }
    }
    EXPECT_TRUE(ReadHostFile(card.path) == before);
  }
  tavrix::testing::RemoveTree(dir);
}

}  // namespace
}  // namespace ext4cmd_test
