// CCardMkfs: the computed geometry and the bytes it leaves on the
// partition, checked by reading the image file directly.
#include <numeric>
#include <string>

#include "ext4part/tests/test_support.h"
#include "protocol/le.h"

namespace {

using namespace ext4test;

constexpr std::uint64_t kBlock = 4096;
constexpr std::uint32_t kPerGroup = 32768;

std::uint32_t Be32(const std::vector<std::uint8_t>& b, std::size_t off) {
  return (std::uint32_t{b[off]} << 24) | (std::uint32_t{b[off + 1]} << 16) | (std::uint32_t{b[off + 2]} << 8) |
         b[off + 3];
}

// The kit's clock while the images below are created.
constexpr ext4_timestamp kCreatedAt{1900000000, 250};

// The file system of one image, created once for all tests that read it.
class CreatedImage {
 public:
  CreatedImage(std::uint64_t size, bool withJournal = true) {
    path = dir.File("fs.img");
    MakeSparseFile(path, size);
    part = OpenPartition(path);
    mkfs.m_Info.WithJournal = withJournal;
    part->m_pProgress = &progress;
    ext4_clock_fix(&kCreatedAt);
    rc = CreationNumber(mkfs.Create(*part));
    ext4_clock_fix(nullptr);
  }
  std::vector<std::uint8_t> Block(std::uint64_t block, std::size_t count = kBlock) const {
    return ReadBytes(path, block * kBlock, count);
  }
  std::vector<std::uint8_t> Super() const { return ReadBytes(path, 1024, 1024); }
  // Descriptor `group` of the table copy that starts at block `table`.
  std::vector<std::uint8_t> Descriptor(std::uint64_t table, std::uint32_t group) const {
    return ReadBytes(path, table * kBlock + std::uint64_t{group} * 32, 32);
  }
  std::vector<std::uint8_t> Inode(std::uint32_t number) const {
    const std::uint32_t perGroup = le::Get32(Super().data(), 0x28);
    const std::uint32_t group = (number - 1) / perGroup;
    const std::uint32_t table = le::Get32(Descriptor(1, group).data(), 8);
    return ReadBytes(path, std::uint64_t{table} * kBlock + std::uint64_t{(number - 1) % perGroup} * 256, 256);
  }

  TempDir dir;
  std::string path;
  std::unique_ptr<CExt3Partition> part;
  CCardMkfs mkfs;
  RecordingProgress progress;
  std::int32_t rc = -100;
};

class EightGiB : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fs = new CreatedImage(8 * kGiB); }
  static void TearDownTestSuite() {
    delete fs;
    fs = nullptr;
  }
  static CreatedImage* fs;
};
CreatedImage* EightGiB::fs = nullptr;

TEST_F(EightGiB, ComputedGeometry) {
  ASSERT_EQ(fs->rc, 0);
  const MkfsInfo& info = fs->mkfs.m_Info;
  const MkfsAux& aux = fs->mkfs.m_Aux;
  EXPECT_EQ(info.Length, 8 * kGiB);
  EXPECT_EQ(info.BlockSize, 4096u);
  EXPECT_EQ(info.BlocksPerGroup, kPerGroup);
  EXPECT_EQ(info.InodeSize, 256u);
  EXPECT_EQ(info.InodesPerGroup, 8192u);
  EXPECT_EQ(info.InodeCount, 524288u);
  EXPECT_EQ(info.JournalBlocks, 32768u);
  EXPECT_EQ(info.FeatureCompat, 0x0024);
  EXPECT_EQ(info.FeatureIncompat, 0x0002);
  EXPECT_EQ(info.FeatureRoCompat, 0x0003);
  EXPECT_EQ(info.DescSize, 32);
  EXPECT_EQ(info.ReservedGdtBlocks, 0u);
  EXPECT_EQ(aux.FirstDataBlock, 0u);
  EXPECT_EQ(aux.TotalBlocks, 2097152u);
  EXPECT_EQ(aux.GroupCount, 64u);
  EXPECT_EQ(aux.InodeTableBlocks, 512u);
  EXPECT_EQ(aux.DescBlocks, 1u);
}

