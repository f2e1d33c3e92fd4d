// The open drive and partition sector I/O over image files.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "disk/partition.h"
#include "disk/physical_drive.h"
#include "disk/query_drive_info.h"
#include "disk/tests/disk_test_support.h"
#include "tests/recording_progress.h"
#include "tests/service_process.h"

namespace {

using disk_testing::Pattern;
using disk_testing::ScopedEnv;

constexpr std::uint64_t kMiB = 1 << 20;

// Collects log lines instead of sending them.
using tavrix::testing::RecordingProgress;

// A 64 MiB card with an MBR whose first partition starts at sector 8192.
class DriveTest : public ::testing::Test {
 protected:
  CPhysicalDrive m_drive;
  void SetUp() override {
    m_card = m_dir + "/card.img";
    ASSERT_TRUE(disk_testing::MakeSparseFile(m_card, 64 * kMiB));
    std::vector<std::uint8_t> mbr(512);
    mbr[450] = 0x0C;
    le::Put32(mbr.data(), 454, 8192);
    le::Put32(mbr.data(), 458, 1000);
    ASSERT_TRUE(disk_testing::WriteAt(m_card, 0, mbr));
    m_drive.m_pProgress = &m_log;
  }
  void TearDown() override {
    m_drive.Close();
    m_drive.m_pProgress = &m_drive.m_IdleProgress;
    tavrix::testing::RemoveTree(m_dir);
  }

