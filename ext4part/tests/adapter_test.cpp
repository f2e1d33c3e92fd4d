// The partition as the kit's block device: the records InitBlockDevice
// writes, and the three callbacks.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "ext4part/tests/test_support.h"

namespace {

using namespace ext4test;

// Read and write system calls of this process so far.
struct SyscallCounts {
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
};

SyscallCounts ReadCounters() {
  SyscallCounts counts;
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "syscr:") counts.reads = value;
    if (key == "syscw:") counts.writes = value;
  }
  return counts;
}

// Read and write calls made while `work` runs, less those that reading the
// counters costs.
template <typename Work>
SyscallCounts CallsDuring(Work work) {
  std::fflush(nullptr);
  ReadCounters();  // the first reading sets up the stream machinery
  const SyscallCounts a = ReadCounters();
  const SyscallCounts b = ReadCounters();
  work();
  const SyscallCounts c = ReadCounters();
  const SyscallCounts d = ReadCounters();
  // Reading the counters costs the same every time; take the smaller of two
  // samples in case something else slipped into one of them.
  const std::uint64_t reads = std::min(b.reads - a.reads, d.reads - c.reads);
  const std::uint64_t writes = std::min(b.writes - a.writes, d.writes - c.writes);
  return SyscallCounts{c.reads - b.reads - reads, c.writes - b.writes - writes};
}

TEST(BlockDeviceRecords, FreshObjectDescribesAnEmptyDevice) {
  CExt3Partition part;
  EXPECT_EQ(part.m_BlockDev.bdif, &part.m_BlockDevIface);
  EXPECT_EQ(part.m_BlockDev.part_offset, 0u);
  EXPECT_EQ(part.m_BlockDev.part_size, 0u);
  EXPECT_EQ(part.m_BlockDev.bc, nullptr);
  EXPECT_EQ(part.m_BlockDev.lg_bsize, 0u);
  EXPECT_EQ(part.m_BlockDev.lg_bcnt, 0u);
  EXPECT_EQ(part.m_BlockDev.cache_write_back, 0u);
  EXPECT_EQ(part.m_BlockDev.fs, &part.m_Fs);
  EXPECT_EQ(part.m_BlockDev.journal, nullptr);

  const ext4_blockdev_iface& iface = part.m_BlockDevIface;
  EXPECT_EQ(iface.open, &CExt3Partition::DevOpen);
  EXPECT_EQ(iface.bread, &CExt3Partition::DevRead);
  EXPECT_EQ(iface.bwrite, &CExt3Partition::DevWrite);
  EXPECT_EQ(iface.close, &CExt3Partition::DevOpen);
  EXPECT_EQ(iface.lock, nullptr);
  EXPECT_EQ(iface.unlock, nullptr);
  EXPECT_EQ(iface.ph_bsize, 512u);
  EXPECT_EQ(iface.ph_bcnt, 0u);
  EXPECT_EQ(iface.ph_bbuf, part.m_BlockBuf.data());
  EXPECT_EQ(iface.ph_refctr, 0u);
  EXPECT_EQ(iface.bread_ctr, 0u);
  EXPECT_EQ(iface.bwrite_ctr, 0u);
  EXPECT_EQ(iface.p_user, &part);

  // The creator keeps its own parameters; a new one starts from the card's
  // defaults (a Length of 0 is the partition's).
  const CCardMkfs mkfs;
  EXPECT_EQ(mkfs.m_Info.Length, 0u);
  EXPECT_EQ(mkfs.m_Info.BlockSize, 4096u);
  EXPECT_TRUE(mkfs.m_Info.WithJournal);
  EXPECT_EQ(mkfs.m_Info.InodeSize, 0u);
  EXPECT_EQ(mkfs.m_Aux.TotalBlocks, 0u);
}

struct LengthCase {
  std::uint64_t length;
  std::uint64_t sectors;
};

class BlockDeviceLength : public ::testing::TestWithParam<LengthCase> {};

// The device covers whole sectors only; the byte length stays exact.
TEST_P(BlockDeviceLength, SectorsRoundDownBytesStayExact) {
  TempDir dir;
  const std::string image = dir.File("p.img");
  MakeSparseFile(image, GetParam().length + 4096);
  auto part = OpenPartition(image, 0, GetParam().length);
  ASSERT_TRUE(part);
  part->m_nLength = GetParam().length;
  part->InitBlockDevice();
  EXPECT_EQ(part->m_BlockDevIface.ph_bcnt, GetParam().sectors);
  EXPECT_EQ(part->m_BlockDev.part_size, GetParam().length);
}

