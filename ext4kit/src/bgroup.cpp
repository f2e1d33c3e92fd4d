// Group descriptor record: decoding and encoding of the 32- and 64-byte forms.
#include "internal.h"
#include "protocol/le.h"

using namespace ext4kit;

void ext4_bg_decode(const ext4_sblock* sb, const uint8_t* p, ext4_bgroup* bg)
{
    const bool wide = ext4_sb_get_desc_size(sb) >= 64;
    auto hi16 = [&](size_t off) { return wide ? static_cast<uint32_t>(le::Get16(p + off)) << 16 : 0u; };
    auto hi32 = [&](size_t off) { return wide ? static_cast<uint64_t>(le::Get32(p + off)) << 32 : 0u; };
    bg->block_bitmap = le::Get32(p + 0x00) | hi32(0x20);
    bg->inode_bitmap = le::Get32(p + 0x04) | hi32(0x24);
    bg->inode_table = le::Get32(p + 0x08) | hi32(0x28);
    bg->free_blocks_count = le::Get16(p + 0x0C) | hi16(0x2C);
    bg->free_inodes_count = le::Get16(p + 0x0E) | hi16(0x2E);
    bg->used_dirs_count = le::Get16(p + 0x10) | hi16(0x30);
    bg->flags = le::Get16(p + 0x12);
    bg->exclude_bitmap = le::Get32(p + 0x14);
    bg->block_bitmap_csum = le::Get16(p + 0x18) | hi16(0x38);
    bg->inode_bitmap_csum = le::Get16(p + 0x1A) | hi16(0x3A);
    bg->itable_unused = le::Get16(p + 0x1C) | hi16(0x32);
    bg->checksum = le::Get16(p + 0x1E);
}

void ext4_bg_encode(const ext4_sblock* sb, const ext4_bgroup* bg, uint8_t* p)
{
    le::Put32(p + 0x00, static_cast<uint32_t>(bg->block_bitmap));
    le::Put32(p + 0x04, static_cast<uint32_t>(bg->inode_bitmap));
    le::Put32(p + 0x08, static_cast<uint32_t>(bg->inode_table));
    le::Put16(p + 0x0C, static_cast<uint16_t>(bg->free_blocks_count));
    le::Put16(p + 0x0E, static_cast<uint16_t>(bg->free_inodes_count));
    le::Put16(p + 0x10, static_cast<uint16_t>(bg->used_dirs_count));
    le::Put16(p + 0x12, bg->flags);
    le::Put32(p + 0x14, bg->exclude_bitmap);
    le::Put16(p + 0x18, static_cast<uint16_t>(bg->block_bitmap_csum));
    le::Put16(p + 0x1A, static_cast<uint16_t>(bg->inode_bitmap_csum));
    le::Put16(p + 0x1C, static_cast<uint16_t>(bg->itable_unused));
    le::Put16(p + 0x1E, bg->checksum);
    if (ext4_sb_get_desc_size(sb) >= 64) {
        le::Put32(p + 0x20, static_cast<uint32_t>(bg->block_bitmap >> 32));
        le::Put32(p + 0x24, static_cast<uint32_t>(bg->inode_bitmap >> 32));
        le::Put32(p + 0x28, static_cast<uint32_t>(bg->inode_table >> 32));
        le::Put16(p + 0x2C, static_cast<uint16_t>(bg->free_blocks_count >> 16));
        le::Put16(p + 0x2E, static_cast<uint16_t>(bg->free_inodes_count >> 16));
        le::Put16(p + 0x30, static_cast<uint16_t>(bg->used_dirs_count >> 16));
        le::Put16(p + 0x32, static_cast<uint16_t>(bg->itable_unused >> 16));
        le::Put16(p + 0x38, static_cast<uint16_t>(bg->block_bitmap_csum >> 16));
        le::Put16(p + 0x3A, static_cast<uint16_t>(bg->inode_bitmap_csum >> 16));
    }
}
