// First half of the classic set's creation: geometry, superblock copies,
// descriptor tables and empty bitmaps, written before the kit opens the file
// system.
#include "mkfs.h"

#include <algorithm>
#include <cstring>

using namespace ext4kit;

namespace {

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Fills one block through the cache without reading it first; `image` null
// gives a block of zeros.
int put_block(ext4_blockdev* bdev, uint64_t lba, const uint8_t* image)
{
    ext4_block block{};
    int rc = ext4_block_get_noread(bdev, &block, lba);
    if (rc != EOK) return rc;
    if (image != nullptr) {
        std::memcpy(block.data, image, bdev->lg_bsize);
    } else {
        std::memset(block.data, 0, bdev->lg_bsize);
    }
    ext4_block_set_dirty(&block);
    return ext4_block_set(bdev, &block);
}

int write_descriptor_block(ClassicMkfs& m, uint32_t block)
{
    const ext4_mkfs_info& info = *m.info;
    for (uint32_t j = 0; j < info.group_count; ++j) {
        const ClassicGroup g = m.group(j, false);
        const uint64_t lba = g.first + (g.super_copy ? 1 : 0) + block;
        const int rc = put_block(m.bdev, lba, m.desc_image);
        if (rc != EOK) return rc;
    }
    // The next table block starts empty, so slots past the last group stay zero.
    std::memset(m.desc_image, 0, info.block_size);
    return EOK;
}

int write_group_descriptors(ClassicMkfs& m)
{
    const ext4_mkfs_info& info = *m.info;
    ext4_sblock sb{};
    ext4_sb_decode(m.sb_image, &sb);
    const uint32_t block_size = ext4_sb_get_block_size(&sb);
    const uint32_t desc_size = std::max<uint32_t>(32, sb.s_desc_size);
    const uint32_t per_block = block_size / desc_size;

    uint32_t slot = 0;
    uint64_t total = 0;
    for (uint32_t i = 0; i < info.group_count; ++i) {
        const ClassicGroup g = m.group(i, i + 1 == info.group_count);
        // Only the blocks that exist count: a short last group has fewer free.
        const uint64_t free = g.blocks - g.used_blocks;

        uint8_t* d = m.desc_image + size_t{slot} * desc_size;
        ext4_bgroup desc{};
        ext4_bg_decode(&sb, d, &desc);
        desc.block_bitmap = g.block_bitmap;
        desc.inode_bitmap = g.inode_bitmap;
        desc.inode_table = g.inode_table;
        desc.free_blocks_count = static_cast<uint16_t>(free);
        desc.free_inodes_count = static_cast<uint16_t>(sb.s_inodes_per_group);
        desc.used_dirs_count = 0;
        desc.flags |= EXT4_BLOCK_GROUP_INODE_UNINIT | EXT4_BLOCK_GROUP_BLOCK_UNINIT;
        ext4_bg_encode(&sb, &desc, d);
        total += free;

        int rc = put_block(m.bdev, g.block_bitmap, nullptr);
        if (rc == EOK) rc = put_block(m.bdev, g.inode_bitmap, nullptr);
        if (rc != EOK) return rc;

        if (++slot == per_block) {
            slot = 0;
            rc = write_descriptor_block(m, i / per_block);
            if (rc != EOK) return rc;
        }
    }
    if (slot > 0) {
        const int rc = write_descriptor_block(m, info.group_count / per_block);
        if (rc != EOK) return rc;
    }
    sb.s_free_blocks_count_lo = static_cast<uint32_t>(total);
    sb.s_free_blocks_count_hi = static_cast<uint32_t>(total >> 32);
    ext4_sb_encode(&sb, m.sb_image);
    return EOK;
}

} // namespace

