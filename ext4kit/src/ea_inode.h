// Extended-attribute values kept in inodes of their own: which inodes an attribute area
// names (their release is the freeing's, in inode_free.cpp).
#pragma once

#include "internal.h"

#include <vector>

namespace ext4kit {

// The value inodes named by a run of attribute entries [entries, end).
void xattr_value_inodes(const uint8_t* entries, const uint8_t* end, std::vector<uint32_t>* out);
// ... by an attribute block (none when it is not one).
void xattr_block_value_inodes(const uint8_t* blk, uint32_t block_size, std::vector<uint32_t>* out);
// ... by the attributes kept in inode `ino`'s record.
[[nodiscard]] int inode_value_inodes(ext4_fs* fs, uint32_t ino, std::vector<uint32_t>* out);

} // namespace ext4kit
