// The ext4 kit's on-disk records: the constants of the ext4 and JBD2 formats
// as they are stored, and the decoded superblock, group descriptor and inode
// records with their field-by-field codecs.  The kit's operations are in
// ext4.h, which includes this; nothing here does I/O.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------
// On-disk constants.
// ---------------------------------------------------------------------------------
#define EXT4_SUPERBLOCK_OFFSET 1024u
#define EXT4_SUPERBLOCK_SIZE 1024u
#define EXT4_SUPERBLOCK_MAGIC 0xEF53u
#define EXT4_MIN_BLOCK_SIZE 1024u
#define EXT4_MAX_BLOCK_SIZE 65536u

#define EXT4_FCOM_DIR_PREALLOC 0x0001u
#define EXT4_FCOM_IMAGIC_INODES 0x0002u
#define EXT4_FCOM_HAS_JOURNAL 0x0004u
#define EXT4_FCOM_EXT_ATTR 0x0008u
#define EXT4_FCOM_RESIZE_INODE 0x0010u
#define EXT4_FCOM_DIR_INDEX 0x0020u
#define EXT4_FCOM_LAZY_BG 0x0040u
#define EXT4_FCOM_EXCLUDE_BITMAP 0x0100u
#define EXT4_FCOM_SPARSE_SUPER2 0x0200u
#define EXT4_FCOM_FAST_COMMIT 0x0400u
#define EXT4_FCOM_STABLE_INODES 0x0800u
#define EXT4_FCOM_ORPHAN_FILE 0x1000u

#define EXT4_FINCOM_COMPRESSION 0x0001u
#define EXT4_FINCOM_FILETYPE 0x0002u
#define EXT4_FINCOM_RECOVER 0x0004u
#define EXT4_FINCOM_JOURNAL_DEV 0x0008u
#define EXT4_FINCOM_META_BG 0x0010u
#define EXT4_FINCOM_EXTENTS 0x0040u
#define EXT4_FINCOM_64BIT 0x0080u
#define EXT4_FINCOM_MMP 0x0100u
#define EXT4_FINCOM_FLEX_BG 0x0200u
#define EXT4_FINCOM_EA_INODE 0x0400u
#define EXT4_FINCOM_DIRDATA 0x1000u
#define EXT4_FINCOM_CSUM_SEED 0x2000u
#define EXT4_FINCOM_LARGEDIR 0x4000u
#define EXT4_FINCOM_INLINE_DATA 0x8000u
#define EXT4_FINCOM_ENCRYPT 0x10000u
#define EXT4_FINCOM_CASEFOLD 0x20000u

#define EXT4_FRO_COM_SPARSE_SUPER 0x0001u
#define EXT4_FRO_COM_LARGE_FILE 0x0002u
#define EXT4_FRO_COM_HUGE_FILE 0x0008u
#define EXT4_FRO_COM_GDT_CSUM 0x0010u
#define EXT4_FRO_COM_DIR_NLINK 0x0020u
#define EXT4_FRO_COM_EXTRA_ISIZE 0x0040u
#define EXT4_FRO_COM_QUOTA 0x0100u
#define EXT4_FRO_COM_BIGALLOC 0x0200u
#define EXT4_FRO_COM_METADATA_CSUM 0x0400u
#define EXT4_FRO_COM_READONLY 0x1000u
#define EXT4_FRO_COM_PROJECT 0x2000u
#define EXT4_FRO_COM_SHARED_BLOCKS 0x4000u
#define EXT4_FRO_COM_VERITY 0x8000u
#define EXT4_FRO_COM_ORPHAN_PRESENT 0x10000u

#define EXT4_SUPERBLOCK_STATE_VALID_FS 0x0001u
#define EXT4_SUPERBLOCK_STATE_ERROR_FS 0x0002u
#define EXT4_SUPERBLOCK_FLAGS_SIGNED_HASH 0x0001u
#define EXT4_SUPERBLOCK_FLAGS_UNSIGNED_HASH 0x0002u

#define EXT4_BLOCK_GROUP_INODE_UNINIT 0x0001u
#define EXT4_BLOCK_GROUP_BLOCK_UNINIT 0x0002u
#define EXT4_BLOCK_GROUP_ITABLE_ZEROED 0x0004u

#define EXT4_INODE_MODE_FIFO 0x1000u
#define EXT4_INODE_MODE_CHARDEV 0x2000u
#define EXT4_INODE_MODE_DIRECTORY 0x4000u
#define EXT4_INODE_MODE_BLOCKDEV 0x6000u
#define EXT4_INODE_MODE_FILE 0x8000u
#define EXT4_INODE_MODE_SOFTLINK 0xA000u
#define EXT4_INODE_MODE_SOCKET 0xC000u
#define EXT4_INODE_MODE_TYPE_MASK 0xF000u