  std::string m_dir = tavrix::testing::MakeTempDir();
  std::string m_card;
  ScopedEnv m_table{"TAVRIX_DRIVES", ""};
  RecordingProgress m_log;
};

TEST_F(DriveTest, OpenReadsTheLayoutAndLogs) {
  const ScopedEnv table("TAVRIX_DRIVES", "3=" + m_card);
  ASSERT_TRUE(m_drive.Open(3));
  EXPECT_TRUE(m_drive.IsOpen());
  EXPECT_EQ(m_drive.m_nDrive, 3);
  EXPECT_EQ(m_drive.m_Info.Offset[1], 8192u * 512);
  EXPECT_EQ(m_drive.m_Info.Length[0], 64 * kMiB);
  ASSERT_EQ(m_log.lines.size(), 1u);
  EXPECT_EQ(m_log.lines[0], "PHY:open \\\\.\\PhysicalDrive3 0\n");

  // The same drive again: kept as it is, not reopened.
  const platform::Handle handle = m_drive.m_hDrive;
  ASSERT_TRUE(m_drive.Open(3));
  EXPECT_EQ(m_drive.m_hDrive, handle);
  EXPECT_EQ(m_log.lines.size(), 1u);

  // Close keeps the layout.
  m_drive.Close();
  EXPECT_FALSE(m_drive.IsOpen());
  EXPECT_EQ(m_drive.m_nDrive, -1);
  EXPECT_EQ(m_drive.m_Info.Offset[1], 8192u * 512);
}

TEST_F(DriveTest, OpeningAnotherDriveClosesTheFirst) {
  const std::string other = m_dir + "/other.img";
  ASSERT_TRUE(disk_testing::MakeSparseFile(other, 8 * kMiB));
  const ScopedEnv table("TAVRIX_DRIVES", "0=" + m_card + ",1=" + other);
  ASSERT_TRUE(m_drive.Open(0));
  ASSERT_TRUE(m_drive.Open(1));
  EXPECT_EQ(m_drive.m_nDrive, 1);
  EXPECT_EQ(m_drive.m_Info.Length[0], 8 * kMiB);
}

TEST_F(DriveTest, DrivesThatAreNotRemovableMediaStayClosed) {
  const ScopedEnv table("TAVRIX_DRIVES", "0=/dev/null,1=" + m_dir + "/gone.img,2=" + m_dir);
  for (const std::int32_t drive : {0, 1, 2, 3}) {
    SCOPED_TRACE(drive);
    EXPECT_FALSE(tavrix::testing::Told(m_drive.Open(drive), *m_drive.m_pProgress));
    EXPECT_FALSE(m_drive.IsOpen());
    EXPECT_EQ(m_drive.m_nDrive, -1);
  }
  // Each attempt's "open" line, then the line saying why it failed.
  ASSERT_EQ(m_log.lines.size(), 8u);
  for (std::size_t i = 1; i < m_log.lines.size(); i += 2) {
    EXPECT_EQ(m_log.lines[i].rfind("PHY:Drive " + std::to_string(i / 2) + " ", 0), 0u) << m_log.lines[i];
  }
}

TEST_F(DriveTest, SelectPartitionByLayoutEntryAndByRange) {
  const ScopedEnv table("TAVRIX_DRIVES", "0=" + m_card);
  CPartition p;
  EXPECT_FALSE(p.SelectPartition(m_drive, 1, kLayoutRange, 0));  // no drive open yet
  EXPECT_EQ(p.m_pDrive, &m_drive);
  ASSERT_TRUE(m_drive.Open(0));
  ASSERT_TRUE(p.SelectPartition(m_drive, 1, kLayoutRange, 0));
  EXPECT_EQ(p.m_nPartition, 1);
  EXPECT_EQ(p.m_nStartSector, 8192u);
  EXPECT_EQ(p.m_nOffset, 8192u * 512);
  EXPECT_EQ(p.m_nLength, 1000u * 512);

  ASSERT_TRUE(p.SelectPartition(m_drive, 4, 100, 50));
  EXPECT_EQ(p.m_nPartition, 4);
  EXPECT_EQ(p.m_nStartSector, 100u);
  EXPECT_EQ(p.m_nOffset, 100u * 512);
  EXPECT_EQ(p.m_nLength, 50u * 512);

  // Not an entry of the layout: nothing is bound.
  for (const std::int32_t bad : {-1, 8, 1000}) {
    EXPECT_FALSE(p.SelectPartition(m_drive, bad, kLayoutRange, 0));
    EXPECT_EQ(p.m_nLength, 0u);
  }
}

TEST_F(DriveTest, SectorsAreRelativeToThePartitionStart) {
  const ScopedEnv table("TAVRIX_DRIVES", "0=" + m_card);
  ASSERT_TRUE(m_drive.Open(0));
  const auto marker = Pattern(512, 3);
  ASSERT_TRUE(disk_testing::WriteAt(m_card, 8192 * 512, marker));
  CPartition p;
  ASSERT_TRUE(p.SelectPartition(m_drive, 1, kLayoutRange, 0));
  auto* buffer = static_cast<std::uint8_t*>(platform::AllocateIoBuffer(2 * 512));
  ASSERT_TRUE(p.ReadSectors(0, 1, buffer));
  EXPECT_TRUE(std::equal(marker.begin(), marker.end(), buffer));

  const auto data = Pattern(1024, 9);
  std::copy(data.begin(), data.end(), buffer);
  ASSERT_TRUE(p.WriteSectors(998, 2, buffer));
  EXPECT_EQ(disk_testing::ReadAt(m_card, (8192 + 998) * 512, 1024), data);
  platform::FreeIoBuffer(buffer);
}

TEST_F(DriveTest, UnalignedBuffersWork) {
  const ScopedEnv table("TAVRIX_DRIVES", "0=" + m_card);
  ASSERT_TRUE(m_drive.Open(0));
  CPartition p;
  ASSERT_TRUE(p.SelectPartition(m_drive, 0, 0, 16384));
  // 3 MiB through a buffer one byte off alignment: more than one bounce piece.
  std::vector<std::uint8_t> storage(3 * kMiB + 1);
  std::uint8_t* odd = storage.data() + 1;
  const auto data = Pattern(3 * kMiB, 5);
  std::copy(data.begin(), data.end(), odd);
  ASSERT_TRUE(p.WriteSectors(2048, 6144, odd));
  EXPECT_EQ(disk_testing::ReadAt(m_card, 2048 * 512, 3 * kMiB), data);
  std::fill(storage.begin(), storage.end(), 0);
  ASSERT_TRUE(p.ReadSectors(2048, 6144, odd));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), odd));
}