INSTANTIATE_TEST_SUITE_P(Lengths, BlockDeviceLength,
                         ::testing::Values(LengthCase{512, 1}, LengthCase{4096, 8}, LengthCase{1000, 1},
                                           LengthCase{511, 0}, LengthCase{kMiB + 300, 2048},
                                           LengthCase{8 * kGiB + 511, 16 * 1024 * 1024}));

TEST(BlockDeviceRecords, InitBlockDeviceDiscardsTheEarlierFileSystem) {
  CExt3Partition part;
  part.m_Fs.block_size = 4096;
  part.m_nLength = 12345;
  part.InitBlockDevice();
  EXPECT_EQ(part.m_BlockDev.part_size, 12345u);
  EXPECT_EQ(part.m_Fs.block_size, 0u);
}

TEST(BlockDeviceCallbacks, OpenNeedsAnOwner) {
  CExt3Partition part;
  EXPECT_EQ(CExt3Partition::DevOpen(&part.m_BlockDev), EXT4_ERR_OK);
  part.m_BlockDevIface.p_user = nullptr;
  EXPECT_EQ(CExt3Partition::DevOpen(&part.m_BlockDev), EXT4_ERR_IO);
  EXPECT_EQ(CExt3Partition::DevOpen(nullptr), EXT4_ERR_IO);
}

TEST(BlockDeviceCallbacks, WithoutOwnerEveryTransferFails) {
  TempDir dir;
  const std::string image = dir.File("p.img");
  MakeSparseFile(image, kMiB);
  auto part = OpenPartition(image);
  ASSERT_TRUE(part);
  part->m_BlockDevIface.p_user = nullptr;
  std::vector<std::uint8_t> buffer(512);
  EXPECT_EQ(CExt3Partition::DevRead(&part->m_BlockDev, buffer.data(), 0, 1), EXT4_ERR_IO);
  EXPECT_EQ(CExt3Partition::DevWrite(&part->m_BlockDev, buffer.data(), 0, 1), EXT4_ERR_IO);
  // Nothing reached the file.
  EXPECT_EQ(ReadBytes(image, 0, 512), std::vector<std::uint8_t>(512, 0));
}

// The kit refuses to mount a device that will not open.
TEST(BlockDeviceCallbacks, KitRefusesADeviceWithoutOwner) {
  TempDir dir;
  const std::string image = dir.File("p.img");
  ASSERT_EQ(CreateImage(image, 8 * kMiB), 0);
  auto part = OpenPartition(image);
  ASSERT_TRUE(part);
  part->m_BlockDevIface.p_user = nullptr;
  EXPECT_EQ(ext4_block_init(&part->m_BlockDev), EXT4_ERR_IO);
  EXPECT_EQ(part->m_BlockDevIface.ph_refctr, 0u);
}

class BlockDeviceIo : public ::testing::Test {
 protected:
  void SetUp() override {
    image = dir.File("io.img");
    content = Pattern(64 * 512, 7);
    WriteFile(image, content);
    part = OpenPartition(image);
    ASSERT_TRUE(part);
  }
  TempDir dir;
  std::string image;
  std::vector<std::uint8_t> content;
  std::unique_ptr<CExt3Partition> part;
};

// N blocks at block B are one transfer of N sectors at sector B.
TEST_F(BlockDeviceIo, ReadIsOneSectorCallAtTheSameSector) {
  std::vector<std::uint8_t> buffer(9 * 512);
  int rc = -1;
  const SyscallCounts calls =
      CallsDuring([&] { rc = CExt3Partition::DevRead(&part->m_BlockDev, buffer.data(), 7, 9); });
  ASSERT_EQ(rc, EXT4_ERR_OK);
  EXPECT_EQ(calls.reads, 1u);
  EXPECT_EQ(calls.writes, 0u);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(content.begin() + 7 * 512, content.begin() + 16 * 512));
}

TEST_F(BlockDeviceIo, WriteIsOneSectorCallAtTheSameSector) {
  const std::vector<std::uint8_t> data = Pattern(5 * 512, 99);
  int rc = -1;
  const SyscallCounts calls =
      CallsDuring([&] { rc = CExt3Partition::DevWrite(&part->m_BlockDev, data.data(), 30, 5); });
  ASSERT_EQ(rc, EXT4_ERR_OK);
  EXPECT_EQ(calls.writes, 1u);
  EXPECT_EQ(calls.reads, 0u);
  std::vector<std::uint8_t> expected = content;
  std::copy(data.begin(), data.end(), expected.begin() + 30 * 512);
  EXPECT_EQ(ReadFile(image), expected);
}

