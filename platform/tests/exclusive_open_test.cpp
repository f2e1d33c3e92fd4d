// A drive is held by one service or tool at a time, and a drive from which a
// file system is mounted is not opened for writing: over image files and
// over real loop devices (the path a card reader takes).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "disk/physical_drive.h"
#include "disk/tests/disk_test_support.h"
#include "platform/platform.h"
#include "platform/posix/drive_mounts.h"
#include "platform/posix/drive_table.h"
#include "tests/loop_device.h"
#include "tests/recording_progress.h"
#include "tests/service_process.h"

namespace {

namespace posix = platform::posix;
using disk_testing::ScopedEnv;
using tavrix::testing::LoopDevice;
using tavrix::testing::ReadOnlyMount;
using tavrix::testing::RecordingProgress;

constexpr std::uint64_t kMiB = 1 << 20;

bool Shell(const std::string& command) { return std::system((command + " > /dev/null 2>&1").c_str()) == 0; }

class ExclusiveOpenTest : public ::testing::Test {
 protected:
  CPhysicalDrive m_drive;
  void SetUp() override {
    ASSERT_TRUE(disk_testing::MakeSparseFile(m_card, 16 * kMiB));
    // A file system to mount: the kernel's view of a card in use.
    ASSERT_TRUE(Shell("mke2fs -q -F -t ext4 " + m_card));
    // A blank in the name: mount points come escaped out of mountinfo.
    std::filesystem::create_directory(m_mountPoint);
    m_drive.m_pProgress = &m_log;
  }
  void TearDown() override {
    m_drive.Close();
    m_drive.m_pProgress = &m_drive.m_IdleProgress;
  }
  ~ExclusiveOpenTest() override { tavrix::testing::RemoveTree(m_dir); }

  // A second holder of the drive, as another service would be.
  static void ExpectInUse(const std::string& path) {
    errno = 0;
    const int second = posix::OpenRemovableForIo(path);
    EXPECT_LT(second, 0);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_TRUE(platform::IsDriveInUseError(static_cast<std::uint32_t>(errno)));
    if (second >= 0) platform::Close(second);
  }

  std::string m_dir = tavrix::testing::MakeTempDir();
  std::string m_card = m_dir + "/card.img";
  std::string m_mountPoint = m_dir + "/mount point";
  RecordingProgress m_log;
};

TEST_F(ExclusiveOpenTest, AnImageFileIsHeldByOneOpenAtATime) {
  const int first = posix::OpenRemovableForIo(m_card);
  ASSERT_GE(first, 0);
  ExpectInUse(m_card);
  // Reading the layout (ListDrives) still works meanwhile.
  const ScopedEnv table("TAVRIX_DRIVES", "2=" + m_card);
  const platform::Handle query = platform::OpenDriveForQuery(2);
  EXPECT_TRUE(platform::IsValid(query));
  platform::Close(query);
  platform::Close(first);
  const int again = posix::OpenRemovableForIo(m_card);
  EXPECT_GE(again, 0);
  if (again >= 0) platform::Close(again);
}

TEST_F(ExclusiveOpenTest, TheOpenDriveKeepsOthersOutAndSaysSo) {
  const ScopedEnv table("TAVRIX_DRIVES", "2=" + m_card);
  const int other = posix::OpenRemovableForIo(m_card);
  ASSERT_GE(other, 0);
  EXPECT_FALSE(tavrix::testing::Told(m_drive.Open(2), *m_drive.m_pProgress));
  EXPECT_TRUE(m_log.Logged("PHY:drive 2 is in use: another service or tool has it open\n")) << m_log.AllLines();
  platform::Close(other);
  ASSERT_TRUE(m_drive.Open(2)) << m_log.AllLines();
  ExpectInUse(m_card);
}

TEST_F(ExclusiveOpenTest, AnImageMountedThroughALoopDeviceIsNotOpened) {
  const ScopedEnv table("TAVRIX_DRIVES", "2=" + m_card);
  {
    const ReadOnlyMount mount(m_card, m_mountPoint);
    if (!mount.Mounted()) GTEST_SKIP() << "the kernel does not mount the image here: " << mount.Why();
    EXPECT_FALSE(tavrix::testing::Told(m_drive.Open(2), *m_drive.m_pProgress));
    EXPECT_TRUE(
        m_log.Logged("PHY:drive 2 is mounted on " + m_mountPoint + ": it is not formatted or written while mounted\n"))
        << m_log.AllLines();
    EXPECT_FALSE(m_drive.IsOpen());
  }
  // Unmounted: the same drive opens.
  EXPECT_TRUE(m_drive.Open(2)) << m_log.AllLines();
}

class LoopDeviceTest : public ExclusiveOpenTest {
 protected:
  void SetUp() override {
    ExclusiveOpenTest::SetUp();
    if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
    m_loop = std::make_unique<LoopDevice>(m_card);
    if (m_loop->Path().empty()) GTEST_SKIP() << "the kernel offers no loop device here: " << m_loop->Why();
  }
  void TearDown() override {
    ExclusiveOpenTest::TearDown();
    m_loop.reset();
  }
  std::unique_ptr<LoopDevice> m_loop;
};

TEST_F(LoopDeviceTest, ALoopDeviceNamedInTheTableOpensUnbufferedAndExclusively) {
  const int fd = posix::OpenRemovableForIo(m_loop->Path());
  ASSERT_GE(fd, 0) << m_loop->Path() << ": " << std::strerror(errno);
  const int flags = fcntl(fd, F_GETFL);
  EXPECT_NE(flags & O_DSYNC, 0);
  ExpectInUse(m_loop->Path());
  platform::Close(fd);

  const ScopedEnv table("TAVRIX_DRIVES", "4=" + m_loop->Path());
  ASSERT_TRUE(m_drive.Open(4)) << m_log.AllLines();
  EXPECT_EQ(m_drive.m_Info.Length[0], 16 * kMiB);
  ExpectInUse(m_loop->Path());
}

TEST_F(LoopDeviceTest, AMountedLoopDeviceOrItsFileIsNotOpened) {
  const ScopedEnv table("TAVRIX_DRIVES", "4=" + m_loop->Path());
  // The loop device itself mounted (the kernel holds it), and its backing
  // file mounted through a loop device of the mount's own.
  for (const std::string& source : {m_loop->Path(), m_card}) {
    SCOPED_TRACE(source);
    m_log.lines.clear();
    const ReadOnlyMount mount(source, m_mountPoint);
    if (!mount.Mounted()) GTEST_SKIP() << "the kernel does not mount " << source << " here: " << mount.Why();
    EXPECT_FALSE(tavrix::testing::Told(m_drive.Open(4), *m_drive.m_pProgress));
    EXPECT_TRUE(
        m_log.Logged("PHY:drive 4 is mounted on " + m_mountPoint + ": it is not formatted or written while mounted\n"))
        << m_log.AllLines();
  }
  EXPECT_TRUE(m_drive.Open(4)) << m_log.AllLines();
}

}  // namespace