TEST_F(DriveTest, TransfersOutsideThePartitionOrTheMediumFail) {
  const ScopedEnv table("TAVRIX_DRIVES", "0=" + m_card);
  ASSERT_TRUE(m_drive.Open(0));
  auto* buffer = static_cast<std::uint8_t*>(platform::AllocateIoBuffer(4 * 512));
  CPartition p;
  ASSERT_TRUE(p.SelectPartition(m_drive, 1, kLayoutRange, 0));  // 1000 sectors
  EXPECT_TRUE(p.ReadSectors(999, 1, buffer));
  EXPECT_FALSE(p.ReadSectors(999, 2, buffer));
  EXPECT_FALSE(p.WriteSectors(1000, 1, buffer));
  EXPECT_FALSE(p.ReadSectors(-1, 1, buffer));
  EXPECT_FALSE(p.WriteSectors(-2, 4, buffer));

  // A range past the end of the medium: an image file must not grow.
  ASSERT_TRUE(p.SelectPartition(m_drive, 2, static_cast<std::uint32_t>(64 * kMiB / 512 - 1), 100));
  EXPECT_TRUE(p.WriteSectors(0, 1, buffer));
  EXPECT_FALSE(p.WriteSectors(1, 1, buffer));
  EXPECT_FALSE(p.ReadSectors(0, 2, buffer));
  EXPECT_EQ(disk_testing::FileSize(m_card), 64 * kMiB);
  platform::FreeIoBuffer(buffer);
}

TEST_F(DriveTest, AClosedDriveFailsEveryTransfer) {
  const ScopedEnv table("TAVRIX_DRIVES", "0=" + m_card);
  ASSERT_TRUE(m_drive.Open(0));
  CPartition p;
  ASSERT_TRUE(p.SelectPartition(m_drive, 1, kLayoutRange, 0));
  m_drive.Close();
  std::array<std::uint8_t, 512> sector{};
  EXPECT_FALSE(p.ReadSectors(0, 1, sector.data()));
  EXPECT_FALSE(p.WriteSectors(0, 1, sector.data()));
}

TEST(Partition, UnboundFailsEverything) {
  CPartition p;
  std::array<std::uint8_t, 512> sector{};
  EXPECT_FALSE(p.IsOpen());
  EXPECT_FALSE(p.ReadSectors(0, 1, sector.data()));
  EXPECT_FALSE(p.WriteSectors(0, 1, sector.data()));
  EXPECT_EQ(p.m_nPartition, -1);
  EXPECT_EQ(p.m_pProgress, &p.m_IdleProgress);
}

// The drive position is a signed 32-bit sector sum: a partition whose start
// plus sector reaches 2^31 cannot be addressed.
TEST(Partition, DrivePositionIsASigned32BitSectorSum) {
  const std::string dir = tavrix::testing::MakeTempDir();
  const std::string card = dir + "/big.img";
  constexpr std::uint64_t kTiB = 1ull << 40;
  if (!disk_testing::MakeSparseFile(card, kTiB + kMiB)) {
    tavrix::testing::RemoveTree(dir);
    GTEST_SKIP() << "no room for a sparse 1 TiB file here";
  }
  {
    const ScopedEnv table("TAVRIX_DRIVES", "0=" + card);
    CPhysicalDrive drive;
    ASSERT_TRUE(drive.Open(0));
    CPartition p;
    ASSERT_TRUE(p.SelectPartition(drive, 0, 0x7FFFFFF8u, 16));
    auto* buffer = static_cast<std::uint8_t*>(platform::AllocateIoBuffer(512));
    buffer[0] = 0x5A;
    EXPECT_TRUE(p.WriteSectors(7, 1, buffer));  // sector 2^31 - 1
    EXPECT_EQ(disk_testing::ReadAt(card, 0x7FFFFFFFull * 512, 1)[0], 0x5A);
    EXPECT_FALSE(p.WriteSectors(8, 1, buffer));  // the sum turns negative
    EXPECT_FALSE(p.ReadSectors(8, 1, buffer));
    platform::FreeIoBuffer(buffer);
    drive.Close();
  }
  tavrix::testing::RemoveTree(dir);
}

