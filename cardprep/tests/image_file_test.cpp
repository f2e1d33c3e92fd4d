#include <gtest/gtest.h>

#include "cardprep/image_file.h"
#include "cardprep/tests/card_fixture.h"
#include "tests/recording_progress.h"
#include "tests/service_process.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

namespace cardprep {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

class ImageFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = tavrix::testing::MakeTempDir();
    m_partition.m_pProgress = &m_progress;
  }
  void TearDown() override { tavrix::testing::RemoveTree(m_dir); }
  std::uint64_t FileSize(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return static_cast<std::uint64_t>(st.st_size);
  }
  bool AllZero(const std::string& path, std::uint64_t offset, std::size_t size) {
    const auto bytes = fixtures::ReadFileRange(path, offset, size);
    return std::all_of(bytes.begin(), bytes.end(), [](auto b) { return b == 0; });
  }
  // A failure's line goes to the sink, as the format does with it.
  bool Settle(Status status) {
    if (!status) {
      EXPECT_EQ(status.failure().code, ERR_EXT4_CREATE);
    }
    return tavrix::testing::Told(std::move(status), m_progress);
  }
  std::string m_dir;
  CPartition m_partition;
  tavrix::testing::RecordingProgress m_progress;
  std::optional<platform::FileIdentity> m_opened;
};

TEST_F(ImageFileTest, NewFileReadsAsZerosAndIsTheView) {
  const std::string path = m_dir + "/ext4.img";
  const std::uint64_t length = 70 * kMiB + 512;
  ASSERT_TRUE(Settle(CreateImageFile(m_partition, path, length, &m_opened)));
  ASSERT_TRUE(m_opened.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(m_opened->file, static_cast<std::uint64_t>(st.st_ino));
  EXPECT_EQ(FileSize(path), length);
  EXPECT_TRUE(AllZero(path, 0, length));
  EXPECT_EQ(m_partition.m_pDrive, nullptr);
  EXPECT_TRUE(m_partition.IsOpen());
  EXPECT_EQ(m_partition.m_nLength, length);
  EXPECT_EQ(m_partition.m_nOffset, 0u);
  // length / 32 MiB + 1 words, all clear.
  EXPECT_EQ(m_partition.m_nWrittenMapWords, 3u);
  for (std::uint32_t c = 0; c < 71; ++c) EXPECT_FALSE(m_partition.IsChunkWritten(c)) << c;
  EXPECT_EQ(m_progress.positions.back(), 8000);
  EXPECT_TRUE(m_progress.lines.empty());

  // Sector I/O goes to the file, and writes mark their chunks.
  std::vector<std::uint8_t> sector(1024, 0x5A);
  ASSERT_TRUE(m_partition.WriteSectors(2047, 2, sector.data()));
  EXPECT_TRUE(m_partition.IsChunkWritten(0));
  EXPECT_TRUE(m_partition.IsChunkWritten(1));
  EXPECT_FALSE(m_partition.IsChunkWritten(2));
  EXPECT_EQ(fixtures::ReadFileRange(path, 2047 * 512, 1024), sector);
}

TEST_F(ImageFileTest, ExistingFileIsZeroedFromItsStart) {
  struct Case {
    const char* name;
    std::uint64_t existing;
    std::uint64_t length;
  };
  const Case cases[] = {{"longer than the image: the rest stays", 3 * kMiB + 100, 2 * kMiB},
                        {"shorter than the image: it grows", kMiB + 7, 3 * kMiB}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = m_dir + "/old.img";
    fixtures::WriteFile(path, std::vector<std::uint8_t>(c.existing, 0xC3));
    m_progress.positions.clear();
    ASSERT_TRUE(Settle(CreateImageFile(m_partition, path, c.length, &m_opened)));
    EXPECT_EQ(FileSize(path), std::max(c.existing, c.length));
    EXPECT_TRUE(AllZero(path, 0, c.length));
    if (c.existing > c.length) {
      const auto rest = fixtures::ReadFileRange(path, c.length, c.existing - c.length);
      EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [](auto b) { return b == 0xC3; }));
    }
    EXPECT_EQ(m_progress.positions.back(), 8000);
  }
}

TEST_F(ImageFileTest, FileThatCannotBeOpened) {
  EXPECT_FALSE(Settle(CreateImageFile(m_partition, m_dir + "/no/such/folder/ext4.img", kMiB, &m_opened)));
  EXPECT_FALSE(m_partition.IsOpen());
  EXPECT_FALSE(m_opened.has_value());
  EXPECT_TRUE(m_progress.lines.empty());
}

// Filled and deleted afterwards: a device, or a link to a file, is left as
// it is.
TEST_F(ImageFileTest, DeviceOrLinkIsRefusedUntouched) {
  const std::string file = m_dir + "/file";
  fixtures::WriteFile(file, std::vector<std::uint8_t>(100, 0x3C));
  const std::string link = m_dir + "/link";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    const char* reason;
  };
  const Case cases[] = {{"/dev/full", "it is a character device, not a regular file"},
                        {link, "it is a symbolic link, not a regular file"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    m_progress.lines.clear();
    EXPECT_FALSE(Settle(CreateImageFile(m_partition, c.path, kMiB, &m_opened)));
    EXPECT_FALSE(m_partition.IsOpen());
    EXPECT_FALSE(m_opened.has_value());
    EXPECT_EQ(m_progress.lines, std::vector<std::string>{"PHY:Ext4 image " + c.path + " refused: " + c.reason + "\n"});
  }
  EXPECT_EQ(FileSize(file), 100u);
  EXPECT_EQ(fixtures::ReadFileRange(file, 0, 100), std::vector<std::uint8_t>(100, 0x3C));
}

TEST_F(ImageFileTest, FileThatCannotBeFilled) {
  // A file past the size limit of the process: the zeroing fails there.
  const std::string path = m_dir + "/ext4.img";
  fixtures::MakeSparseFile(path, 3 * kMiB);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  limited.rlim_cur = kMiB;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const bool created = Settle(CreateImageFile(m_partition, path, 2 * kMiB, &m_opened));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(created);
  EXPECT_FALSE(m_partition.IsOpen());
  // Taken, so the format deletes it.
  EXPECT_TRUE(m_opened.has_value());
  EXPECT_EQ(m_progress.lines, std::vector<std::string>{"PAR:write error\n"});
}

}  // namespace
}  // namespace cardprep