// Superblock copies exactly in groups 0, 1 and the powers of 3, 5 and 7;
// every backup carries its group number, the one of group 49 beyond 4 GiB.
TEST_F(EightGiB, SuperblockCopiesWhereSparseSuperPutsThem) {
  const std::vector<std::uint32_t> copies = {1, 3, 5, 7, 9, 25, 27, 49};
  for (std::uint32_t g = 1; g < 64; ++g) {
    const std::vector<std::uint8_t> sb = fs->Block(std::uint64_t{g} * kPerGroup, 1024);
    const bool expected = std::find(copies.begin(), copies.end(), g) != copies.end();
    EXPECT_EQ(le::Get16(sb.data(), 0x38) == 0xEF53, expected) << "group " << g;
    if (expected) {
      EXPECT_EQ(le::Get16(sb.data(), 0x5A), g);
    }
  }
  EXPECT_GT(49ull * kPerGroup * kBlock, 4 * kGiB);
  const std::vector<std::uint8_t> sb49 = ReadBytes(fs->path, 49ull * kPerGroup * kBlock, 1024);
  EXPECT_EQ(le::Get16(sb49.data(), 0x38), 0xEF53);
  EXPECT_EQ(le::Get16(sb49.data(), 0x5A), 49);
}

// The backup table in group 1 keeps the descriptors as first written.
TEST_F(EightGiB, DescriptorsAsWritten) {
  const std::uint64_t table = kPerGroup + 1;
  const std::vector<std::uint8_t> d0 = fs->Descriptor(table, 0);
  EXPECT_EQ(le::Get32(d0.data(), 0), 3u);
  EXPECT_EQ(le::Get32(d0.data(), 4), 4u);
  EXPECT_EQ(le::Get32(d0.data(), 8), 5u);
  EXPECT_EQ(le::Get16(d0.data(), 0x0C), 32768 - 512 - 4);
  EXPECT_EQ(le::Get16(d0.data(), 0x0E), 8192);
  EXPECT_EQ(le::Get16(d0.data(), 0x10), 0);
  EXPECT_EQ(le::Get16(d0.data(), 0x12), 0x0003);
  const std::vector<std::uint8_t> d2 = fs->Descriptor(table, 2);
  EXPECT_EQ(le::Get32(d2.data(), 0), 2u * kPerGroup + 2);
  EXPECT_EQ(le::Get32(d2.data(), 4), 2u * kPerGroup + 3);
  EXPECT_EQ(le::Get32(d2.data(), 8), 2u * kPerGroup + 4);
  EXPECT_EQ(le::Get16(d2.data(), 0x0C), 32768 - 512 - 2);
  const std::vector<std::uint8_t> d1 = fs->Descriptor(table, 1);
  EXPECT_EQ(le::Get32(d1.data(), 0), kPerGroup + 3);
  EXPECT_EQ(le::Get16(d1.data(), 0x0C), 32768 - 512 - 4);
  // The first table copy of a group without a superblock copy is its block 0.
  EXPECT_EQ(fs->Block(2ull * kPerGroup), fs->Block(table));
  EXPECT_EQ(fs->Block(2ull * kPerGroup + 1), std::vector<std::uint8_t>(kBlock, 0));
}

TEST_F(EightGiB, BackupSuperblockKeepsTheFirstValues) {
  const std::vector<std::uint8_t> sb = fs->Block(kPerGroup, 1024);
  const std::uint64_t free = 9ull * (32768 - 512 - 4) + 55ull * (32768 - 512 - 2);
  EXPECT_EQ(le::Get32(sb.data(), 0x0C), free);
  EXPECT_EQ(le::Get32(sb.data(), 0x158), 0u);
  EXPECT_EQ(le::Get32(sb.data(), 0x00), 524288u);
  EXPECT_EQ(le::Get32(sb.data(), 0x10), 524288u);
  EXPECT_EQ(le::Get16(sb.data(), 0x34), 0);  // mount count
  EXPECT_EQ(le::Get16(sb.data(), 0x3A), 1);
  for (std::size_t i = 0; i < 17; ++i) EXPECT_EQ(le::Get32(sb.data(), 0x10C + 4 * i), 0u);
}