#define EXT4_INODE_FLAG_ENCRYPT 0x00000800u
#define EXT4_INODE_FLAG_INDEX 0x00001000u
#define EXT4_INODE_FLAG_HUGE_FILE 0x00040000u
#define EXT4_INODE_FLAG_EXTENTS 0x00080000u
#define EXT4_INODE_FLAG_VERITY 0x00100000u
#define EXT4_INODE_FLAG_EA_INODE 0x00200000u
#define EXT4_INODE_FLAG_INLINE_DATA 0x10000000u
#define EXT4_INODE_FLAG_CASEFOLD 0x40000000u

#define EXT4_INODE_ROOT_INDEX 2u
#define EXT4_INODE_JOURNAL 8u
#define EXT4_INODE_BLOCKS 15u
#define EXT4_INODE_DIRECT_BLOCKS 12u

// Directory-entry file types (also the `filetype` argument of ext4_fs_alloc_inode).
#define EXT4_DE_UNKNOWN 0
#define EXT4_DE_REG_FILE 1
#define EXT4_DE_DIR 2
#define EXT4_DE_CHRDEV 3
#define EXT4_DE_BLKDEV 4
#define EXT4_DE_FIFO 5
#define EXT4_DE_SOCK 6
#define EXT4_DE_SYMLINK 7

#define EXT4_DIRECTORY_FILENAME_LEN 255u

// Hash versions: 0-2 as stored on disk, 3-5 the same with unsigned characters.
#define EXT2_HTREE_LEGACY 0
#define EXT2_HTREE_HALF_MD4 1
#define EXT2_HTREE_TEA 2
#define EXT2_HTREE_LEGACY_UNSIGNED 3
#define EXT2_HTREE_HALF_MD4_UNSIGNED 4
#define EXT2_HTREE_TEA_UNSIGNED 5

// Mode bits given to new inodes: files rw for all, directories rwx for all.
#define EXT4_NEW_FILE_MODE 0x81B6u
#define EXT4_NEW_DIR_MODE 0x41FFu

// Longest device and mount-point name.
#define EXT4_NAME_MAX 32u

// ---------------------------------------------------------------------------------
// Superblock, group descriptors, inodes (decoded records).
// ---------------------------------------------------------------------------------
struct ext4_sblock {
    uint32_t s_inodes_count;
    uint32_t s_blocks_count_lo;
    uint32_t s_r_blocks_count_lo;
    uint32_t s_free_blocks_count_lo;
    uint32_t s_free_inodes_count;
    uint32_t s_first_data_block;
    uint32_t s_log_block_size;
    uint32_t s_log_cluster_size;
    uint32_t s_blocks_per_group;
    uint32_t s_clusters_per_group;
    uint32_t s_inodes_per_group;
    uint32_t s_mtime;
    uint32_t s_wtime;
    uint16_t s_mnt_count;
    uint16_t s_max_mnt_count;
    uint16_t s_magic;
    uint16_t s_state;
    uint16_t s_errors;
    uint16_t s_minor_rev_level;
    uint32_t s_lastcheck;
    uint32_t s_checkinterval;
    uint32_t s_creator_os;
    uint32_t s_rev_level;
    uint16_t s_def_resuid;
    uint16_t s_def_resgid;
    uint32_t s_first_ino;
    uint16_t s_inode_size;
    uint16_t s_block_group_nr;
    uint32_t s_feature_compat;
    uint32_t s_feature_incompat;
    uint32_t s_feature_ro_compat;
    uint8_t s_uuid[16];
    uint8_t s_volume_name[16];
    uint8_t s_last_mounted[64];
    uint32_t s_algorithm_usage_bitmap;
    uint8_t s_prealloc_blocks;
    uint8_t s_prealloc_dir_blocks;
    uint16_t s_reserved_gdt_blocks;
    uint8_t s_journal_uuid[16];
    uint32_t s_journal_inum;
    uint32_t s_journal_dev;
    uint32_t s_last_orphan;
    uint32_t s_hash_seed[4];
    uint8_t s_def_hash_version;
    uint8_t s_jnl_backup_type;
    uint16_t s_desc_size;
    uint32_t s_default_mount_opts;
    uint32_t s_first_meta_bg;
    uint32_t s_mkfs_time;
    uint32_t s_jnl_blocks[17];
    uint32_t s_blocks_count_hi;
    uint32_t s_r_blocks_count_hi;
    uint32_t s_free_blocks_count_hi;
    uint16_t s_min_extra_isize;
    uint16_t s_want_extra_isize;
    uint32_t s_flags;
    uint16_t s_raid_stride;
    uint16_t s_mmp_update_interval;
    uint64_t s_mmp_block;
    uint32_t s_raid_stripe_width;
    uint8_t s_log_groups_per_flex;
    uint8_t s_checksum_type;
    uint16_t s_reserved_pad;
    uint64_t s_kbytes_written;
    // The 1024 bytes as read: fields not decoded above are written back unchanged.
    uint8_t raw[EXT4_SUPERBLOCK_SIZE];
};

