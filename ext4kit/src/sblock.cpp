// Superblock record: decoding, encoding and geometry derived from it.
#include "internal.h"
#include "protocol/le.h"

#include <cstring>

using namespace ext4kit;

void ext4_sb_decode(const uint8_t* r, ext4_sblock* sb)
{
    std::memcpy(sb->raw, r, EXT4_SUPERBLOCK_SIZE);
    sb->s_inodes_count = le::Get32(r + 0x00);
    sb->s_blocks_count_lo = le::Get32(r + 0x04);
    sb->s_r_blocks_count_lo = le::Get32(r + 0x08);
    sb->s_free_blocks_count_lo = le::Get32(r + 0x0C);
    sb->s_free_inodes_count = le::Get32(r + 0x10);
    sb->s_first_data_block = le::Get32(r + 0x14);
    sb->s_log_block_size = le::Get32(r + 0x18);
    sb->s_log_cluster_size = le::Get32(r + 0x1C);
    sb->s_blocks_per_group = le::Get32(r + 0x20);
    sb->s_clusters_per_group = le::Get32(r + 0x24);
    sb->s_inodes_per_group = le::Get32(r + 0x28);
    sb->s_mtime = le::Get32(r + 0x2C);
    sb->s_wtime = le::Get32(r + 0x30);
    sb->s_mnt_count = le::Get16(r + 0x34);
    sb->s_max_mnt_count = le::Get16(r + 0x36);
    sb->s_magic = le::Get16(r + 0x38);
    sb->s_state = le::Get16(r + 0x3A);
    sb->s_errors = le::Get16(r + 0x3C);
    sb->s_minor_rev_level = le::Get16(r + 0x3E);
    sb->s_lastcheck = le::Get32(r + 0x40);
    sb->s_checkinterval = le::Get32(r + 0x44);
    sb->s_creator_os = le::Get32(r + 0x48);
    sb->s_rev_level = le::Get32(r + 0x4C);
    sb->s_def_resuid = le::Get16(r + 0x50);
    sb->s_def_resgid = le::Get16(r + 0x52);
    sb->s_first_ino = le::Get32(r + 0x54);
    sb->s_inode_size = le::Get16(r + 0x58);
    sb->s_block_group_nr = le::Get16(r + 0x5A);
    sb->s_feature_compat = le::Get32(r + 0x5C);
    sb->s_feature_incompat = le::Get32(r + 0x60);
    sb->s_feature_ro_compat = le::Get32(r + 0x64);
    std::memcpy(sb->s_uuid, r + 0x68, 16);
    std::memcpy(sb->s_volume_name, r + 0x78, 16);
    std::memcpy(sb->s_last_mounted, r + 0x88, 64);
    sb->s_algorithm_usage_bitmap = le::Get32(r + 0xC8);
    sb->s_prealloc_blocks = r[0xCC];
    sb->s_prealloc_dir_blocks = r[0xCD];
    sb->s_reserved_gdt_blocks = le::Get16(r + 0xCE);
    std::memcpy(sb->s_journal_uuid, r + 0xD0, 16);
    sb->s_journal_inum = le::Get32(r + 0xE0);
    sb->s_journal_dev = le::Get32(r + 0xE4);
    sb->s_last_orphan = le::Get32(r + 0xE8);
    for (int i = 0; i < 4; ++i) sb->s_hash_seed[i] = le::Get32(r + 0xEC + 4 * i);
    sb->s_def_hash_version = r[0xFC];
    sb->s_jnl_backup_type = r[0xFD];
    sb->s_desc_size = le::Get16(r + 0xFE);
    sb->s_default_mount_opts = le::Get32(r + 0x100);
    sb->s_first_meta_bg = le::Get32(r + 0x104);
    sb->s_mkfs_time = le::Get32(r + 0x108);
    for (int i = 0; i < 17; ++i) sb->s_jnl_blocks[i] = le::Get32(r + 0x10C + 4 * i);
    sb->s_blocks_count_hi = le::Get32(r + 0x150);
    sb->s_r_blocks_count_hi = le::Get32(r + 0x154);
    sb->s_free_blocks_count_hi = le::Get32(r + 0x158);
    sb->s_min_extra_isize = le::Get16(r + 0x15C);
    sb->s_want_extra_isize = le::Get16(r + 0x15E);
    sb->s_flags = le::Get32(r + 0x160);
    sb->s_raid_stride = le::Get16(r + 0x164);
    sb->s_mmp_update_interval = le::Get16(r + 0x166);
    sb->s_mmp_block = le::Get64(r + 0x168);
    sb->s_raid_stripe_width = le::Get32(r + 0x170);
    sb->s_log_groups_per_flex = r[0x174];
    sb->s_checksum_type = r[0x175];
    sb->s_reserved_pad = le::Get16(r + 0x176);
    sb->s_kbytes_written = le::Get64(r + 0x178);
}