class HostFileTest : public ::testing::Test {
 protected:
  CPhysicalDrive m_drive;
  void TearDown() override { tavrix::testing::RemoveTree(m_dir); }
  platform::Handle NewImage(std::uint64_t size) {
    const platform::Handle h = platform::OpenHostFile(m_dir + "/ext4.img", platform::FileAccess::CreateAlways);
    EXPECT_TRUE(platform::SetFileLength(h, size));
    return h;
  }
  static bool IsOpenDescriptor(platform::Handle h) { return fcntl(static_cast<int>(h), F_GETFD) != -1; }
  std::string m_dir = tavrix::testing::MakeTempDir();
};

TEST_F(HostFileTest, WrittenChunkMapMarksEveryChunkAWriteTouches) {
  struct Case {
    std::int32_t sector;
    std::uint32_t count;
    std::vector<std::uint32_t> chunks;
  };
  const std::vector<Case> cases = {
      {2047, 1, {0}},
      {2047, 2, {0, 1}},
      {2048, 4096, {1, 2}},
      {0, 0, {}},
      {65535, 1, {31}},
      {65536, 1, {32}},
      {63 * 2048 + 100, 2048, {63, 64}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sector);
    CPartition p;
    ASSERT_TRUE(p.AttachHostFile(NewImage(100 * kMiB), 100 * kMiB, true));
    EXPECT_EQ(p.m_nWrittenMapWords, 100u / 32 + 1);
    std::vector<std::uint8_t> data((std::size_t{c.count} + 1) * 512, 0xAB);
    ASSERT_TRUE(p.WriteSectors(c.sector, c.count, data.data()));
    for (std::uint32_t chunk = 0; chunk < 100; ++chunk) {
      const bool expected = std::find(c.chunks.begin(), c.chunks.end(), chunk) != c.chunks.end();
      EXPECT_EQ(p.IsChunkWritten(chunk), expected) << chunk;
    }
    // Reading marks nothing.
    ASSERT_TRUE(p.ReadSectors(99 * 2048, 1, data.data()));
    EXPECT_FALSE(p.IsChunkWritten(99));
  }
}

TEST_F(HostFileTest, IoGoesToTheFileFromItsStartWithinItsLength) {
  CPartition p;
  ASSERT_TRUE(p.AttachHostFile(NewImage(4 * kMiB), 4 * kMiB, false));
  EXPECT_TRUE(p.IsOpen());
  EXPECT_EQ(p.m_pDrive, nullptr);
  EXPECT_FALSE(p.m_pWrittenMap);
  const auto data = Pattern(1024, 1);
  ASSERT_TRUE(p.WriteSectors(10, 2, data.data()));
  EXPECT_EQ(disk_testing::ReadAt(m_dir + "/ext4.img", 10 * 512, 1024), data);
  std::vector<std::uint8_t> back(1024);
  ASSERT_TRUE(p.ReadSectors(10, 2, back.data()));
  EXPECT_EQ(back, data);
  EXPECT_FALSE(p.WriteSectors(8191, 2, data.data()));
  EXPECT_FALSE(p.ReadSectors(-1, 1, back.data()));
  EXPECT_EQ(disk_testing::FileSize(m_dir + "/ext4.img"), 4 * kMiB);
}

TEST_F(HostFileTest, SelectPartitionAndTheDestructorCloseTheFileAndDropTheMap) {
  platform::Handle h = NewImage(kMiB);
  {
    CPartition p;
    ASSERT_TRUE(p.AttachHostFile(h, kMiB, true));
    // No drive is open: the binding changes all the same.
    static_cast<void>(p.SelectPartition(m_drive, 6, 0, 10));
    EXPECT_FALSE(IsOpenDescriptor(h));
    EXPECT_FALSE(platform::IsValid(p.m_hFile));
    EXPECT_FALSE(p.m_pWrittenMap);
    EXPECT_EQ(p.m_pDrive, &m_drive);
  }
  h = NewImage(kMiB);
  {
    CPartition p;
    ASSERT_TRUE(p.AttachHostFile(h, kMiB, true));
  }
  EXPECT_FALSE(IsOpenDescriptor(h));
}

}  // namespace
