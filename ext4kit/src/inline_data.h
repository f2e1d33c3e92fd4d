// Inline data (read only): a small file's or directory's bytes kept in the inode, in
// i_block and then in the value of its "system.data" extended attribute.
#pragma once

#include "internal.h"

#include <string>
#include <vector>

namespace ext4kit {

// The inode's inline bytes, i_size of them.
[[nodiscard]] int inline_data_read(ext4_inode_ref* ref, Bytes* out);

struct InlineEntry {
    uint32_t inode;
    uint8_t type;
    std::string name;
};
// The entries of an inline directory, "." and ".." first.
[[nodiscard]] int inline_dir_entries(ext4_inode_ref* dir, std::vector<InlineEntry>* out);

} // namespace ext4kit
