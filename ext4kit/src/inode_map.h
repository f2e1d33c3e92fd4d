// The mapping of an inode's logical blocks, whichever form the inode uses.
#pragma once

#include "extent.h"

namespace ext4kit {

// The run that starts at logical block `lblk` (see MapRun): a block-mapped file gives
// the physically contiguous blocks that follow. Unwritten blocks read as zeros.
[[nodiscard]] int inode_map_run(ext4_inode_ref* ref, uint32_t lblk, uint32_t max, MapRun* out);
// Physical block right after the one that maps `lblk - 1`, or the inode's goal: where
// block `lblk` should go.
uint64_t inode_goal_for(ext4_inode_ref* ref, uint32_t lblk);
// Zeroes the bytes past `size` (the file's end) in the block that holds it, so that a
// file growing from there shows zeros, not what a shrink left behind. Those bytes are
// past the end in the committed state too: the write needs no journal.
[[nodiscard]] int inode_zero_tail(ext4_inode_ref* ref, uint64_t size);

} // namespace ext4kit
