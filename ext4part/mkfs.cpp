// The file-system creator: parameters, the order of the whole creation and
// what is undone when a step fails.
#include <algorithm>
#include <limits>

#include "ext4part/ext3_partition.h"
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

}  // namespace

// Limits of the on-disk format that the computations below rely on (they
// divide by these values, size buffers with them and store them in 16-bit
// counts).
std::int32_t CExt3Partition::CheckParameters() const {
  const MkfsInfo& info = m_MkfsInfo;
  if (!PowerOfTwoIn(info.InodeSize, 128, info.BlockSize)) return EXT4_ERR_INVAL;
  if (info.DescSize != 0 && info.DescSize != 32) return EXT4_ERR_INVAL;
  if (info.BlocksPerGroup < 8 || info.BlocksPerGroup > std::min(8 * info.BlockSize, kMaxPerGroup) ||
      info.BlocksPerGroup % 8 != 0)
    return EXT4_ERR_INVAL;
  return EXT4_ERR_OK;
}

std::int32_t CExt3Partition::CreateFileSystem() {
  m_Fs = ext4_fs{};
  int rc = ext4_block_init(&m_BlockDev);
  if (rc != EXT4_ERR_OK) return rc;
  m_BlockDev.fs = &m_Fs;

  const auto releaseDevice = [this](std::int32_t code) {
    (void)ext4_block_fini(&m_BlockDev);
    return code;
  };

  MkfsInfo& info = m_MkfsInfo;
  if (info.Length == 0) info.Length = m_BlockDev.part_size;
  if (info.Length == 0) return releaseDevice(kMkfsZeroLength);
  if (info.BlockSize == 0) info.BlockSize = 4096;
  if (!PowerOfTwoIn(info.BlockSize, EXT4_MIN_BLOCK_SIZE, EXT4_MAX_BLOCK_SIZE)) return releaseDevice(EXT4_ERR_INVAL);
  info.Length &= ~std::uint64_t{info.BlockSize - 1};
  // Shorter than one block: there is nothing to create a file system in.
  if (info.Length == 0) return releaseDevice(kMkfsZeroLength);

  const std::uint64_t blocks64 = CeilDiv(info.Length, info.BlockSize);
  // Without the 64bit feature block numbers are 32 bits wide.
  if (blocks64 > std::numeric_limits<std::uint32_t>::max()) return releaseDevice(EXT4_ERR_INVAL);
  const std::uint32_t blocks = static_cast<std::uint32_t>(blocks64);

  if (info.JournalBlocks == 0) info.JournalBlocks = std::clamp(blocks / 64, 1024u, 32768u);
  if (info.BlocksPerGroup == 0) info.BlocksPerGroup = std::min(8 * info.BlockSize, kMaxPerGroup);
  if (info.InodeCount == 0) info.InodeCount = blocks / 4;
  if (info.InodeSize == 0) info.InodeSize = 256;
  rc = CheckParameters();
  if (rc != EXT4_ERR_OK) return releaseDevice(rc);

  const std::uint64_t groups = CeilDiv(blocks, info.BlocksPerGroup);
  // Whole inode-table blocks, and whole bitmap bytes: e2fsck reads an inode
  // bitmap in bytes, so a count that is no multiple of 8 loses its last
  // inodes (with the default sizes the first rule already gives 16).
  const std::uint64_t step = std::max<std::uint64_t>(info.BlockSize / info.InodeSize, 8);
  const std::uint64_t perGroup = CeilDiv(CeilDiv(info.InodeCount, groups), step) * step;
  if (perGroup > std::min(8 * info.BlockSize, kMaxPerGroup) ||
      perGroup * groups > std::numeric_limits<std::uint32_t>::max())
    return releaseDevice(EXT4_ERR_INVAL);
  info.InodesPerGroup = static_cast<std::uint32_t>(perGroup);
  info.InodeCount = static_cast<std::uint32_t>(perGroup * groups);

  info.FeatureCompat = EXT4_FCOM_DIR_INDEX;
  info.FeatureIncompat = EXT4_FINCOM_FILETYPE;
  info.FeatureRoCompat = EXT4_FRO_COM_SPARSE_SUPER | EXT4_FRO_COM_LARGE_FILE;
  if (info.WithJournal) info.FeatureCompat |= EXT4_FCOM_HAS_JOURNAL;
  if (info.DescSize == 0) info.DescSize = 32;
  info.ReservedGdtBlocks = 0;
  if (!CompleteRandomUuid(&info.Uuid) || !CompleteRandomUuid(&info.HashSeed)) return releaseDevice(EXT4_ERR_IO);

  ext4_bcache cache{};
  ext4_block_set_lb_size(&m_BlockDev, info.BlockSize);
  ReportProgress(50);

  rc = ext4_bcache_init_dynamic(&cache, 8, info.BlockSize);
  if (rc != EXT4_ERR_OK) return releaseDevice(rc);

  const auto releaseCache = [this, &cache](bool writeBack) {
    if (writeBack) (void)ext4_block_cache_write_back(&m_BlockDev, 0);
    ext4_bcache_fini_dynamic(&cache);
    m_BlockDev.bc = nullptr;
    (void)ext4_block_fini(&m_BlockDev);
  };

  bool writeBack = false;
  rc = ext4_block_bind_bcache(&m_BlockDev, &cache);
  if (rc == EXT4_ERR_OK) {
    rc = ext4_block_cache_write_back(&m_BlockDev, 1);
    writeBack = rc == EXT4_ERR_OK;
  }
  if (rc == EXT4_ERR_OK) rc = WriteMetadata();
  if (rc == EXT4_ERR_OK) rc = ext4_fs_init(&m_Fs, &m_BlockDev, false);
  if (rc != EXT4_ERR_OK) {
    releaseCache(writeBack);
    return rc;
  }

  rc = InitialiseFileSystem();

  const int closeRc = ext4_fs_fini(&m_Fs);
  const int flushRc = ext4_block_cache_write_back(&m_BlockDev, 0);
  ext4_bcache_fini_dynamic(&cache);
  m_BlockDev.bc = nullptr;
  (void)ext4_block_fini(&m_BlockDev);
  if (rc == EXT4_ERR_OK) rc = closeRc != EXT4_ERR_OK ? closeRc : flushRc;
  return rc;
}
