// Host paths of a full format that are no files to fill or read: refused
// before the card is touched, and never written, waited on or deleted.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "cardprep/boot_image.h"
#include "cardprep/tests/card_fixture.h"
#include "protocol/error_codes.h"
#include "protocol/frame.h"
#include "protocol/le.h"
#include "service/tests/format/format_service_fixture.h"
#include "tests/card_oracles.h"
#include "tests/fifo_rescue.h"

namespace cardprep {
namespace {

using namespace fixtures;

std::uint32_t Failed(std::uint32_t code) { return kReplyFlag | kErrorFlag | CMD_FORMAT_CARD | code; }

// What a path names, without following a final link; 0 when nothing.
mode_t TypeAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

class FormatInputsTest : public FormatServiceTest {
 protected:
  void SetUp() override {
    FormatServiceTest::SetUp();
    StartService({1024});
    m_boot = File("boot.bin", [] {
      std::vector<std::uint8_t> bytes(1000, 0x42);
      le::Put32(bytes.data(), 0, kRawBootSignature);
      return bytes;
    }());
  }

  std::string Fifo(const std::string& name) {
    EXPECT_EQ(::mkfifo(Path(name).c_str(), 0600), 0);
    return Path(name);
  }
  std::string Folder(const std::string& name) {
    EXPECT_EQ(::mkdir(Path(name).c_str(), 0755), 0);
    return Path(name);
  }
  // A character device node with the numbers of /dev/null: what the
  // service must not truncate, fill or delete.
  std::string NullDeviceNode(const std::string& name) {
    EXPECT_EQ(::mknod(Path(name).c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << std::strerror(errno);
    return Path(name);
  }
  std::string Socket(const std::string& name) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, Path(name).c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    return Path(name);
  }
  std::string Link(const std::string& name, const std::string& target) {
    EXPECT_EQ(::symlink(target.c_str(), Path(name).c_str()), 0);
    return Path(name);
  }

  // Formats drive 0 with `paths`; the FIFO `fifo` (if any) is let go when
  // the service waits on it.
  FormatRun FormatNotWaiting(const FormatPaths& paths, const std::string& fifo) {
    EXPECT_TRUE(Open(0));
    tavrix::testing::FifoRescue rescue(fifo.empty() ? Path("no-fifo") : fifo);
    FormatRun run = Format(paths, 1);
    EXPECT_FALSE(rescue.Finish()) << "the service waited on the FIFO " << fifo;
    return run;
  }

  // Refused before the card was touched, with the frame's clean-up.
  void ExpectRefused(const FormatRun& run, ErrorCode code, const std::string& line) {
    ASSERT_TRUE(run.reply);
    EXPECT_EQ(run.reply->header.Command, Failed(code)) << run.All();
    EXPECT_TRUE(run.Logged(line)) << "expected " << line << "in\n" << run.All();
    EXPECT_FALSE(run.Logged("PHY:Create partitions and format partition 1 to FAT16 on drive 0\n")) << run.All();
    EXPECT_FALSE(ReadPartitionTable(Card(0)).read) << "the card was partitioned";
    // A format that never began says it is done no more than that it began.
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back(), line) << run.All();
  }

