// ext4_mkfs: one creator for both feature sets. The record is checked and its
// defaults completed here, the device opened and closed here; the set picks the
// layout that places each group's metadata (mkfs_flex.cpp, mkfs_classic*.cpp).
#include "mkfs.h"

using namespace ext4kit;

namespace {

constexpr uint32_t kClassicCompat = EXT4_FCOM_DIR_INDEX;
constexpr uint32_t kClassicIncompat = EXT4_FINCOM_FILETYPE;
constexpr uint32_t kClassicRoCompat = EXT4_FRO_COM_SPARSE_SUPER | EXT4_FRO_COM_LARGE_FILE;

bool pow2(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

bool is_classic_set(const ext4_mkfs_info* info)
{
    return (info->feature_compat & ~EXT4_FCOM_HAS_JOURNAL) == kClassicCompat &&
           info->feature_incompat == kClassicIncompat && info->feature_ro_compat == kClassicRoCompat;
}

} // namespace

int ext4_mkfs(ext4_blockdev* bdev, ext4_mkfs_info* info)
{
    if (!bdev || !bdev->bdif || !info) return EXT4_ERR_INVAL;
    const bool default_set = info->feature_compat == 0 && info->feature_incompat == 0 && info->feature_ro_compat == 0;
    if (!default_set && !is_classic_set(info))
        return note_refusal("mkfs feature set compat 0x%x incompat 0x%x ro_compat 0x%x", info->feature_compat,
                            info->feature_incompat, info->feature_ro_compat);
    if (info->block_size == 0) info->block_size = 4096;
    if (info->inode_size == 0) info->inode_size = 256;
    if (info->inode_ratio == 0) info->inode_ratio = 16384;
    if (!pow2(info->block_size) || info->block_size < 1024 || info->block_size > 65536) return EXT4_ERR_INVAL;
    if (!pow2(info->inode_size) || info->inode_size < 128 || info->inode_size > info->block_size) return EXT4_ERR_INVAL;
    // A ratio is only used when no inode count is given.
    if (info->inode_count == 0 && info->inode_ratio < info->block_size) return EXT4_ERR_INVAL;
    if (info->block_size % bdev->bdif->ph_bsize != 0) return EXT4_ERR_INVAL;
    int rc = ext4_block_init(bdev);
    if (rc != EOK) return rc;
    ext4_block_set_lb_size(bdev, info->block_size);
    // The creators open their own file system on the device: the caller's stays
    // attached to it afterwards.
    ext4_fs* const callers_fs = bdev->fs;
    rc = default_set ? flex_mkfs(bdev, info) : classic_mkfs(bdev, info);
    bdev->fs = callers_fs;
    (void)ext4_block_fini(bdev);
    return rc;
}