int ext4kit::classic_write_metadata(ClassicMkfs& m)
{
    ext4_mkfs_info& info = *m.info;
    m.sb_image = nullptr;
    m.desc_image = nullptr;
    info.first_data_block = info.block_size <= 1024 ? 1 : 0;
    info.blocks_count = info.length / info.block_size;
    info.inode_table_blocks =
        static_cast<uint32_t>(ceil_div(uint64_t{info.inodes_per_group} * info.inode_size, info.block_size));
    info.group_count =
        static_cast<uint32_t>(ceil_div(info.blocks_count - info.first_data_block, info.blocks_per_group));
    info.desc_blocks = static_cast<uint32_t>(ceil_div(uint64_t{info.group_count} * info.desc_size, info.block_size));

    // A short last group too small for its own bitmaps and inode table is
    // dropped.  Its size counts from the first data block, and the decision
    // takes the whole span up to the end of its inode table (leading unused
    // blocks included), so that no metadata block lies past the end.
    const uint64_t rest = (info.blocks_count - info.first_data_block) % info.blocks_per_group;
    if (info.group_count > 0 && rest > 0) {
        const ClassicGroup last = m.group(info.group_count - 1, true);
        if (rest < last.metadata_end) {
            info.group_count -= 1;
            info.blocks_count -= rest;
            // The table now describes one group less; a table one block shorter
            // must not leave a block counted as used that nothing marks.
            info.desc_blocks =
                static_cast<uint32_t>(ceil_div(uint64_t{info.group_count} * info.desc_size, info.block_size));
        }
    }
    // Nothing to build on, or too few inodes for the reserved ones, or a full
    // group whose metadata does not fit in it.
    if (info.group_count == 0 || info.inodes_per_group < 11) return EXT4_ERR_INVAL;
    if (m.group(0, false).metadata_end > info.blocks_per_group) return EXT4_ERR_INVAL;

    std::unique_ptr<uint8_t[]> super_block = mkfs_work_buffer(EXT4_SUPERBLOCK_SIZE);
    if (!super_block) return EXT4_ERR_NOMEM;
    std::unique_ptr<uint8_t[]> desc_block = mkfs_work_buffer(info.block_size);
    if (!desc_block) return EXT4_ERR_NOMEM;
    m.sb_image = super_block.get();
    m.desc_image = desc_block.get();

    classic_fill_superblock(m);
    int rc = write_group_descriptors(m);

    // Each copy names the group that holds it.
    ext4_sblock copy{};
    ext4_sb_decode(m.sb_image, &copy);
    const auto write_copy = [&](uint32_t group, uint64_t offset) {
        copy.s_block_group_nr = static_cast<uint16_t>(group);
        ext4_sb_encode(&copy, m.sb_image);
        return ext4_block_writebytes(m.bdev, offset, m.sb_image, EXT4_SUPERBLOCK_SIZE);
    };
    // Backup copies first, the primary last.
    for (uint32_t i = 1; rc == EOK && i < info.group_count; ++i) {
        if (!m.group(i, false).super_copy) continue;
        rc = write_copy(i, (info.first_data_block + uint64_t{i} * info.blocks_per_group) * info.block_size);
    }
    if (rc == EOK) rc = write_copy(0, EXT4_SUPERBLOCK_OFFSET);

    m.sb_image = nullptr;
    m.desc_image = nullptr;
    return rc;
}

void ext4kit::classic_fill_superblock(ClassicMkfs& m)
{
    const ext4_mkfs_info& info = *m.info;
    // Every field not set here stays zero.
    ext4_sblock sb{};
    const uint32_t inodes = info.inodes_per_group * info.group_count;
    const uint32_t log_block = mkfs_log2(info.block_size / 1024);
    sb.s_inodes_count = inodes;
    sb.s_blocks_count_lo = static_cast<uint32_t>(info.blocks_count);
    sb.s_r_blocks_count_lo = 0;
    sb.s_free_blocks_count_lo = static_cast<uint32_t>(info.blocks_count);
    sb.s_free_inodes_count = inodes;
    sb.s_first_data_block = info.first_data_block;
    sb.s_log_block_size = log_block;
    sb.s_log_cluster_size = log_block;
    sb.s_blocks_per_group = info.blocks_per_group;
    sb.s_clusters_per_group = info.blocks_per_group;
    sb.s_inodes_per_group = info.inodes_per_group;
    sb.s_mnt_count = 0;
    sb.s_max_mnt_count = 0xFFFF;
    sb.s_magic = EXT4_SUPERBLOCK_MAGIC;
    sb.s_state = EXT4_SUPERBLOCK_STATE_VALID_FS;
    sb.s_errors = 2; // remount read-only
    sb.s_minor_rev_level = 0;
    sb.s_creator_os = 0; // Linux
    sb.s_rev_level = 1;  // dynamic inode sizes
    sb.s_first_ino = 11;
    sb.s_inode_size = static_cast<uint16_t>(info.inode_size);
    sb.s_block_group_nr = 0;
    sb.s_feature_compat = info.feature_compat;
    sb.s_feature_incompat = info.feature_incompat;
    sb.s_feature_ro_compat = info.feature_ro_compat;
    std::memcpy(sb.s_uuid, info.uuid, sizeof info.uuid);
    std::memcpy(sb.s_volume_name, info.label, strnlen(info.label, 16));
    sb.s_reserved_gdt_blocks = static_cast<uint16_t>(m.reserved_gdt);
    sb.s_journal_inum = (info.feature_compat & EXT4_FCOM_HAS_JOURNAL) != 0 ? EXT4_INODE_JOURNAL : 0;
    ext4_sb_set_hash_seed(&sb, info.hash_seed);
    sb.s_def_hash_version = EXT2_HTREE_HALF_MD4;
    sb.s_jnl_backup_type = 1; // s_jnl_blocks holds a copy of the journal inode's map
    sb.s_desc_size = info.desc_size;
    sb.s_blocks_count_hi = static_cast<uint32_t>(info.blocks_count >> 32);
    sb.s_free_blocks_count_hi = static_cast<uint32_t>(info.blocks_count >> 32);
    sb.s_min_extra_isize = 28;
    sb.s_want_extra_isize = 28;
    sb.s_flags = EXT4_SUPERBLOCK_FLAGS_SIGNED_HASH;
    sb.s_checksum_type = 1;
    ext4_sb_encode(&sb, m.sb_image);
}
