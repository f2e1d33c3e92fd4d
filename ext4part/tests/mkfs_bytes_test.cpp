// The card's file system, byte for byte: with the clock, UUID, hash seed and
// label fixed, the images CCardMkfs leaves are the ones the card has
// always had (their digests were taken before the creator moved into the
// kit), and the kit's creator given the card's geometry writes the same.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "ext4part/tests/test_support.h"

namespace {

using namespace ext4test;

constexpr ext4_timestamp kCreatedAt{1900000000, 250};
constexpr std::array<std::uint8_t, 16> kUuid{0x5a, 0x1e, 0x42, 0x07, 0x9c, 0x33, 0x4d, 0x81,
                                             0xa0, 0x17, 0x6b, 0xe2, 0x10, 0xc4, 0x58, 0x9f};
constexpr std::array<std::uint8_t, 16> kHashSeed{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x47, 0x88,
                                                 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xf0, 0x01};

// FNV-1a over the whole image, read in slices.
std::uint64_t Digest(const std::string& path, std::uint64_t size) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  constexpr std::size_t kSlice = 4 << 20;
  for (std::uint64_t off = 0; off < size; off += kSlice) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kSlice, size - off));
    const std::vector<std::uint8_t> bytes = ReadBytes(path, off, count);
    for (const std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  }
  return h;
}

struct CardCase {
  const char* name;
  std::uint64_t size;
  std::uint32_t blockSize;
  bool withJournal;
  std::uint64_t digest;  // of the image the card's creator made before
};

class CardBytes : public ::testing::TestWithParam<CardCase> {};

TEST_P(CardBytes, SameImageAsBefore) {
  const CardCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("card.img");
  MakeSparseFile(path, c.size);
  auto part = OpenPartition(path);
  CCardMkfs mkfs;
  mkfs.m_Info.BlockSize = c.blockSize;
  mkfs.m_Info.WithJournal = c.withJournal;
  mkfs.m_Info.Uuid = kUuid;
  mkfs.m_Info.HashSeed = kHashSeed;
  std::snprintf(mkfs.m_Info.Label, sizeof mkfs.m_Info.Label, "TavrixData");
  ext4_clock_fix(&kCreatedAt);
  const Status rc = mkfs.Create(*part);
  ext4_clock_fix(nullptr);
  ASSERT_TRUE(rc.ok());
  EXPECT_EQ(Digest(path, c.size), c.digest) << std::hex << "0x" << Digest(path, c.size);
}

INSTANTIATE_TEST_SUITE_P(
    Cards, CardBytes,
    ::testing::Values(CardCase{"SixteenMiB", 16 * kMiB, 4096, true, 0x8cbe47204b040aef},
                      CardCase{"ThreeGroups", 300 * kMiB, 4096, true, 0x53b808f818de0e40},
                      CardCase{"ShortLastGroupDropped", 129 * kMiB, 4096, true, 0x7c2e446bbd8be878},
                      CardCase{"OneKiBBlocks", 64 * kMiB, 1024, true, 0x30934bf7db145316},
                      CardCase{"NoJournal", 1 * kGiB, 4096, false, 0xc93cb58528cd3708}),
    [](const ::testing::TestParamInfo<CardCase>& info) { return std::string(info.param.name); });

// The kit's creator called as the card calls it, for 16 MiB: the classic set,
// the card's journal, group and inode counts.
TEST(KitCreator, CardGeometryGivesTheCardsImage) {
  TempDir dir;
  const std::string path = dir.File("kit.img");
  MakeSparseFile(path, 16 * kMiB);
  auto part = OpenPartition(path);
  ext4_mkfs_info info{};
  info.length = 16 * kMiB;
  info.block_size = 4096;
  info.inode_size = 256;
  info.journal_blocks = 1024;
  std::memcpy(info.uuid, kUuid.data(), sizeof info.uuid);
  std::memcpy(info.hash_seed, kHashSeed.data(), sizeof info.hash_seed);
  std::snprintf(info.label, sizeof info.label, "TavrixData");
  info.feature_compat = EXT4_FCOM_DIR_INDEX | EXT4_FCOM_HAS_JOURNAL;
  info.feature_incompat = EXT4_FINCOM_FILETYPE;
  info.feature_ro_compat = EXT4_FRO_COM_SPARSE_SUPER | EXT4_FRO_COM_LARGE_FILE;
  info.blocks_per_group = 32768;
  info.inode_count = 1024;
  ext4_clock_fix(&kCreatedAt);
  const int rc = ext4_mkfs(&part->m_BlockDev, &info);
  ext4_clock_fix(nullptr);
  ASSERT_EQ(rc, EXT4_ERR_OK);
  EXPECT_EQ(info.blocks_count, 4096u);
  EXPECT_EQ(info.group_count, 1u);
  EXPECT_EQ(info.inodes_per_group, 1024u);
  EXPECT_EQ(info.desc_size, 32u);
  EXPECT_EQ(Digest(path, 16 * kMiB), 0x8cbe47204b040aefull);
}

// A set that is neither of the two is refused before anything is written.
TEST(KitCreator, OtherFeatureSetsAreRefused) {
  TempDir dir;
  const std::string path = dir.File("kit.img");
  MakeSparseFile(path, 16 * kMiB);
  auto part = OpenPartition(path);
  ext4_mkfs_info info{};
  info.feature_compat = EXT4_FCOM_DIR_INDEX;
  info.feature_incompat = EXT4_FINCOM_FILETYPE | EXT4_FINCOM_EXTENTS;
  info.feature_ro_compat = EXT4_FRO_COM_SPARSE_SUPER | EXT4_FRO_COM_LARGE_FILE;
  EXPECT_EQ(ext4_mkfs(&part->m_BlockDev, &info), EXT4_ERR_NOTSUP);
  EXPECT_EQ(ReadFile(path), std::vector<std::uint8_t>(16 * kMiB, 0));
}

}  // namespace
