// Where the classic set puts each group's metadata (see mkfs.h).
#include "mkfs.h"

#include <algorithm>

using namespace ext4kit;

ClassicGroup ClassicMkfs::group(uint32_t group, bool last) const
{
    ClassicGroup g;
    const uint64_t per_group = info->blocks_per_group;
    g.first = info->first_data_block + group * per_group;
    g.blocks = per_group;
    if (last) g.blocks = info->blocks_count > g.first ? std::min(per_group, info->blocks_count - g.first) : 0;
    g.super_copy = (info->feature_ro_compat & EXT4_FRO_COM_SPARSE_SUPER) == 0 || ext4_sb_sparse(group);

    uint64_t start = 2 * uint64_t{info->first_data_block} + group * per_group;
    uint64_t off = info->desc_blocks;
    g.used_blocks = uint64_t{info->inode_table_blocks} + 2;
    if (g.super_copy) {
        start += 1;
        off += reserved_gdt;
        g.used_blocks += uint64_t{reserved_gdt} + info->desc_blocks + 1;
    }
    g.block_bitmap = start + off + 1;
    g.inode_bitmap = start + off + 2;
    g.inode_table = start + off + 3;
    g.metadata_end = g.inode_table + info->inode_table_blocks - g.first;
    return g;
}