// A run of logical blocks from the kit reaches the partition as one request.
TEST_F(BlockDeviceIo, KitRunOfBlocksIsOneRequest) {
  ASSERT_EQ(ext4_block_init(&part->m_BlockDev), EXT4_ERR_OK);
  ext4_block_set_lb_size(&part->m_BlockDev, 1024);
  std::vector<std::uint8_t> buffer(3 * 1024);
  const std::uint32_t reads = part->m_BlockDevIface.bread_ctr;
  int rc = -1;
  const SyscallCounts calls = CallsDuring([&] { rc = ext4_blocks_get_direct(&part->m_BlockDev, buffer.data(), 4, 3); });
  ASSERT_EQ(rc, EXT4_ERR_OK);
  EXPECT_EQ(part->m_BlockDevIface.bread_ctr - reads, 1u);
  EXPECT_EQ(calls.reads, 1u);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(content.begin() + 4096, content.begin() + 4096 + 3072));
  EXPECT_EQ(ext4_block_fini(&part->m_BlockDev), EXT4_ERR_OK);
}

TEST_F(BlockDeviceIo, FailedSectorTransferIsEio) {
  std::vector<std::uint8_t> buffer(2 * 512);
  // The last sector and one past the end.
  EXPECT_EQ(CExt3Partition::DevRead(&part->m_BlockDev, buffer.data(), 63, 2), EXT4_ERR_IO);
  EXPECT_EQ(CExt3Partition::DevWrite(&part->m_BlockDev, buffer.data(), 63, 2), EXT4_ERR_IO);
  EXPECT_EQ(ReadFile(image), content);
}

// Sector numbers are 32-bit signed on the way down: a block number that does
// not fit must fail, never wrap onto the start of the partition.
TEST_F(BlockDeviceIo, BlocksBeyondTheSectorRangeFailInsteadOfWrapping) {
  part->m_nLength = 1ull << 44;  // pretend the partition is huge
  part->InitBlockDevice();
  std::vector<std::uint8_t> buffer(512);
  for (const std::uint64_t block : {(1ull << 32) + 3, (1ull << 32), (1ull << 31)}) {
    EXPECT_EQ(CExt3Partition::DevRead(&part->m_BlockDev, buffer.data(), block, 1), EXT4_ERR_IO) << block;
    EXPECT_EQ(CExt3Partition::DevWrite(&part->m_BlockDev, buffer.data(), block, 1), EXT4_ERR_IO) << block;
  }
  std::vector<std::uint8_t> two(1024);
  EXPECT_EQ(CExt3Partition::DevRead(&part->m_BlockDev, two.data(), (1ull << 31) - 1, 2), EXT4_ERR_IO);
  EXPECT_EQ(CExt3Partition::DevWrite(&part->m_BlockDev, two.data(), (1ull << 31) - 1, 2), EXT4_ERR_IO);
  EXPECT_EQ(ReadFile(image), content);
}

// The partition of a whole-card image at an offset: block 0 is the byte at
// the offset, and nothing before it is touched.
TEST(BlockDeviceOffset, HostFileAtAnOffset) {
  TempDir dir;
  const std::string image = dir.File("card.img");
  const std::vector<std::uint8_t> content = Pattern(16 * 512, 3);
  WriteFile(image, content);
  auto part = OpenPartition(image, 4 * 512, 8 * 512);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->m_BlockDevIface.ph_bcnt, 8u);
  std::vector<std::uint8_t> buffer(512);
  ASSERT_EQ(CExt3Partition::DevRead(&part->m_BlockDev, buffer.data(), 1, 1), EXT4_ERR_OK);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(content.begin() + 5 * 512, content.begin() + 6 * 512));
  const std::vector<std::uint8_t> data(512, 0xAB);
  ASSERT_EQ(CExt3Partition::DevWrite(&part->m_BlockDev, data.data(), 7, 1), EXT4_ERR_OK);
  EXPECT_EQ(CExt3Partition::DevWrite(&part->m_BlockDev, data.data(), 8, 1), EXT4_ERR_IO);
  std::vector<std::uint8_t> expected = content;
  std::fill(expected.begin() + 11 * 512, expected.begin() + 12 * 512, 0xAB);
  EXPECT_EQ(ReadFile(image), expected);
}

}  // namespace