TEST_F(EightGiB, PrimarySuperblockFields) {
  const std::vector<std::uint8_t> sb = fs->Super();
  const std::uint8_t* p = sb.data();
  EXPECT_EQ(le::Get32(p, 0x00), 524288u);
  EXPECT_EQ(le::Get32(p, 0x04), 2097152u);
  EXPECT_EQ(le::Get32(p, 0x08), 0u);
  EXPECT_EQ(le::Get32(p, 0x14), 0u);
  EXPECT_EQ(le::Get32(p, 0x18), 2u);
  EXPECT_EQ(le::Get32(p, 0x1C), 2u);
  EXPECT_EQ(le::Get32(p, 0x20), kPerGroup);
  EXPECT_EQ(le::Get32(p, 0x24), kPerGroup);
  EXPECT_EQ(le::Get32(p, 0x28), 8192u);
  EXPECT_EQ(le::Get32(p, 0x2C), 0u);
  EXPECT_EQ(le::Get32(p, 0x30), 0u);
  EXPECT_EQ(le::Get16(p, 0x34), 1);
  EXPECT_EQ(le::Get16(p, 0x36), 0xFFFF);
  EXPECT_EQ(le::Get16(p, 0x38), 0xEF53);
  EXPECT_EQ(le::Get16(p, 0x3A), 1);
  EXPECT_EQ(le::Get16(p, 0x3C), 2);
  EXPECT_EQ(le::Get32(p, 0x4C), 1u);
  EXPECT_EQ(le::Get32(p, 0x54), 11u);
  EXPECT_EQ(le::Get16(p, 0x58), 256);
  EXPECT_EQ(le::Get16(p, 0x5A), 0);
  EXPECT_EQ(le::Get32(p, 0x5C), 0x24u);
  EXPECT_EQ(le::Get32(p, 0x60), 0x02u);
  EXPECT_EQ(le::Get32(p, 0x64), 0x03u);
  // UUID (0x68) and hash seed (0xEC): random, see RandomIdentity.
  EXPECT_TRUE(std::equal(p + 0x68, p + 0x78, fs->mkfs.m_Info.Uuid.begin()));
  EXPECT_EQ(le::Get32(p, 0xE0), 8u);
  EXPECT_TRUE(std::equal(p + 0xEC, p + 0xFC, fs->mkfs.m_Info.HashSeed.begin()));
  EXPECT_EQ(p[0xFC], 1);
  EXPECT_EQ(p[0xFD], 1);
  EXPECT_EQ(le::Get16(p, 0xFE), 32);
  EXPECT_EQ(le::Get32(p, 0x150), 0u);
  EXPECT_EQ(le::Get16(p, 0x15C), 28);
  EXPECT_EQ(le::Get16(p, 0x15E), 28);
  EXPECT_EQ(le::Get32(p, 0x160), 1u);
  EXPECT_EQ(p[0x175], 1);
}

