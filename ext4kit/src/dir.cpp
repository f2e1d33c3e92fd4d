// Directory entries, directory blocks and linear directories.
#include "csum.h"
#include "internal.h"
#include "protocol/le.h"

#include <cstring>

using namespace ext4kit;

namespace ext4kit {

uint32_t dirent_rec_len_decode(uint32_t bs, uint16_t raw)
{
    if (bs < 65536) return raw;
    if (raw == 0xFFFF || raw == 0) return bs;
    return (raw & 65532u) | ((raw & 3u) << 16);
}

uint16_t dirent_rec_len_encode(uint32_t bs, uint32_t len)
{
    if (bs < 65536) return static_cast<uint16_t>(len);
    if (len >= 65536) return 0xFFFF;
    return static_cast<uint16_t>((len & 65532u) | ((len >> 16) & 3u));
}

uint8_t mode_to_file_type(uint32_t mode)
{
    switch (mode & EXT4_INODE_MODE_TYPE_MASK) {
    case EXT4_INODE_MODE_FILE: return EXT4_DE_REG_FILE;
    case EXT4_INODE_MODE_DIRECTORY: return EXT4_DE_DIR;
    case EXT4_INODE_MODE_CHARDEV: return EXT4_DE_CHRDEV;
    case EXT4_INODE_MODE_BLOCKDEV: return EXT4_DE_BLKDEV;
    case EXT4_INODE_MODE_FIFO: return EXT4_DE_FIFO;
    case EXT4_INODE_MODE_SOCKET: return EXT4_DE_SOCK;
    case EXT4_INODE_MODE_SOFTLINK: return EXT4_DE_SYMLINK;
    default: return EXT4_DE_UNKNOWN;
    }
}

bool dirent_parse(const ext4_fs* fs, const uint8_t* blk, uint32_t off, Dirent* de)
{
    const uint32_t bs = fs->block_size;
    if (off % 4 != 0 || off + 8 > bs) return false;
    const uint8_t* p = blk + off;
    de->off = off;
    de->inode = le::Get32(p);
    uint32_t rec = dirent_rec_len_decode(bs, le::Get16(p + 4));
    de->rec_len = rec;
    if (fs_has_filetype(fs)) {
        de->name_len = p[6];
        de->type = p[7];
    } else {
        de->name_len = le::Get16(p + 6);
        de->type = EXT4_DE_UNKNOWN;
        if (de->name_len > EXT4_DIRECTORY_FILENAME_LEN) return false;
    }
    if (rec < 12 || rec % 4 != 0 || off + rec > bs || 8 + de->name_len > rec) return false;
    if (de->inode > fs->sb.s_inodes_count) return false;
    return true;
}

void dirent_write(const ext4_fs* fs, uint8_t* blk, uint32_t off, uint32_t inode, uint32_t rec_len,
                  const char* name, uint32_t name_len, uint8_t type)
{
    uint8_t* p = blk + off;
    le::Put32(p, inode);
    le::Put16(p + 4, dirent_rec_len_encode(fs->block_size, rec_len));
    if (fs_has_filetype(fs)) {
        p[6] = static_cast<uint8_t>(name_len);
        p[7] = type;
    } else {
        le::Put16(p + 6, static_cast<uint16_t>(name_len));
    }
    if (name_len) std::memcpy(p + 8, name, name_len);
    uint32_t used = dirent_min_len(name_len);
    if (used > rec_len) used = rec_len;
    if (8 + name_len < used) std::memset(p + 8 + name_len, 0, used - 8 - name_len);
}

uint32_t dir_block_end(const ext4_fs* fs) { return fs->block_size - (fs_has_csum(fs) ? kDirTailSize : 0); }

int dir_block_verify(ext4_inode_ref* dir, uint32_t iblock, const uint8_t* blk)
{
    ext4_fs* fs = dir->fs;
    if (!fs_has_csum(fs)) return EOK;
    // Index blocks carry their checksum after their entries: the root is block 0 of
    // an indexed directory, an interior node looks like one empty entry over the whole
    // block (no leaf can: its entries end before the tail). Their last bytes may look
    // like a leaf's tail, so they are told apart first.
    uint32_t count_off = 0;
    if (iblock == 0 && (dir->inode.flags & EXT4_INODE_FLAG_INDEX)) count_off = 0x18u + blk[0x1D];
    else if (le::Get32(blk) == 0 && dirent_rec_len_decode(fs->block_size, le::Get16(blk + 4)) == fs->block_size)
        count_off = 8;
    if (count_off != 0) {
        if (count_off + 4 > fs->block_size) return EXT4_ERR_IO;
        return dx_csum_ok(dir, blk, count_off) ? EOK : EXT4_ERR_IO;
    }
    return dir_leaf_csum_ok(dir, blk) ? EOK : EXT4_ERR_IO; // also without a tail at all
}

int dir_store_leaf(ext4_inode_ref* dir, uint64_t pblk, uint8_t* blk)
{
    dir_leaf_seal(dir, blk);
    return block_store(dir->fs->bdev, pblk, blk);
}

void dir_init_leaf(const ext4_fs* fs, uint8_t* blk)
{
    std::memset(blk, 0, fs->block_size);
    dirent_write(fs, blk, 0, 0, dir_block_end(fs), nullptr, 0, 0);
}

int dir_block_count(const ext4_inode_ref* dir, uint32_t* count)
{
    const ext4_fs* fs = dir->fs;
    *count = 0;
    if (dir->inode.flags & EXT4_INODE_FLAG_INLINE_DATA) return note_refusal("inline_data");
    if (dir->inode.flags & EXT4_INODE_FLAG_ENCRYPT) return note_refusal("encrypt");
    uint64_t size = dir->inode.size;
    if (size > (1ull << 32)) return EXT4_ERR_IO;
    *count = static_cast<uint32_t>(size / fs->block_size);
    return EOK;
}

int dir_load_block(ext4_inode_ref* dir, uint32_t iblock, uint8_t* out, uint64_t* fblock)
{
    uint64_t pb = 0;
    int rc = ext4_fs_get_inode_dblk_idx(dir, iblock, &pb);
    if (rc != EOK) return rc;
    if (pb == 0) return EXT4_ERR_IO; // directories have no holes
    if (fblock) *fblock = pb;
    rc = block_load(dir->fs->bdev, pb, out);
    if (rc != EOK) return rc;
    return dir_block_verify(dir, iblock, out);
}

long dir_block_find(const ext4_fs* fs, const uint8_t* blk, const char* name, uint32_t len, Dirent* out)
{
    for (uint32_t off = 0; off < fs->block_size;) {
        Dirent de{};
        if (!dirent_parse(fs, blk, off, &de)) return -2;
        if (de.inode != 0 && de.name_len == len && std::memcmp(blk + off + 8, name, len) == 0) {
            if (out) *out = de;
            return static_cast<long>(off);
        }
        off += de.rec_len;
    }
    return -1;
}

bool dir_block_insert(const ext4_fs* fs, uint8_t* blk, const char* name, uint32_t len, uint32_t ino, uint8_t type)
{
    const uint32_t need = dirent_min_len(len);
    const uint32_t end = dir_block_end(fs);
    for (uint32_t off = 0; off < end;) {
        Dirent de{};
        if (!dirent_parse(fs, blk, off, &de)) return false;
        uint32_t used = de.inode ? dirent_min_len(de.name_len) : 0;
        if (de.rec_len - used >= need) {
            if (used == 0) {
                dirent_write(fs, blk, off, ino, de.rec_len, name, len, type);
            } else {
                le::Put16(blk + off + 4, dirent_rec_len_encode(fs->block_size, used));
                dirent_write(fs, blk, off + used, ino, de.rec_len - used, name, len, type);
            }
            return true;
        }
        off += de.rec_len;
    }
    return false;
}

int dir_block_remove(const ext4_fs* fs, uint8_t* blk, const char* name, uint32_t len, bool* removed)
{
    *removed = false;
    long prev = -1;
    uint32_t prev_len = 0;
    for (uint32_t off = 0; off < fs->block_size;) {
        Dirent de{};
        if (!dirent_parse(fs, blk, off, &de)) return EXT4_ERR_IO;
        if (de.inode != 0 && de.name_len == len && std::memcmp(blk + off + 8, name, len) == 0) {
            if (prev >= 0) {
                le::Put16(blk + prev + 4, dirent_rec_len_encode(fs->block_size, prev_len + de.rec_len));
            } else {
                le::Put32(blk + off, 0);
            }
            *removed = true;
            return EOK;
        }
        prev = off;
        prev_len = de.rec_len;
        off += de.rec_len;
    }
    return EOK;
}

int dir_linear_find(ext4_inode_ref* dir, const char* name, uint32_t len, uint32_t* ino, uint8_t* type)
{
    uint32_t n = 0;
    int rc = dir_block_count(dir, &n);
    if (rc != EOK) return rc;
    Bytes blk(dir->fs->block_size);
    for (uint32_t i = 0; i < n; ++i) {
        rc = dir_load_block(dir, i, blk.data());
        if (rc != EOK) return rc;
        Dirent de{};
        long off = dir_block_find(dir->fs, blk.data(), name, len, &de);
        if (off == -2) return EXT4_ERR_IO;
        if (off >= 0) {
            if (ino) *ino = de.inode;
            if (type) *type = de.type;
            return EOK;
        }
    }
    return EXT4_ERR_NOENT;
}

int dir_linear_add(ext4_inode_ref* dir, const char* name, uint32_t len, uint32_t ino, uint8_t type)
{
    ext4_fs* fs = dir->fs;
    // A stale index in block 0 is overwritten by linear use: drop the flag.
    if (dir->inode.flags & EXT4_INODE_FLAG_INDEX) {
        dir->inode.flags &= ~EXT4_INODE_FLAG_INDEX;
        dir->dirty = true;
    }
    uint32_t n = 0;
    int rc = dir_block_count(dir, &n);
    if (rc != EOK) return rc;
    Bytes blk(fs->block_size);
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t pb = 0;
        rc = dir_load_block(dir, i, blk.data(), &pb);
        if (rc != EOK) return rc;
        if (dir_block_insert(fs, blk.data(), name, len, ino, type)) return dir_store_leaf(dir, pb, blk.data());
    }
    uint64_t pb = 0;
    uint32_t ib = 0;
    rc = ext4_fs_append_inode_dblk(dir, &pb, &ib);
    if (rc != EOK) return rc;
    std::memset(blk.data(), 0, blk.size());
    dirent_write(fs, blk.data(), 0, ino, dir_block_end(fs), name, len, type);
    return dir_store_leaf(dir, pb, blk.data());
}

} // namespace ext4kit
