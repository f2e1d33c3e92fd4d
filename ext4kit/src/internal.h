// Declarations shared by the kit's own source files (not part of the public API).
#pragma once

#include "ext4.h"

#include <cstdint>
#include <vector>

struct ext4_buf {
    uint64_t lba;
    uint32_t refctr;
    uint32_t lru;
    bool valid;   // holds a block
    bool dirty;   // differs from the device
    bool changed; // marked dirty since it was last taken (for the journal hook)
    uint8_t* data;
};

namespace ext4kit {

using Bytes = std::vector<uint8_t>;

// --- block layer helpers ---
// Drops cached copies of blocks [lba, lba+cnt) that nobody holds (their content is
// no longer wanted: the blocks were freed or are overwritten as file data).
void bcache_forget(ext4_blockdev* bdev, uint64_t lba, uint64_t cnt);
// Whole block into / from a caller's buffer, through the cache.
[[nodiscard]] int block_load(ext4_blockdev* bdev, uint64_t lba, uint8_t* out);
[[nodiscard]] int block_store(ext4_blockdev* bdev, uint64_t lba, const uint8_t* in);

// --- features ---
// Checks the superblock's feature words: EXT4_ERR_NOTSUP for a file system the kit
// cannot read, or cannot write when `read_only` is false. Sets fs->write_refusal.
[[nodiscard]] int fs_check_features(ext4_fs* fs, bool read_only);
// Records why the kit refuses something (see ext4_last_refusal); EXT4_ERR_NOTSUP.
int note_refusal(const char* fmt, ...);

// --- file-system helpers ---
bool fs_writable(const ext4_fs* fs);
[[nodiscard]] int fs_check_writable(const ext4_fs* fs);
bool fs_block_valid(const ext4_fs* fs, uint64_t b); // a data-area block number
uint32_t fs_inodes_per_group(const ext4_fs* fs);
uint32_t fs_blocks_per_group(const ext4_fs* fs);
bool fs_has_filetype(const ext4_fs* fs);
// Descriptor as stored (no uninit handling), validated.
[[nodiscard]] int fs_read_desc(ext4_fs* fs, uint32_t bgid, ext4_bgroup* bg);
[[nodiscard]] int fs_write_desc(ext4_fs* fs, uint32_t bgid, const ext4_bgroup* bg);
uint64_t fs_group_first(const ext4_fs* fs, uint32_t bgid);
// Blocks at the start of a group taken by its superblock and descriptor copies.
uint32_t fs_group_super_blocks(const ext4_fs* fs, uint32_t bgid);
// A group's bitmap, taken from the cache and checked against its checksum; an
// uninitialised one is built first (the descriptor record then changes: put it).
[[nodiscard]] int fs_load_block_bitmap(ext4_block_group_ref* gref, ext4_block* b);
[[nodiscard]] int fs_load_inode_bitmap(ext4_block_group_ref* gref, ext4_block* b);
// Writes the superblock image with the given state word to the primary position.
[[nodiscard]] int fs_write_sb_state(ext4_fs* fs, uint16_t state);
// The state word while mounted read-write: not clean, unless the journal runs (see
// ext4_fs_init). Never an error that was not found.
uint16_t fs_in_use_state(const ext4_fs* fs);
// Allocates the lowest free inode at or above `min_index`.
[[nodiscard]] int fs_alloc_inode_from(ext4_fs* fs, ext4_inode_ref* ref, int filetype, uint32_t min_index);
// Clears the inode's bit and counts it free (and one directory less). The journal keeps
// a freed number from naming another file before the commit, as the committed state may
// still use it; `held` false spares that for an inode that the running transaction
// itself took.
[[nodiscard]] int fs_free_inode_bit(ext4_fs* fs, uint32_t ino, bool is_dir, bool held = true);
// Where an inode's first data block should go: the start of its (flex) group.
uint64_t fs_inode_goal(const ext4_fs* fs, uint32_t ino);
// Takes up to `want` free blocks in a row, near `goal`: `*len` (>= 1) from `*start`.
// Blocks that file data will go to directly (`for_data`) are never ones that
// uncommitted work freed.
[[nodiscard]] int balloc_alloc_run(ext4_fs* fs, uint64_t goal, uint32_t want, bool for_data, uint64_t* start,
                                   uint32_t* len);
// One block (see balloc_alloc_run).
[[nodiscard]] int fs_alloc_block(ext4_fs* fs, uint64_t goal, bool for_data, uint64_t* fblock);
[[nodiscard]] int inode_location(ext4_fs* fs, uint32_t index, uint64_t* blk, uint32_t* off, bool* uninit);
[[nodiscard]] int inode_zero_record(ext4_fs* fs, uint32_t index);
// An empty extent tree in i_block and the extents flag.
void inode_init_extents(ext4_inode* inode);
// Stamps the chosen times (EXT4_STAMP_*) with the kit's clock; the inode is then dirty.
void inode_touch(ext4_inode_ref* ref, uint32_t which);
// Adds (or with a negative count removes) file-system blocks to i_blocks.
void inode_add_blocks(ext4_inode_ref* ref, int64_t fs_blocks);

// --- block map (classic) ---
uint64_t inode_max_blocks(const ext4_fs* fs, const ext4_inode* inode);
// Maps `iblock`, allocating the block and any map blocks when it is a hole. `goal`
// is where to look for free space; `data`: the block will be written directly (see
// balloc_alloc_run).
[[nodiscard]] int inode_map_alloc(ext4_inode_ref* ref, uint32_t iblock, uint64_t goal, bool data, uint64_t* fblock,
                                  bool* allocated);
// Allocates the map blocks (not the blocks themselves) that logical blocks `first`
// to `last` of a block-mapped file lack, in an area of their own ahead of
// `data_goal` (fs->map_goal).  Made before the data, they keep it one run on the
// device, and themselves in runs for the checkpoint.
[[nodiscard]] int inode_map_prepare(ext4_inode_ref* ref, uint32_t first, uint32_t last, uint64_t data_goal);
[[nodiscard]] int blockmap_get(ext4_inode_ref* ref, uint32_t iblock, uint64_t* fblock);
[[nodiscard]] int blockmap_append(ext4_inode_ref* ref, uint64_t* fblock, uint32_t* iblock);
[[nodiscard]] int blockmap_truncate(ext4_inode_ref* ref, uint64_t new_size);
// A symbolic link whose target (under 60 bytes) is kept in the inode's block map
// instead of a block; the target's bytes.
bool inode_is_fast_symlink(const ext4_fs* fs, const ext4_inode* in);
void inode_fast_symlink_target(const ext4_inode* in, uint8_t out[60]);

// --- directories ---
uint32_t dirent_rec_len_decode(uint32_t bs, uint16_t raw);
uint16_t dirent_rec_len_encode(uint32_t bs, uint32_t len);
inline uint32_t dirent_min_len(uint32_t name_len) { return (8 + name_len + 3) & ~3u; }
uint8_t mode_to_file_type(uint32_t mode);

struct Dirent {
    uint32_t inode;
    uint32_t rec_len;
    uint32_t name_len;
    uint8_t type;
    uint32_t off;
};
// Parses the entry at `off` of a directory block; false when it breaks the rules.
bool dirent_parse(const ext4_fs* fs, const uint8_t* blk, uint32_t off, Dirent* de);
void dirent_write(const ext4_fs* fs, uint8_t* blk, uint32_t off, uint32_t inode, uint32_t rec_len,
                  const char* name, uint32_t name_len, uint8_t type);
// Where the entries of a leaf block end (the checksum tail follows with metadata_csum).
uint32_t dir_block_end(const ext4_fs* fs);
// Checks the checksum of directory block `iblock` (a leaf or an index block).
[[nodiscard]] int dir_block_verify(ext4_inode_ref* dir, uint32_t iblock, const uint8_t* blk);
// Seals a leaf block (its tail) and stores it.
[[nodiscard]] int dir_store_leaf(ext4_inode_ref* dir, uint64_t pblk, uint8_t* blk);
// An empty leaf: one unused entry up to the tail.
void dir_init_leaf(const ext4_fs* fs, uint8_t* blk);
[[nodiscard]] int dir_block_count(const ext4_inode_ref* dir, uint32_t* count);
[[nodiscard]] int dir_load_block(ext4_inode_ref* dir, uint32_t iblock, uint8_t* out, uint64_t* fblock = nullptr);
[[nodiscard]] int dir_linear_find(ext4_inode_ref* dir, const char* name, uint32_t len, uint32_t* ino, uint8_t* type);
[[nodiscard]] int dir_linear_add(ext4_inode_ref* dir, const char* name, uint32_t len, uint32_t ino, uint8_t type);
// Puts an entry into one block if it has room; true when placed.
bool dir_block_insert(const ext4_fs* fs, uint8_t* blk, const char* name, uint32_t len, uint32_t ino, uint8_t type);
// Searches one block; returns the offset of the entry or -1, or -2 when corrupt.
[[nodiscard]] long dir_block_find(const ext4_fs* fs, const uint8_t* blk, const char* name, uint32_t len, Dirent* out);
[[nodiscard]] int dir_block_remove(const ext4_fs* fs, uint8_t* blk, const char* name, uint32_t len, bool* removed);

bool dx_usable(const ext4_fs* fs, const ext4_inode* inode);
// Result codes: 0 found/added, ENOENT not found; `fallback` set when the index is
// unusable and the caller should treat the directory linearly.
[[nodiscard]] int dx_find(ext4_inode_ref* dir, const char* name, uint32_t len, uint32_t* ino, uint8_t* type, bool* fallback);
[[nodiscard]] int dx_add(ext4_inode_ref* dir, const char* name, uint32_t len, uint32_t ino, uint8_t type, bool* fallback);
int dir_hash_version(const ext4_fs* fs, uint8_t root_version);

} // namespace ext4kit