void ext4_sb_set_hash_seed(ext4_sblock* sb, const uint8_t* seed16)
{
    for (int i = 0; i < 4; ++i) sb->s_hash_seed[i] = le::Get32(seed16 + 4 * i);
}

void ext4_sb_encode(const ext4_sblock* sb, uint8_t* r)
{
    std::memcpy(r, sb->raw, EXT4_SUPERBLOCK_SIZE);
    le::Put32(r + 0x00, sb->s_inodes_count);
    le::Put32(r + 0x04, sb->s_blocks_count_lo);
    le::Put32(r + 0x08, sb->s_r_blocks_count_lo);
    le::Put32(r + 0x0C, sb->s_free_blocks_count_lo);
    le::Put32(r + 0x10, sb->s_free_inodes_count);
    le::Put32(r + 0x14, sb->s_first_data_block);
    le::Put32(r + 0x18, sb->s_log_block_size);
    le::Put32(r + 0x1C, sb->s_log_cluster_size);
    le::Put32(r + 0x20, sb->s_blocks_per_group);
    le::Put32(r + 0x24, sb->s_clusters_per_group);
    le::Put32(r + 0x28, sb->s_inodes_per_group);
    le::Put32(r + 0x2C, sb->s_mtime);
    le::Put32(r + 0x30, sb->s_wtime);
    le::Put16(r + 0x34, sb->s_mnt_count);
    le::Put16(r + 0x36, sb->s_max_mnt_count);
    le::Put16(r + 0x38, sb->s_magic);
    le::Put16(r + 0x3A, sb->s_state);
    le::Put16(r + 0x3C, sb->s_errors);
    le::Put16(r + 0x3E, sb->s_minor_rev_level);
    le::Put32(r + 0x40, sb->s_lastcheck);
    le::Put32(r + 0x44, sb->s_checkinterval);
    le::Put32(r + 0x48, sb->s_creator_os);
    le::Put32(r + 0x4C, sb->s_rev_level);
    le::Put16(r + 0x50, sb->s_def_resuid);
    le::Put16(r + 0x52, sb->s_def_resgid);
    le::Put32(r + 0x54, sb->s_first_ino);
    le::Put16(r + 0x58, sb->s_inode_size);
    le::Put16(r + 0x5A, sb->s_block_group_nr);
    le::Put32(r + 0x5C, sb->s_feature_compat);
    le::Put32(r + 0x60, sb->s_feature_incompat);
    le::Put32(r + 0x64, sb->s_feature_ro_compat);
    std::memcpy(r + 0x68, sb->s_uuid, 16);
    std::memcpy(r + 0x78, sb->s_volume_name, 16);
    std::memcpy(r + 0x88, sb->s_last_mounted, 64);
    le::Put32(r + 0xC8, sb->s_algorithm_usage_bitmap);
    r[0xCC] = sb->s_prealloc_blocks;
    r[0xCD] = sb->s_prealloc_dir_blocks;
    le::Put16(r + 0xCE, sb->s_reserved_gdt_blocks);
    std::memcpy(r + 0xD0, sb->s_journal_uuid, 16);
    le::Put32(r + 0xE0, sb->s_journal_inum);
    le::Put32(r + 0xE4, sb->s_journal_dev);
    le::Put32(r + 0xE8, sb->s_last_orphan);
    for (int i = 0; i < 4; ++i) le::Put32(r + 0xEC + 4 * i, sb->s_hash_seed[i]);
    r[0xFC] = sb->s_def_hash_version;
    r[0xFD] = sb->s_jnl_backup_type;
    le::Put16(r + 0xFE, sb->s_desc_size);
    le::Put32(r + 0x100, sb->s_default_mount_opts);
    le::Put32(r + 0x104, sb->s_first_meta_bg);
    le::Put32(r + 0x108, sb->s_mkfs_time);
    for (int i = 0; i < 17; ++i) le::Put32(r + 0x10C + 4 * i, sb->s_jnl_blocks[i]);
    le::Put32(r + 0x150, sb->s_blocks_count_hi);
    le::Put32(r + 0x154, sb->s_r_blocks_count_hi);
    le::Put32(r + 0x158, sb->s_free_blocks_count_hi);
    le::Put16(r + 0x15C, sb->s_min_extra_isize);
    le::Put16(r + 0x15E, sb->s_want_extra_isize);
    le::Put32(r + 0x160, sb->s_flags);
    le::Put16(r + 0x164, sb->s_raid_stride);
    le::Put16(r + 0x166, sb->s_mmp_update_interval);
    le::Put64(r + 0x168, sb->s_mmp_block);
    le::Put32(r + 0x170, sb->s_raid_stripe_width);
    r[0x174] = sb->s_log_groups_per_flex;
    r[0x175] = sb->s_checksum_type;
    le::Put16(r + 0x176, sb->s_reserved_pad);
    le::Put64(r + 0x178, sb->s_kbytes_written);
}