// Group 0 after the kit's initialisation, the root, lost+found and the
// journal.
TEST_F(EightGiB, ReservedInodesRootLostFoundAndJournal) {
  const std::vector<std::uint8_t> d0 = fs->Descriptor(1, 0);
  EXPECT_EQ(le::Get16(d0.data(), 0x0E), 8192 - 11);
  EXPECT_EQ(le::Get16(d0.data(), 0x10), 2);
  for (std::uint32_t g : {0u, 1u, 2u, 63u}) EXPECT_EQ(le::Get16(fs->Descriptor(1, g).data(), 0x12), 0x0004) << g;
  EXPECT_EQ(fs->Block(4, 2), (std::vector<std::uint8_t>{0xFF, 0x07}));  // inodes 1-11 in use

  // Times as mke2fs gives them: the clock's on the inodes in use (atime, ctime, mtime,
  // crtime, the nanoseconds beside ctime), none on the reserved ones.
  const auto times = [](const std::vector<std::uint8_t>& inode) {
    return std::vector<std::uint32_t>{le::Get32(inode.data(), 0x08), le::Get32(inode.data(), 0x0C),
                                      le::Get32(inode.data(), 0x10), le::Get32(inode.data(), 0x90),
                                      le::Get32(inode.data(), 0x84) >> 2};
  };
  for (std::uint32_t n : {1u, 3u, 4u, 5u, 6u, 7u, 9u, 10u}) {
    const std::vector<std::uint8_t> inode = fs->Inode(n);
    EXPECT_EQ(le::Get16(inode.data(), 0x00), 0) << n;
    EXPECT_EQ(le::Get16(inode.data(), 0x1A), 0) << n;
    EXPECT_EQ(times(inode), std::vector<std::uint32_t>(5, 0)) << n;
  }
  std::vector<std::uint32_t> stamped(4, static_cast<std::uint32_t>(kCreatedAt.sec));
  stamped.push_back(kCreatedAt.nsec);
  for (std::uint32_t n : {2u, 8u, 11u}) EXPECT_EQ(times(fs->Inode(n)), stamped) << n;
  const std::vector<std::uint8_t> root = fs->Inode(2);
  EXPECT_EQ(le::Get16(root.data(), 0x00), 0x41FF);
  EXPECT_EQ(le::Get16(root.data(), 0x1A), 3);
  EXPECT_EQ(le::Get32(root.data(), 0x04), 8192u);
  EXPECT_EQ(le::Get32(root.data(), 0x1C), 16u);
  EXPECT_NE(le::Get32(root.data(), 0x20) & 0x1000, 0u);
  const std::vector<std::uint8_t> lostFound = fs->Inode(11);
  EXPECT_EQ(le::Get16(lostFound.data(), 0x00), 0x41FF);
  EXPECT_EQ(le::Get16(lostFound.data(), 0x1A), 2);
  EXPECT_EQ(le::Get32(lostFound.data(), 0x04), 8192u);
  EXPECT_NE(le::Get32(lostFound.data(), 0x20) & 0x1000, 0u);
  EXPECT_EQ(le::Get16(lostFound.data(), 0x80), 28);  // extra inode size

  const std::vector<std::uint8_t> journal = fs->Inode(8);
  EXPECT_EQ(le::Get16(journal.data(), 0x00), 0x8180);
  EXPECT_EQ(le::Get16(journal.data(), 0x1A), 1);
  EXPECT_EQ(le::Get32(journal.data(), 0x04) + (std::uint64_t{le::Get32(journal.data(), 0x6C)} << 32),
            32768ull * kBlock);
  // The superblock's copy of the journal inode's map and size.
  const std::vector<std::uint8_t> sb = fs->Super();
  for (std::size_t i = 0; i < 15; ++i)
    EXPECT_EQ(le::Get32(sb.data(), 0x10C + 4 * i), le::Get32(journal.data(), 0x28 + 4 * i)) << i;
  EXPECT_EQ(le::Get32(sb.data(), 0x10C + 60), le::Get32(journal.data(), 0x6C));
  EXPECT_EQ(le::Get32(sb.data(), 0x10C + 64), le::Get32(journal.data(), 0x04));
  const std::vector<std::uint8_t> jsb = fs->Block(le::Get32(journal.data(), 0x28), 1024);
  EXPECT_EQ(std::vector<std::uint8_t>(jsb.begin(), jsb.begin() + 8),
            (std::vector<std::uint8_t>{0xC0, 0x3B, 0x39, 0x98, 0x00, 0x00, 0x00, 0x04}));
  EXPECT_EQ(Be32(jsb, 0x08), 0u);
  EXPECT_EQ(Be32(jsb, 0x0C), 4096u);
  EXPECT_EQ(Be32(jsb, 0x10), 32768u);
  EXPECT_EQ(Be32(jsb, 0x14), 1u);
  EXPECT_EQ(Be32(jsb, 0x18), 1u);
  EXPECT_EQ(Be32(jsb, 0x1C), 0u);
  EXPECT_EQ(Be32(jsb, 0x40), 1u);
  EXPECT_EQ(std::count(jsb.begin() + 0x44, jsb.end(), 0), 1024 - 0x44);
}

TEST_F(EightGiB, CleanForE2fsck) { EXPECT_TRUE(E2fsckClean(fs->path)); }

struct GeometryCase {
  const char* name;
  std::uint64_t length;
  std::uint64_t totalBlocks;
  std::uint32_t groups;
  std::uint32_t inodesPerGroup;
  std::uint32_t inodeCount;  // m_Info's, before a dropped group
  std::uint32_t tableBlocks;
  std::uint32_t journalBlocks;
};

class Geometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(Geometry, ComputedValues) {
  const GeometryCase& c = GetParam();
  CreatedImage fs(c.length);
  ASSERT_EQ(fs.rc, 0);
  const MkfsInfo& info = fs.mkfs.m_Info;
  const MkfsAux& aux = fs.mkfs.m_Aux;
  EXPECT_EQ(info.Length, c.length / kBlock * kBlock);
  EXPECT_EQ(aux.TotalBlocks, c.totalBlocks);
  EXPECT_EQ(aux.GroupCount, c.groups);
  EXPECT_EQ(info.InodesPerGroup, c.inodesPerGroup);
  EXPECT_EQ(info.InodeCount, c.inodeCount);
  EXPECT_EQ(aux.InodeTableBlocks, c.tableBlocks);
  EXPECT_EQ(info.JournalBlocks, c.journalBlocks);
  const std::vector<std::uint8_t> sb = fs.Super();
  EXPECT_EQ(le::Get32(sb.data(), 0x04), c.totalBlocks);
  EXPECT_EQ(le::Get32(sb.data(), 0x00), c.inodesPerGroup * c.groups);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Geometry,
    ::testing::Values(GeometryCase{"DroppedSixtyFifthGroup", 8 * kGiB + 100 * kBlock, 2097152, 64, 8080, 65 * 8080, 505,
                                   32768},
                      GeometryCase{"PartialLastBlockLost", 200 * kMiB + 1234, 51200, 2, 6400, 12800, 400, 1024},
                      GeometryCase{"TwoHundredMiB", 200 * kMiB, 51200, 2, 6400, 12800, 400, 1024},
                      GeometryCase{"OneSmallGroup", 5 * kMiB, 1280, 1, 320, 320, 20, 1024},
                      GeometryCase{"SixteenGiB", 16 * kGiB, 4194304, 128, 8192, 1048576, 512, 32768}),
    [](const auto& info) -> std::string { return info.param.name; });

// 128 descriptors fill exactly one table block: it is written once into
// every group and nothing follows it.
TEST(SixteenGiB, OneFullDescriptorBlock) {
  CreatedImage fs(16 * kGiB);
  ASSERT_EQ(fs.rc, 0);
  EXPECT_EQ(fs.mkfs.m_Aux.DescBlocks, 1u);
  const std::vector<std::uint8_t> table = fs.Block(kPerGroup + 1);
  EXPECT_EQ(le::Get32(table.data() + 127 * 32, 0), 127u * kPerGroup + 2);
  EXPECT_EQ(fs.Block(kPerGroup + 2), std::vector<std::uint8_t>(kBlock, 0));
  EXPECT_EQ(fs.Block(127ull * kPerGroup), table);
  EXPECT_EQ(fs.Block(127ull * kPerGroup + 1), std::vector<std::uint8_t>(kBlock, 0));
  EXPECT_TRUE(E2fsckClean(fs.path));
}

TEST(WithoutJournal, NoJournalFeatureInodeOrMap) {
  CreatedImage fs(64 * kMiB, false);
  ASSERT_EQ(fs.rc, 0);
  EXPECT_EQ(fs.mkfs.m_Info.FeatureCompat, 0x0020);
  const std::vector<std::uint8_t> sb = fs.Super();
  EXPECT_EQ(le::Get32(sb.data(), 0x5C), 0x20u);
  EXPECT_EQ(le::Get32(sb.data(), 0xE0), 0u);
  for (std::size_t i = 0; i < 17; ++i) EXPECT_EQ(le::Get32(sb.data(), 0x10C + 4 * i), 0u);
  const std::vector<std::uint8_t> journal = fs.Inode(8);
  EXPECT_EQ(le::Get16(journal.data(), 0x00), 0);
  EXPECT_EQ(le::Get16(journal.data(), 0x1A), 0);
  EXPECT_EQ(le::Get32(journal.data(), 0x1C), 0u);
  for (std::size_t i = 0; i < 15; ++i) EXPECT_EQ(le::Get32(journal.data(), 0x28 + 4 * i), 0u);
  EXPECT_EQ(fs.Block(le::Get32(fs.Descriptor(1, 0).data(), 4), 2), (std::vector<std::uint8_t>{0xFF, 0x07}));
  EXPECT_TRUE(E2fsckClean(fs.path));
}

