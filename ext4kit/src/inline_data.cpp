#include "inline_data.h"

#include "protocol/le.h"

#include <algorithm>
#include <cstring>

namespace ext4kit {

namespace {

constexpr uint32_t kXattrMagic = 0xEA020000u;
constexpr uint8_t kSystemIndex = 7;
constexpr uint32_t kInlineBytes = EXT4_INODE_BLOCKS * 4;

// The value of the in-inode attribute "system.data"; empty when there is none.
int system_data(const ext4_fs* fs, const uint8_t* rec, Bytes* value)
{
    value->clear();
    if (fs->inode_size <= 128) return EOK;
    const uint32_t start = 128u + le::Get16(rec + 0x80);
    if (start + 4 > fs->inode_size || le::Get32(rec + start) != kXattrMagic) return EOK;
    const uint32_t first = start + 4;
    for (uint32_t off = first; off + 16 <= fs->inode_size;) {
        const uint8_t* e = rec + off;
        if (le::Get32(e) == 0) break; // end of the entries
        const uint32_t name_len = e[0];
        const uint32_t value_offs = le::Get16(e + 2), value_inum = le::Get32(e + 4), value_size = le::Get32(e + 8);
        if (off + 16 + name_len > fs->inode_size) return EXT4_ERR_IO;
        if (e[1] == kSystemIndex && name_len == 4 && std::memcmp(e + 16, "data", 4) == 0) {
            if (value_inum != 0 || first + value_offs > fs->inode_size || value_size > fs->inode_size - first - value_offs)
                return EXT4_ERR_IO;
            value->assign(rec + first + value_offs, rec + first + value_offs + value_size);
            return EOK;
        }
        off += (16 + name_len + 3) & ~3u;
    }
    return EOK;
}

} // namespace

int inline_data_read(ext4_inode_ref* ref, Bytes* out)
{
    ext4_fs* fs = ref->fs;
    uint64_t blk = 0;
    uint32_t off = 0;
    int rc = inode_location(fs, ref->index, &blk, &off, nullptr);
    if (rc != EOK) return rc;
    ext4_block b{};
    rc = ext4_block_get(fs->bdev, &b, blk);
    if (rc != EOK) return rc;
    Bytes value;
    rc = system_data(fs, b.data + off, &value);
    int rc2 = ext4_block_set(fs->bdev, &b);
    if (rc != EOK) return rc;
    if (rc2 != EOK) return rc2;
    out->resize(kInlineBytes);
    for (uint32_t i = 0; i < EXT4_INODE_BLOCKS; ++i) le::Put32(out->data() + 4 * i, ref->inode.blocks_map[i]);
    out->insert(out->end(), value.begin(), value.end());
    if (ref->inode.size > out->size()) return EXT4_ERR_IO;
    out->resize(static_cast<size_t>(ref->inode.size));
    return EOK;
}

int inline_dir_entries(ext4_inode_ref* dir, std::vector<InlineEntry>* out)
{
    out->clear();
    Bytes data;
    int rc = inline_data_read(dir, &data);
    if (rc != EOK) return rc;
    if (data.size() < 4) return EXT4_ERR_IO;
    out->push_back({dir->index, EXT4_DE_DIR, "."});
    out->push_back({le::Get32(data.data()), EXT4_DE_DIR, ".."});
    // The rest of i_block, then the attribute's value: each a run of entries.
    auto parse = [&](uint32_t from, uint32_t to) -> int {
        for (uint32_t off = from; off < to;) {
            if (off + 8 > to) return EXT4_ERR_IO;
            const uint8_t* p = data.data() + off;
            const uint32_t ino = le::Get32(p), rec = le::Get16(p + 4), name_len = p[6];
            if (rec < 8 || rec % 4 != 0 || off + rec > to || 8 + name_len > rec) return EXT4_ERR_IO;
            if (ino > dir->fs->sb.s_inodes_count) return EXT4_ERR_IO;
            if (ino != 0 && name_len > 0)
                out->push_back({ino, p[7], std::string(reinterpret_cast<const char*>(p + 8), name_len)});
            off += rec;
        }
        return EOK;
    };
    const uint32_t first = std::min<uint32_t>(kInlineBytes, static_cast<uint32_t>(data.size()));
    rc = parse(4, first);
    if (rc == EOK) rc = parse(first, static_cast<uint32_t>(data.size()));
    return rc;
}

} // namespace ext4kit