  std::string m_boot;
};

TEST_F(FormatInputsTest, TemporaryImagePathThatIsNoFileIsRefusedAndKept) {
  const std::string victim = File("victim", std::vector<std::uint8_t>(5000, 0x77));
  struct Case {
    const char* name;
    std::function<std::string()> make;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"device node", [&] { return NullDeviceNode("null-node"); }, "it is a character device, not a regular file"},
      {"folder", [&] { return Folder("folder"); }, "it is a folder, not a regular file"},
      {"FIFO", [&] { return Fifo("fifo"); }, "it is a FIFO, not a regular file"},
      {"socket", [&] { return Socket("socket"); }, "it is a socket, not a regular file"},
      {"link to a file", [&] { return Link("link", victim); }, "it is a symbolic link, not a regular file"},
      {"link to nothing", [&] { return Link("dangling", Path("made-through-link")); },
       "it is a symbolic link, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "device node" && ::geteuid() != 0) continue;
    FormatPaths paths;
    paths.ext4 = c.make();
    paths.boot = m_boot;
    const mode_t before = TypeAt(paths.ext4);
    ASSERT_NE(before, 0u);
    const FormatRun run = FormatNotWaiting(paths, TypeAt(paths.ext4) == S_IFIFO ? paths.ext4 : "");
    ExpectRefused(run, ERR_EXT4_CREATE, "PHY:Ext4 image " + paths.ext4 + " refused: " + c.reason + "\n");
    EXPECT_EQ(TypeAt(paths.ext4), before) << "the path was deleted or replaced";
  }
  EXPECT_EQ(std::filesystem::file_size(victim), 5000u);
  EXPECT_EQ(ReadFileRange(victim, 0, 5000), std::vector<std::uint8_t>(5000, 0x77));
  EXPECT_EQ(TypeAt(Path("made-through-link")), 0u);
}

// An image that is no regular file, or an empty one, is refused the same
// way, with the reason; the code is the one a missing image gets (an empty
// boot image: the code its short container got).
TEST_F(FormatInputsTest, ImagesThatAreNoFilesOrEmptyAreRefused) {
  const std::string fifo = Fifo("fifo.img");
  const std::string empty = File("empty.img", {});
  struct Case {
    const char* name;
    std::function<void(FormatPaths&)> change;
    std::string fifo;
    ErrorCode code;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"root image /dev/null", [](FormatPaths& p) { p.root = "/dev/null"; }, "", ERR_IMAGE_MISSING,
       "PHY:RootFS image /dev/null refused: it is a character device, not a regular file\n"},
      {"empty root image", [&](FormatPaths& p) { p.root = empty; }, "", ERR_IMAGE_MISSING,
       "PHY:RootFS image " + empty + " refused: it is empty\n"},
      {"root image FIFO", [&](FormatPaths& p) { p.root = fifo; }, fifo, ERR_IMAGE_MISSING,
       "PHY:RootFS image " + fifo + " refused: it is a FIFO, not a regular file\n"},
      {"extra image folder", [&](FormatPaths& p) { p.extra = Path("."); }, "", ERR_IMAGE_MISSING,
       "PHY:ExtraPartitionFS image " + Path(".") + " refused: it is a folder, not a regular file\n"},
      {"empty extra image", [&](FormatPaths& p) { p.extra = empty; }, "", ERR_IMAGE_MISSING,
       "PHY:ExtraPartitionFS image " + empty + " refused: it is empty\n"},
      {"boot image /dev/zero", [](FormatPaths& p) { p.boot = "/dev/zero"; }, "", ERR_IMAGE_MISSING,
       "PHY:Boot image /dev/zero refused: it is a character device, not a regular file\n"},
      {"boot image FIFO", [&](FormatPaths& p) { p.boot = fifo; }, fifo, ERR_IMAGE_MISSING,
       "PHY:Boot image " + fifo + " refused: it is a FIFO, not a regular file\n"},
      {"empty boot image", [&](FormatPaths& p) { p.boot = empty; }, "", ERR_IMAGE_READ,
       "PHY:Boot image " + empty + " refused: it is empty\n"},
      {"copy list FIFO", [&](FormatPaths& p) { p.copyList = fifo; }, fifo, ERR_EXT4_CREATE,
       "PHY:Copy list " + fifo + " refused: it is a FIFO, not a regular file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FormatPaths paths;
    paths.ext4 = File("ext4.img", {7});
    paths.boot = m_boot;
    c.change(paths);
    const FormatRun run = FormatNotWaiting(paths, c.fifo);
    ExpectRefused(run, c.code, c.line);
    // A regular file at the temporary path is still the format's to replace.
    EXPECT_FALSE(std::filesystem::exists(paths.ext4));
  }
  EXPECT_EQ(TypeAt(fifo), static_cast<mode_t>(S_IFIFO));
}

}  // namespace
}  // namespace cardprep
