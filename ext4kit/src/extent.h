// Extent trees: the mapping of extent-mapped inodes, read and changed in place.
#pragma once

#include "internal.h"

namespace ext4kit {

// Longest extent: 32768 blocks written, 32767 unwritten.
constexpr uint32_t kMaxExtentLen = 32768;
constexpr uint32_t kMaxUnwrittenLen = 32767;

struct MapRun {
    uint64_t pblk = 0;      // first physical block; 0 for a hole
    uint32_t len = 0;       // blocks in the run (>= 1)
    bool unwritten = false; // allocated but reads as zeros
};

// The run that starts at logical block `lblk`: mapped blocks up to the end of their
// extent, or a hole up to the next mapped block; at most `max` blocks either way.
[[nodiscard]] int extent_map_run(ext4_inode_ref* ref, uint32_t lblk, uint32_t max, MapRun* out);
// Maps the hole [lblk, lblk + len) to the blocks from `pblk` on (len within the
// longest extent), joining a neighbouring extent where the blocks continue it. Tree
// blocks are allocated as the tree grows; i_blocks counts them (not the data blocks).
[[nodiscard]] int extent_insert(ext4_inode_ref* ref, uint32_t lblk, uint32_t len, uint64_t pblk, bool unwritten);
// [lblk, lblk + len) lies in one unwritten extent and now holds data.
[[nodiscard]] int extent_mark_written(ext4_inode_ref* ref, uint32_t lblk, uint32_t len);
// Unmaps and frees everything at or past logical block `keep`, data and tree blocks,
// and lowers i_blocks by what was freed.
[[nodiscard]] int extent_truncate(ext4_inode_ref* ref, uint64_t keep);
// Reads the whole tree and checks every node: EXT4_ERR_IO when any is damaged.
[[nodiscard]] int extent_check(ext4_inode_ref* ref);

} // namespace ext4kit