void ext4_sb_decode(const uint8_t* raw1024, struct ext4_sblock* sb);
// The directory hash seed from its 16 stored bytes (as a UUID is written).
void ext4_sb_set_hash_seed(struct ext4_sblock* sb, const uint8_t* seed16);
void ext4_sb_encode(const struct ext4_sblock* sb, uint8_t* raw1024);
uint32_t ext4_sb_get_block_size(const struct ext4_sblock* sb);
uint64_t ext4_sb_get_blocks_cnt(const struct ext4_sblock* sb);
uint64_t ext4_sb_get_free_blocks_cnt(const struct ext4_sblock* sb);
void ext4_sb_set_free_blocks_cnt(struct ext4_sblock* sb, uint64_t cnt);
uint32_t ext4_sb_get_desc_size(const struct ext4_sblock* sb);
uint32_t ext4_block_group_cnt(const struct ext4_sblock* sb);
uint32_t ext4_blocks_in_group_cnt(const struct ext4_sblock* sb, uint32_t bgid);
// True when group `group` holds a superblock copy under the sparse_super rule.
bool ext4_sb_sparse(uint32_t group);
// True when group `group` holds a copy on this file system (sparse_super or not).
bool ext4_sb_is_super_in_bg(const struct ext4_sblock* sb, uint32_t group);

struct ext4_bgroup {
    uint64_t block_bitmap;
    uint64_t inode_bitmap;
    uint64_t inode_table;
    uint32_t free_blocks_count;
    uint32_t free_inodes_count;
    uint32_t used_dirs_count;
    uint16_t flags;
    uint32_t exclude_bitmap;
    uint32_t block_bitmap_csum;
    uint32_t inode_bitmap_csum;
    uint32_t itable_unused;
    uint16_t checksum;
};

// A group descriptor's on-disk bytes (32, or s_desc_size with 64bit) from / into the
// record. Encoding writes the record's fields over `raw` and leaves the rest alone.
void ext4_bg_decode(const struct ext4_sblock* sb, const uint8_t* raw, struct ext4_bgroup* bg);
void ext4_bg_encode(const struct ext4_sblock* sb, const struct ext4_bgroup* bg, uint8_t* raw);

struct ext4_inode {
    uint16_t mode;
    uint32_t uid;   // low and high halves joined
    uint64_t size;  // i_size_lo | i_size_high << 32
    uint32_t atime;
    uint32_t ctime;
    uint32_t mtime;
    uint32_t dtime;
    uint32_t gid;   // low and high halves joined
    uint16_t links_count;
    uint64_t blocks; // i_blocks_lo | l_i_blocks_high << 32 (raw, see get_blocks_count)
    uint32_t flags;
    uint32_t osd1;
    uint32_t blocks_map[EXT4_INODE_BLOCKS]; // i_block[]
    uint32_t generation;
    uint64_t file_acl;
    uint32_t obso_faddr;
    uint16_t checksum_lo;
    uint16_t osd2_reserved;
    uint16_t extra_isize;
    uint16_t checksum_hi;
    uint32_t ctime_extra;
    uint32_t mtime_extra;
    uint32_t atime_extra;
    uint32_t crtime;
    uint32_t crtime_extra;
    uint32_t version_hi;
    uint32_t projid;
};

// A point in time: seconds since 1970-01-01 UTC and nanoseconds.
struct ext4_timestamp {
    int64_t sec;
    uint32_t nsec;
};
// The kit's clock, what it stamps on the inodes it makes and changes: the system's time,
// or the time fixed by ext4_clock_fix (so that tests can compare images byte for byte);
// a null `at` lets it follow the system's time again. One clock for the process.
void ext4_clock_fix(const struct ext4_timestamp* at);
struct ext4_timestamp ext4_clock_now(void);
#define EXT4_STAMP_ATIME 0x1u
#define EXT4_STAMP_CTIME 0x2u
#define EXT4_STAMP_MTIME 0x4u
#define EXT4_STAMP_CRTIME 0x8u
#define EXT4_STAMP_ALL 0xFu
// Sets the chosen times of the inode to `t`: the seconds, and where its record has room
// for them (i_extra_isize) the nanoseconds and the epoch bits that carry dates past
// 2038; without that room the seconds are kept within the signed 32-bit range.
void ext4_inode_stamp(struct ext4_inode* inode, uint32_t which, struct ext4_timestamp t);

void ext4_inode_set_mode(const struct ext4_sblock* sb, struct ext4_inode* inode, uint32_t mode);
void ext4_inode_set_links_cnt(struct ext4_inode* inode, uint16_t cnt);
uint64_t ext4_inode_get_size(const struct ext4_sblock* sb, const struct ext4_inode* inode);
void ext4_inode_set_flag(struct ext4_inode* inode, uint32_t f);
// Allocated space in 512-byte units (fs blocks converted when the inode has HUGE_FILE).
uint64_t ext4_inode_get_blocks_count(const struct ext4_sblock* sb, const struct ext4_inode* inode);
bool ext4_inode_is_type(const struct ext4_sblock* sb, const struct ext4_inode* inode, uint32_t type);

