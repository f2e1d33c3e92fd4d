// CCardMkfs::Create when something fails: every failure row gives its code,
// the device and the cache are released, nothing leaks; and the order in
// which the superblock copies reach the device.
#include <string>

#include "ext4part/tests/test_support.h"
#include "ext4part/work_buffer.h"
#include "protocol/le.h"
#include "tests/faulty_block_device.h"

namespace {

using namespace ext4test;

// Sector writes and reads of one partition, seen on their way to it: the
// n-th write (0-based) and all after fail from failWriteFrom on, reads from
// failReadFrom on.
struct DeviceLog : tavrix::testing::FaultyBlockDevice {
  std::vector<std::uint16_t> primaryStates;  // s_state of each primary superblock write
};

class MkfsDevice : public ::testing::Test {
 protected:
  void TearDown() override { ext4part::FailWorkBufferAllocation(0); }
  // A partition over a fresh sparse image whose I/O goes through the log.
  std::unique_ptr<CExt3Partition> Partition(std::uint64_t size) {
    image = dir.File("fs" + std::to_string(++count) + ".img");
    MakeSparseFile(image, size);
    auto part = OpenPartition(image);
    log.onWrite = [this](std::uint64_t blk, std::uint32_t cnt, const std::uint8_t* buf) {
      // The primary superblock is sectors 2 and 3.
      if (blk <= 2 && blk + cnt > 2) log.primaryStates.push_back(le::Get16(buf + (2 - blk) * 512, 0x3A));
    };
    log.Install(part->m_BlockDevIface);
    return part;
  }
  // The device is back where it was, and no cache is left bound to it.
  static void ExpectReleased(const CExt3Partition& part) {
    EXPECT_EQ(part.m_BlockDevIface.ph_refctr, 0u);
    EXPECT_EQ(part.m_BlockDev.bc, nullptr);
  }
  TempDir dir;
  DeviceLog log;
  std::string image;
  int count = 0;
};

// A failed creation answers as the format does: ERR_EXT4_CREATE with the line
// that gives the number of what failed.
::testing::AssertionResult CreateFailsWith(CCardMkfs mkfs, CExt3Partition& part, std::int32_t number) {
  const Status made = mkfs.Create(part);
  if (made) return ::testing::AssertionFailure() << "the creation succeeded";
  const std::string line = FormatLine("EXT3:Format error 12 - %d\n", static_cast<int>(number));
  if (made.failure().code != ERR_EXT4_CREATE || made.failure().reason != line || made.failure().cause != number) {
    return ::testing::AssertionFailure() << "code " << made.failure().code << ", line " << made.failure().reason
                                         << ", number " << made.failure().cause;
  }
  return ::testing::AssertionSuccess();
}

class ZeroLength : public MkfsDevice, public ::testing::WithParamInterface<std::uint64_t> {};

// No length (or less than one block): -1, nothing read or written.
TEST_P(ZeroLength, MinusOneAndNothingTouched) {
  auto part = Partition(GetParam());
  RecordingProgress progress;
  part->m_pProgress = &progress;
  EXPECT_TRUE(CreateFailsWith(CCardMkfs{}, *part, kMkfsZeroLength));
  ExpectReleased(*part);
  EXPECT_EQ(log.writes, 0u);
  EXPECT_EQ(log.reads, 0u);
  EXPECT_TRUE(progress.positions.empty());
  EXPECT_EQ(ReadFile(image), std::vector<std::uint8_t>(GetParam(), 0));
}

INSTANTIATE_TEST_SUITE_P(Lengths, ZeroLength, ::testing::Values(0u, 100u, 4095u));

TEST_F(MkfsDevice, AnExplicitLengthWinsOverThePartition) {
  auto part = Partition(64 * kMiB);
  CCardMkfs mkfs;
  mkfs.m_Info.Length = 16 * kMiB;
  ASSERT_TRUE(mkfs.Create(*part).ok());
  EXPECT_EQ(mkfs.m_Aux.TotalBlocks, 4096u);
  EXPECT_TRUE(E2fsckClean(image));
}

class BufferFailure : public MkfsDevice, public ::testing::WithParamInterface<unsigned> {};

TEST_P(BufferFailure, TwelveAndEverythingReleased) {
  auto part = Partition(16 * kMiB);
  ext4part::FailWorkBufferAllocation(GetParam());
  EXPECT_TRUE(CreateFailsWith(CCardMkfs{}, *part, EXT4_ERR_NOMEM));
  ExpectReleased(*part);
  EXPECT_EQ(log.writes, 0u);
}

INSTANTIATE_TEST_SUITE_P(WhichBuffer, BufferFailure, ::testing::Values(1u, 2u));

struct BadParameters {
  const char* name;
  std::uint64_t length;
  std::uint32_t blockSize;
  std::uint32_t inodeSize;
  std::uint32_t blocksPerGroup;
  std::uint16_t descSize;
  std::uint32_t inodeCount = 0;
};

class InvalidParameters : public MkfsDevice, public ::testing::WithParamInterface<BadParameters> {};

// Values that cannot make a file system are refused before anything is
// written, instead of dividing by zero or overrunning a buffer.
TEST_P(InvalidParameters, TwentyTwoAndNothingWritten) {
  const BadParameters& p = GetParam();
  auto part = Partition(p.length);
  CCardMkfs mkfs;
  mkfs.m_Info.BlockSize = p.blockSize;
  mkfs.m_Info.InodeSize = p.inodeSize;
  mkfs.m_Info.BlocksPerGroup = p.blocksPerGroup;
  mkfs.m_Info.DescSize = p.descSize;
  mkfs.m_Info.InodeCount = p.inodeCount;
  EXPECT_TRUE(CreateFailsWith(mkfs, *part, EXT4_ERR_INVAL));
  ExpectReleased(*part);
  EXPECT_EQ(log.writes, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidParameters,
    ::testing::Values(BadParameters{"InodeSizeNotAPowerOfTwo", 16 * kMiB, 4096, 100, 0, 0},
                      BadParameters{"InodeLargerThanBlock", 16 * kMiB, 4096, 8192, 0, 0},
                      BadParameters{"BlockSizeNotAPowerOfTwo", 16 * kMiB, 3000, 0, 0, 0},
                      BadParameters{"BlockSizeTooLarge", 16 * kMiB, 131072, 0, 0, 0},
                      BadParameters{"TooManyBlocksPerGroup", 16 * kMiB, 4096, 0, 32776, 0},
                      BadParameters{"DescriptorTooSmall", 16 * kMiB, 4096, 0, 0, 16},
                      // Without the 64bit feature readers take 32-byte descriptors.
                      BadParameters{"DescriptorOf64BytesWithout64bit", 16 * kMiB, 4096, 0, 0, 64},
                      BadParameters{"GroupCountsPast16Bits", 64 * kMiB, 16384, 0, 65536, 0},
                      BadParameters{"TooShortForOneGroup", 16 * 1024, 4096, 0, 0, 0},
                      BadParameters{"GroupTooSmallForItsInodeTable", 16 * kMiB, 1024, 1024, 64, 0, 65536},
                      BadParameters{"MoreInodesPerGroupThanBitmapBits", 16 * kMiB, 4096, 0, 0, 0, 40000}),
    [](const auto& info) -> std::string { return info.param.name; });

// The primary superblock reaches the device after every backup copy; the
// kit's open marks it in use (0: not clean, no error) and the close clean (1)
// again.
TEST_F(MkfsDevice, BackupsBeforePrimaryAndTheInUseMarker) {
  auto part = Partition(4ull * 32768 * 4096);
  ASSERT_TRUE(CCardMkfs{}.Create(*part).ok());
  const auto firstWrite = [&](std::uint64_t sector) {
    return std::find(log.writtenSectors.begin(), log.writtenSectors.end(), sector) - log.writtenSectors.begin();
  };
  const auto primary = firstWrite(2);
  const auto backup1 = firstWrite(32768ull * 8);
  const auto backup3 = firstWrite(3 * 32768ull * 8);
  ASSERT_LT(backup1, static_cast<std::ptrdiff_t>(log.writtenSectors.size()));
  ASSERT_LT(backup3, static_cast<std::ptrdiff_t>(log.writtenSectors.size()));
  EXPECT_LT(backup1, primary);
  EXPECT_LT(backup3, primary);
  ASSERT_GE(log.primaryStates.size(), 3u);
  EXPECT_EQ(log.primaryStates.front(), 1);
  EXPECT_EQ(log.primaryStates[1], 0);
  EXPECT_EQ(log.primaryStates.back(), 1);
  ExpectReleased(*part);
}

// A device that dies at any write or any read: the creation reports EIO,
// releases the device and the cache, and leaks nothing.
TEST_F(MkfsDevice, DeviceDyingAtEveryPoint) {
  std::uint64_t writes = 0;
  std::uint64_t reads = 0;
  {
    auto part = Partition(8 * kMiB);
    ASSERT_TRUE(CCardMkfs{}.Create(*part).ok());
    writes = log.writes;
    reads = log.reads;
  }
  ASSERT_GT(writes, 10u);
  ASSERT_GT(reads, 0u);
  for (std::uint64_t k = 0; k < writes; ++k) {
    log = DeviceLog{};
    log.failWriteFrom = k;
    auto part = Partition(8 * kMiB);
    EXPECT_TRUE(CreateFailsWith(CCardMkfs{}, *part, EXT4_ERR_IO)) << "write " << k;
    ExpectReleased(*part);
  }
  for (std::uint64_t k = 0; k < reads; ++k) {
    log = DeviceLog{};
    log.failReadFrom = k;
    auto part = Partition(8 * kMiB);
    EXPECT_TRUE(CreateFailsWith(CCardMkfs{}, *part, EXT4_ERR_IO)) << "read " << k;
    ExpectReleased(*part);
  }
}

// A journal that cannot have its blocks: the kit's code comes back, and the
// file system it leaves is still closed clean.
TEST_F(MkfsDevice, JournalLargerThanTheFileSystem) {
  auto part = Partition(2 * kMiB);
  EXPECT_TRUE(CreateFailsWith(CCardMkfs{}, *part, EXT4_ERR_NOSPC));
  ExpectReleased(*part);
  const std::vector<std::uint8_t> sb = ReadBytes(image, 1024, 1024);
  EXPECT_EQ(le::Get16(sb.data(), 0x3A), 1);
}

}  // namespace
