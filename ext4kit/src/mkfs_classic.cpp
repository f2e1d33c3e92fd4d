// The classic set's creation: its parameters, the order of the whole creation
// and what is undone when a step fails.
#include "mkfs.h"

#include <algorithm>
#include <limits>

using namespace ext4kit;

namespace {

// Group descriptors are 32 bytes without the 64bit feature, so a group's
// free block and inode counts are 16 bits wide.
constexpr uint32_t kMaxPerGroup = 65528;
constexpr uint16_t kDescSize = 32;

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Limits of the on-disk format that the computations below rely on (they
// divide by these values, size buffers with them and store them in 16-bit
// counts).
bool parameters_valid(const ext4_mkfs_info& info)
{
    if (info.desc_size != 0 && info.desc_size != kDescSize) return false;
    const uint32_t bpg = info.blocks_per_group;
    return bpg >= 8 && bpg <= std::min(8 * info.block_size, kMaxPerGroup) && bpg % 8 == 0;
}

} // namespace

int ext4kit::classic_mkfs(ext4_blockdev* bdev, ext4_mkfs_info* info)
{
    uint64_t blocks64 = bdev->lg_bcnt;
    if (info->length) blocks64 = std::min<uint64_t>(blocks64, info->length / info->block_size);
    info->length = blocks64 * info->block_size;
    // Without the 64bit feature block numbers are 32 bits wide.
    if (blocks64 == 0 || blocks64 > std::numeric_limits<uint32_t>::max()) return EXT4_ERR_INVAL;
    const uint32_t blocks = static_cast<uint32_t>(blocks64);

    const bool journal = (info->feature_compat & EXT4_FCOM_HAS_JOURNAL) != 0 && !info->no_journal;
    if (!journal) info->feature_compat &= ~EXT4_FCOM_HAS_JOURNAL;
    if (journal && info->journal_blocks == 0) info->journal_blocks = mkfs_default_journal_blocks(blocks);
    if (info->blocks_per_group == 0) info->blocks_per_group = std::min(8 * info->block_size, kMaxPerGroup);
    if (info->inode_count == 0) info->inode_count = static_cast<uint32_t>(blocks64 * info->block_size / info->inode_ratio);
    if (!parameters_valid(*info)) return EXT4_ERR_INVAL;

    const uint64_t groups = ceil_div(blocks, info->blocks_per_group);
    // Whole inode-table blocks, and whole bitmap bytes: e2fsck reads an inode
    // bitmap in bytes, so a count that is no multiple of 8 loses its last
    // inodes (with the default sizes the first rule already gives 16).
    const uint64_t step = std::max<uint64_t>(info->block_size / info->inode_size, 8);
    const uint64_t per_group = ceil_div(ceil_div(info->inode_count, groups), step) * step;
    if (per_group > std::min(8 * info->block_size, kMaxPerGroup) ||
        per_group * groups > std::numeric_limits<uint32_t>::max())
        return EXT4_ERR_INVAL;
    info->inodes_per_group = static_cast<uint32_t>(per_group);
    info->inode_count = static_cast<uint32_t>(per_group * groups);
    info->desc_size = kDescSize;

    ClassicMkfs m;
    m.info = info;
    m.bdev = bdev;
    m.progress(50);

    ext4_bcache cache{};
    int rc = ext4_bcache_init_dynamic(&cache, 8, info->block_size);
    if (rc != EOK) return rc;

    rc = ext4_block_bind_bcache(bdev, &cache);
    bool write_back = false;
    if (rc == EOK) {
        rc = ext4_block_cache_write_back(bdev, 1);
        write_back = rc == EOK;
    }
    if (rc == EOK) rc = classic_write_metadata(m);
    if (rc == EOK) rc = ext4_fs_init(&m.fs, bdev, false);
    if (rc != EOK) {
        if (write_back) (void)ext4_block_cache_write_back(bdev, 0);
        ext4_bcache_fini_dynamic(&cache);
        bdev->bc = nullptr;
        return rc;
    }

    rc = classic_initialise(m);

    const int close_rc = ext4_fs_fini(&m.fs);
    const int flush_rc = ext4_block_cache_write_back(bdev, 0);
    ext4_bcache_fini_dynamic(&cache);
    bdev->bc = nullptr;
    if (rc == EOK) rc = close_rc != EOK ? close_rc : flush_rc;
    return rc;
}
