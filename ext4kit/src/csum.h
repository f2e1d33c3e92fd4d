// Metadata checksums: group descriptors (gdt_csum's CRC16 or metadata_csum's CRC32c)
// and, with metadata_csum, the superblock, bitmaps, inodes, extent blocks, directory
// leaves and index nodes. `seal` writes a checksum into an object's bytes, `ok`
// verifies one; both do nothing / accept when the file system has no such checksum.
#pragma once

#include "internal.h"

namespace ext4kit {

bool fs_has_csum(const ext4_fs* fs);        // metadata_csum
bool fs_has_group_csum(const ext4_fs* fs);  // gdt_csum or metadata_csum: group flags are valid
uint32_t fs_csum_seed_of(const ext4_sblock* sb);

// Superblock bytes (1024): by their own feature word.
void sb_seal(uint8_t* raw1024);
bool sb_csum_ok(const uint8_t* raw1024);

uint16_t desc_csum(const ext4_fs* fs, uint32_t bgid, const uint8_t* desc);
uint32_t bitmap_csum(const ext4_fs* fs, const uint8_t* bitmap, uint32_t bytes);
uint32_t block_bitmap_bytes(const ext4_fs* fs);
uint32_t inode_bitmap_bytes(const ext4_fs* fs);
// Stores a bitmap checksum in a descriptor record (the high half only with 64-byte
// descriptors) / compares it the same way.
void bg_set_block_bitmap_csum(const ext4_fs* fs, ext4_bgroup* bg, const uint8_t* bitmap);
void bg_set_inode_bitmap_csum(const ext4_fs* fs, ext4_bgroup* bg, const uint8_t* bitmap);
bool bg_block_bitmap_ok(const ext4_fs* fs, const ext4_bgroup* bg, const uint8_t* bitmap);
bool bg_inode_bitmap_ok(const ext4_fs* fs, const ext4_bgroup* bg, const uint8_t* bitmap);

// Inode records (s_inode_size bytes); an all-zero record passes.
void inode_seal(const ext4_fs* fs, uint32_t ino, uint8_t* rec);
bool inode_csum_ok(const ext4_fs* fs, uint32_t ino, const uint8_t* rec);

// Extent tree blocks of inode `ref`: the tail after eh_max entries.
void extent_block_seal(const ext4_inode_ref* ref, uint8_t* blk);
bool extent_block_csum_ok(const ext4_inode_ref* ref, const uint8_t* blk);

// Extended-attribute blocks: keyed by the block number, not an inode, so that a block
// shared by several inodes stays valid for each.
void xattr_block_seal(const ext4_fs* fs, uint64_t blk_no, uint8_t* blk);

// Directory leaf blocks: the 12-byte tail entry at the end of the block.
constexpr uint32_t kDirTailSize = 12;
bool dir_leaf_has_tail(const ext4_fs* fs, const uint8_t* blk);
void dir_leaf_seal(const ext4_inode_ref* dir, uint8_t* blk);
bool dir_leaf_csum_ok(const ext4_inode_ref* dir, const uint8_t* blk);
// Index blocks: `count_off` is where limit and count stand (0x20 in the root, 8 in an
// interior node); the 8-byte tail follows the `limit` entries.
void dx_seal(const ext4_inode_ref* dir, uint8_t* blk, uint32_t count_off);
bool dx_csum_ok(const ext4_inode_ref* dir, const uint8_t* blk, uint32_t count_off);

// Orphan file blocks of inode `ref`, stored at physical block `pblock`: the checksum in
// the last 4 bytes covers the physical number and everything before the magic.
void orphan_block_seal(const ext4_inode_ref* ref, uint64_t pblock, uint8_t* blk);
bool orphan_block_csum_ok(const ext4_inode_ref* ref, uint64_t pblock, const uint8_t* blk);

} // namespace ext4kit
