// The card's file system: its geometry and feature set, computed here and
// handed to the kit's creator, which writes it.
#include <algorithm>
#include <cstring>
#include <limits>

#include "ext4part/card_mkfs.h"
#include "platform/platform.h"

namespace {

// Group descriptors are 32 bytes without the 64bit feature, so a group's
// free block and inode counts are 16 bits wide.
constexpr std::uint32_t kMaxPerGroup = 65528;

bool PowerOfTwoIn(std::uint32_t value, std::uint32_t low, std::uint32_t high) {
  return value >= low && value <= high && (value & (value - 1)) == 0;
}

std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// A random (version 4) UUID in place of an all-zero one.  Every file system gets
// its own: one without a UUID is given one by the first e2fsck that may write
// (the controller's boot-time check), so the card would change on its first
// boot; and a known directory-hash seed makes the hashes predictable.
bool CompleteRandomUuid(std::array<std::uint8_t, 16>* uuid) {
  if (std::any_of(uuid->begin(), uuid->end(), [](std::uint8_t b) { return b != 0; })) return true;
  if (!platform::RandomBytes(uuid->data(), uuid->size())) return false;
  (*uuid)[6] = static_cast<std::uint8_t>(((*uuid)[6] & 0x0F) | 0x40);
  (*uuid)[8] = static_cast<std::uint8_t>(((*uuid)[8] & 0x3F) | 0x80);
  return true;
}

void ReportMkfsProgress(void* ctx, std::int32_t perMille) {
  auto* progress = static_cast<CProgress*>(ctx);
  if (progress != nullptr) progress->SetPos(perMille);
}

}  // namespace

Status CCardMkfs::Create(CExt3Partition& part) {
  const std::int32_t number = Make(part);
  if (number == 0) return Ok();
  return Fail(ERR_EXT4_CREATE, "EXT3:Format error 12 - %d\n", static_cast<int>(number)).WithCause(number);
}

std::int32_t CCardMkfs::Make(CExt3Partition& part) {
  MkfsInfo& info = m_Info;
  if (info.Length == 0) info.Length = part.m_BlockDev.part_size;
  if (info.Length == 0) return kMkfsZeroLength;
  if (info.BlockSize == 0) info.BlockSize = 4096;
  if (!PowerOfTwoIn(info.BlockSize, EXT4_MIN_BLOCK_SIZE, EXT4_MAX_BLOCK_SIZE)) return EXT4_ERR_INVAL;
  info.Length &= ~std::uint64_t{info.BlockSize - 1};
  // Shorter than one block: there is nothing to create a file system in.
  if (info.Length == 0) return kMkfsZeroLength;

  const std::uint64_t blocks64 = CeilDiv(info.Length, info.BlockSize);
  // Without the 64bit feature block numbers are 32 bits wide.
  if (blocks64 > std::numeric_limits<std::uint32_t>::max()) return EXT4_ERR_INVAL;
  const std::uint32_t blocks = static_cast<std::uint32_t>(blocks64);

  // The card's own sizes: a journal of 1/64 of the file system within
  // 4 MiB..128 MiB (with 4 KiB blocks), an inode for every four blocks.
  if (info.JournalBlocks == 0) info.JournalBlocks = std::clamp(blocks / 64, 1024u, 32768u);
  if (info.BlocksPerGroup == 0) info.BlocksPerGroup = std::min(8 * info.BlockSize, kMaxPerGroup);
  if (info.InodeCount == 0) info.InodeCount = blocks / 4;
  if (info.InodeSize == 0) info.InodeSize = 256;

  info.FeatureCompat = EXT4_FCOM_DIR_INDEX;
  info.FeatureIncompat = EXT4_FINCOM_FILETYPE;
  info.FeatureRoCompat = EXT4_FRO_COM_SPARSE_SUPER | EXT4_FRO_COM_LARGE_FILE;
  if (info.WithJournal) info.FeatureCompat |= EXT4_FCOM_HAS_JOURNAL;
  info.ReservedGdtBlocks = 0;
  if (!CompleteRandomUuid(&info.Uuid) || !CompleteRandomUuid(&info.HashSeed)) return EXT4_ERR_IO;

  ext4_mkfs_info kit{};
  kit.length = info.Length;
  kit.block_size = info.BlockSize;
  kit.inode_size = info.InodeSize;
  kit.journal_blocks = info.JournalBlocks;
  kit.no_journal = !info.WithJournal;
  std::memcpy(kit.uuid, info.Uuid.data(), sizeof kit.uuid);
  std::memcpy(kit.hash_seed, info.HashSeed.data(), sizeof kit.hash_seed);
  std::memcpy(kit.label, info.Label, sizeof kit.label);
  kit.feature_compat = info.FeatureCompat;
  kit.feature_incompat = info.FeatureIncompat;
  kit.feature_ro_compat = info.FeatureRoCompat;
  kit.blocks_per_group = info.BlocksPerGroup;
  kit.inode_count = info.InodeCount;
  kit.desc_size = info.DescSize;
  kit.progress = &ReportMkfsProgress;
  kit.progress_ctx = part.m_pProgress;

  part.m_Fs = ext4_fs{};
  part.m_BlockDev.fs = &part.m_Fs;
  const int rc = ext4_mkfs(&part.m_BlockDev, &kit);

  info.InodesPerGroup = kit.inodes_per_group;
  info.InodeCount = kit.inode_count;
  info.DescSize = kit.desc_size;
  m_Aux.FirstDataBlock = kit.first_data_block;
  m_Aux.TotalBlocks = kit.blocks_count;
  m_Aux.InodeTableBlocks = kit.inode_table_blocks;
  m_Aux.GroupCount = kit.group_count;
  m_Aux.DescBlocks = kit.desc_blocks;
  return rc;
}
