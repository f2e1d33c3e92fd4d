// The partition as the kit's block device: 512-byte physical blocks that map
// one to one onto the partition's sectors.
#include <limits>

#include "ext4part/ext3_partition.h"
#include "ext4part/stale_mount.h"

namespace {

CExt3Partition* Owner(const ext4_blockdev* bdev) {
  if (bdev == nullptr || bdev->bdif == nullptr) return nullptr;
  return static_cast<CExt3Partition*>(bdev->bdif->p_user);
}

// Sector numbers travel as signed 32-bit values, so a device reaches sector
// 2^31 - 1 at most.  A request beyond that must fail rather than wrap onto
// the start of the partition.
bool ReachableSectors(std::uint64_t first, std::uint32_t count) {
  constexpr std::uint64_t kLimit = std::uint64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  return first < kLimit && count <= kLimit - first;
}

}  // namespace

CExt3Partition::CExt3Partition() { InitBlockDevice(); }

CExt3Partition::~CExt3Partition() { ext4part::ForgetPartition(this); }

void CExt3Partition::InitBlockDevice() {
  // The kit must not keep a mount on records that are about to change.
  ext4part::ForgetPartition(this);
  m_BlockDev = ext4_blockdev{};
  m_BlockDev.bdif = &m_BlockDevIface;
  m_BlockDev.part_offset = 0;
  m_BlockDev.part_size = m_nLength;
  m_BlockDev.bc = nullptr;
  m_BlockDev.fs = &m_Fs;
  m_BlockDev.journal = nullptr;

  m_BlockDevIface = ext4_blockdev_iface{};
  m_BlockDevIface.open = &CExt3Partition::DevOpen;
  m_BlockDevIface.bread = &CExt3Partition::DevRead;
  m_BlockDevIface.bwrite = &CExt3Partition::DevWrite;
  m_BlockDevIface.close = &CExt3Partition::DevOpen;
  m_BlockDevIface.ph_bsize = kSectorSize;
  m_BlockDevIface.ph_bcnt = m_nLength / kSectorSize;
  m_BlockDevIface.ph_bbuf = m_BlockBuf.data();
  m_BlockDevIface.p_user = this;
  m_BlockDevIface.flush = &CExt3Partition::DevFlush;
  // A whole multiple of the sector size, so the kit cannot refuse it.
  static_cast<void>(ext4_block_combine_writes(&m_BlockDev, kCombinedWriteBytes));

  m_Fs = ext4_fs{};
}

int CExt3Partition::DevOpen(ext4_blockdev* bdev) { return Owner(bdev) != nullptr ? EXT4_ERR_OK : EXT4_ERR_IO; }

int CExt3Partition::DevRead(ext4_blockdev* bdev, void* buf, std::uint64_t blk_id, std::uint32_t blk_cnt) {
  CExt3Partition* owner = Owner(bdev);
  if (owner == nullptr || !ReachableSectors(blk_id, blk_cnt)) return EXT4_ERR_IO;
  return owner->ReadSectors(static_cast<std::int32_t>(blk_id), blk_cnt, buf) ? EXT4_ERR_OK : EXT4_ERR_IO;
}

int CExt3Partition::DevFlush(ext4_blockdev* bdev) {
  CExt3Partition* owner = Owner(bdev);
  return owner != nullptr && owner->Flush() ? EXT4_ERR_OK : EXT4_ERR_IO;
}

int CExt3Partition::DevWrite(ext4_blockdev* bdev, const void* buf, std::uint64_t blk_id, std::uint32_t blk_cnt) {
  CExt3Partition* owner = Owner(bdev);
  if (owner == nullptr || !ReachableSectors(blk_id, blk_cnt)) return EXT4_ERR_IO;
  return owner->WriteSectors(static_cast<std::int32_t>(blk_id), blk_cnt, buf) ? EXT4_ERR_OK : EXT4_ERR_IO;
}
