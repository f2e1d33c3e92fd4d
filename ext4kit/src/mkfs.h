// The two layouts behind ext4_mkfs, which checks the record, completes its
// defaults and picks one by the feature set.
//
// The classic set: each group's bitmaps and inode table in the group
// itself, 32-byte descriptors, the journal in the block map.  With 4 KiB blocks
// and no reserved descriptor blocks, group i starting at block g holds:
//   with a superblock copy: g copy, g+1.. descriptor table, one unused block,
//                           block bitmap, inode bitmap, inode table
//   without:                DescBlocks+1 unused blocks (they receive spare
//                           copies of the table), block bitmap, inode bitmap,
//                           inode table
// With 1 KiB blocks everything moves by one more block.
#pragma once

#include "internal.h"

#include <cstdint>
#include <memory>

namespace ext4kit {

struct ClassicGroup {
    uint64_t first = 0;   // first block of the group
    uint64_t blocks = 0;  // blocks that exist in the group
    bool super_copy = false; // holds a superblock and descriptor table copy
    uint64_t block_bitmap = 0;
    uint64_t inode_bitmap = 0;
    uint64_t inode_table = 0;
    uint64_t metadata_end = 0; // blocks from `first` to the end of the inode table
    uint64_t used_blocks = 0;  // blocks that the file system counts as used
};

// One creation: the caller's record (geometry completed in it), the device and
// the file system that the second half opens.
struct ClassicMkfs {
    ext4_mkfs_info* info = nullptr;
    ext4_blockdev* bdev = nullptr;
    ext4_fs fs{};
    uint32_t reserved_gdt = 0;
    // The two images exist only while the metadata is written.
    uint8_t* sb_image = nullptr;
    uint8_t* desc_image = nullptr;

    void progress(int32_t per_mille) const
    {
        if (info->progress) info->progress(info->progress_ctx, per_mille);
    }
    ClassicGroup group(uint32_t group, bool last) const;
};

// Zero-filled; null when memory runs short (or ext4_mkfs_fail_buffer says so).
std::unique_ptr<uint8_t[]> mkfs_work_buffer(size_t size);
// mke2fs's journal sizes by file-system size.
uint32_t mkfs_default_journal_blocks(uint64_t blocks);
uint32_t mkfs_log2(uint32_t v);

// Both run on an initialised device whose logical block size is set; the
// caller releases it.
int flex_mkfs(ext4_blockdev* bdev, ext4_mkfs_info* info);
int classic_mkfs(ext4_blockdev* bdev, ext4_mkfs_info* info);
// First half: geometry, superblock copies, descriptor tables, empty bitmaps.
int classic_write_metadata(ClassicMkfs& m);
void classic_fill_superblock(ClassicMkfs& m);
// Second half, on the opened file system: groups, reserved inodes, root with
// lost+found, journal.
int classic_initialise(ClassicMkfs& m);

} // namespace ext4kit