uint32_t ext4_sb_get_block_size(const ext4_sblock* sb)
{
    return sb->s_log_block_size > 6 ? 0 : (1024u << sb->s_log_block_size);
}

static bool is_64bit(const ext4_sblock* sb) { return (sb->s_feature_incompat & EXT4_FINCOM_64BIT) != 0; }

uint64_t ext4_sb_get_blocks_cnt(const ext4_sblock* sb)
{
    return sb->s_blocks_count_lo | (is_64bit(sb) ? static_cast<uint64_t>(sb->s_blocks_count_hi) << 32 : 0);
}

uint64_t ext4_sb_get_free_blocks_cnt(const ext4_sblock* sb)
{
    return sb->s_free_blocks_count_lo |
           (is_64bit(sb) ? static_cast<uint64_t>(sb->s_free_blocks_count_hi) << 32 : 0);
}

void ext4_sb_set_free_blocks_cnt(ext4_sblock* sb, uint64_t cnt)
{
    sb->s_free_blocks_count_lo = static_cast<uint32_t>(cnt);
    if (is_64bit(sb)) sb->s_free_blocks_count_hi = static_cast<uint32_t>(cnt >> 32);
}

uint32_t ext4_sb_get_desc_size(const ext4_sblock* sb)
{
    if (!is_64bit(sb)) return 32;
    return sb->s_desc_size < 64 ? 64 : sb->s_desc_size;
}

uint32_t ext4_block_group_cnt(const ext4_sblock* sb)
{
    uint64_t blocks = ext4_sb_get_blocks_cnt(sb);
    if (sb->s_blocks_per_group == 0 || blocks <= sb->s_first_data_block) return 0;
    uint64_t n = (blocks - sb->s_first_data_block + sb->s_blocks_per_group - 1) / sb->s_blocks_per_group;
    return n > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(n);
}

uint32_t ext4_blocks_in_group_cnt(const ext4_sblock* sb, uint32_t bgid)
{
    uint32_t n = ext4_block_group_cnt(sb);
    if (bgid >= n) return 0;
    if (bgid + 1 < n) return sb->s_blocks_per_group;
    uint64_t start = sb->s_first_data_block + static_cast<uint64_t>(bgid) * sb->s_blocks_per_group;
    return static_cast<uint32_t>(ext4_sb_get_blocks_cnt(sb) - start);
}

static bool is_power_of(uint32_t n, uint32_t base)
{
    while (n > 1 && n % base == 0) n /= base;
    return n == 1;
}

bool ext4_sb_sparse(uint32_t group)
{
    if (group <= 1) return true;
    if (group % 2 == 0) return false;
    return is_power_of(group, 3) || is_power_of(group, 5) || is_power_of(group, 7);
}

bool ext4_sb_is_super_in_bg(const ext4_sblock* sb, uint32_t group)
{
    if (!(sb->s_feature_ro_compat & EXT4_FRO_COM_SPARSE_SUPER)) return true;
    return ext4_sb_sparse(group);
}