TEST(Progress, FourGroups) {
  CreatedImage fs(4ull * kPerGroup * kBlock);
  ASSERT_EQ(fs.rc, 0);
  EXPECT_EQ(fs.mkfs.m_Aux.GroupCount, 4u);
  EXPECT_EQ(fs.progress.positions, (std::vector<std::int32_t>{50, 100, 100, 300, 500, 700, 900, 950}));
  EXPECT_TRUE(fs.progress.lines.empty());
}

TEST(Progress, NoSinkNoReports) {
  TempDir dir;
  const std::string image = dir.File("fs.img");
  MakeSparseFile(image, 16 * kMiB);
  auto part = OpenPartition(image);
  part->m_pProgress = nullptr;
  CCardMkfs mkfs;
  EXPECT_TRUE(mkfs.Create(*part).ok());
  EXPECT_TRUE(E2fsckClean(image));
}

// Every new file system has a random (version 4) UUID and hash seed of its own,
// which a writing e2fsck keeps (it gives a file system without a UUID one, so the
// card would change at the controller's first boot).  A UUID the caller sets is
// taken as it is.
TEST(RandomIdentity, OwnUuidAndHashSeedThatE2fsckKeeps) {
  TempDir dir;
  std::vector<std::array<std::uint8_t, 16>> uuids, seeds;
  for (int i = 0; i < 2; ++i) {
    const std::string image = dir.File("fs" + std::to_string(i) + ".img");
    MakeSparseFile(image, 16 * kMiB);
    auto part = OpenPartition(image);
    CCardMkfs mkfs;
    ASSERT_TRUE(mkfs.Create(*part).ok());
    const std::vector<std::uint8_t> sb = ReadBytes(image, 1024, 1024);
    std::array<std::uint8_t, 16> uuid{}, seed{};
    std::copy(sb.begin() + 0x68, sb.begin() + 0x78, uuid.begin());
    std::copy(sb.begin() + 0xEC, sb.begin() + 0xFC, seed.begin());
    for (const auto& id : {uuid, seed}) {
      EXPECT_EQ(id[6] >> 4, 4) << "version 4";
      EXPECT_EQ(id[8] >> 6, 2) << "RFC 4122 variant";
    }
    EXPECT_EQ(uuid, mkfs.m_Info.Uuid);
    EXPECT_EQ(seed, mkfs.m_Info.HashSeed);
    uuids.push_back(uuid);
    seeds.push_back(seed);

    const CommandResult fix = RunCommand("e2fsck -fy " + Quote(image));
    EXPECT_EQ(fix.status, 0) << fix.output;
    const std::vector<std::uint8_t> checked = ReadBytes(image, 1024, 1024);
    EXPECT_TRUE(std::equal(checked.begin() + 0x68, checked.begin() + 0x78, uuid.begin()));
    EXPECT_TRUE(std::equal(checked.begin() + 0xEC, checked.begin() + 0xFC, seed.begin()));
  }
  EXPECT_NE(uuids[0], uuids[1]);
  EXPECT_NE(seeds[0], seeds[1]);
  EXPECT_NE(uuids[0], seeds[0]);
}

TEST(Label, AtMostSixteenBytes) {
  TempDir dir;
  const std::string image = dir.File("fs.img");
  MakeSparseFile(image, 16 * kMiB);
  auto part = OpenPartition(image);
  CCardMkfs mkfs;
  std::snprintf(mkfs.m_Info.Label, sizeof mkfs.m_Info.Label, "0123456789ABCDEF");
  mkfs.m_Info.Uuid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_TRUE(mkfs.Create(*part).ok());
  const std::vector<std::uint8_t> sb = ReadBytes(image, 1024, 1024);
  EXPECT_EQ(std::string(sb.begin() + 0x78, sb.begin() + 0x88), "0123456789ABCDEF");
  EXPECT_EQ(sb[0x88], 0);
  EXPECT_EQ(sb[0x68], 1);
  EXPECT_EQ(sb[0x77], 16);
  const CommandResult r = RunCommand("dumpe2fs -h " + Quote(image));
  EXPECT_NE(r.output.find("Filesystem volume name:   0123456789ABCDEF"), std::string::npos) << r.output;
  EXPECT_TRUE(E2fsckClean(image));
}

}  // namespace
