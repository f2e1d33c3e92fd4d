// The orphan file (see orphan_file.h): each block holds inode numbers, 0 for a free
// entry, then a magic and, with metadata_csum, a checksum over the block's physical
// number and its entries.
#include "orphan_file.h"

#include "csum.h"
#include "journal.h"
#include "protocol/le.h"

#include <set>
#include <vector>

namespace ext4kit {

namespace {

constexpr uint32_t kBlockMagic = 0x0B10CA04u;
constexpr size_t kOrphanFileInum = 0x280; // superblock offset
// Newer systems make it at most 512 blocks; anything far beyond is not an orphan file.
constexpr uint64_t kMostBlocks = 1u << 16;

uint32_t entries_per_block(const ext4_fs* fs) { return (fs->block_size - 8) / 4; }

// The orphan file's inode (as found: for the checksums) and its blocks in order.
struct OrphanFile {
    ext4_inode_ref ref{};
    std::vector<uint64_t> blocks;
};

// Worded to follow "it uses ..." and "the kit does not write ...", as feature names do.
int damaged(const char* what, uint32_t ino, uint32_t block)
{
    return note_refusal("an orphan file (inode %u) with %s at block %u", ino, what, block);
}

int map_file(ext4_fs* fs, OrphanFile* of)
{
    const uint32_t ino = orphan_file_inode(fs);
    const uint32_t first_ino = fs->sb.s_rev_level == 0 ? 11 : fs->sb.s_first_ino;
    if (ino < first_ino || ino > fs->sb.s_inodes_count)
        return note_refusal("an orphan file inode (%u) out of range", ino);
    ext4_inode_ref ref{};
    int rc = ext4_fs_get_inode_ref(fs, ino, &ref);
    if (rc != EOK) return rc;
    const uint64_t size = ref.inode.size;
    if (!ext4_inode_is_type(&fs->sb, &ref.inode, EXT4_INODE_MODE_FILE) ||
        (ref.inode.flags & EXT4_INODE_FLAG_INLINE_DATA)) {
        rc = note_refusal("an orphan file (inode %u) that is no regular file", ino);
    } else if (size == 0 || size % fs->block_size != 0 || size / fs->block_size > kMostBlocks) {
        rc = note_refusal("an orphan file (inode %u) whose size is no whole number of blocks up to %u", ino,
                          static_cast<unsigned>(kMostBlocks));
    }
    for (uint32_t i = 0; rc == EOK && i < size / fs->block_size; ++i) {
        uint64_t pb = 0;
        rc = ext4_fs_get_inode_dblk_idx(&ref, i, &pb);
        if (rc == EOK && !fs_block_valid(fs, pb)) rc = damaged("a hole", ino, i);
        if (rc == EOK) of->blocks.push_back(pb);
    }
    // A copy as read: only its number and generation are used from here on.
    of->ref = ref;
    of->ref.dirty = false;
    int rc2 = ext4_fs_put_inode_ref(&ref);
    return rc != EOK ? rc : rc2;
}

bool block_ok(const OrphanFile& of, uint64_t pb, const uint8_t* data)
{
    const uint32_t bs = of.ref.fs->block_size;
    return le::Get32(data + bs - 8) == kBlockMagic && orphan_block_csum_ok(&of.ref, pb, data);
}

// Every block checked; the first one that fails is named.
int check_blocks(ext4_fs* fs, const OrphanFile& of)
{
    for (size_t i = 0; i < of.blocks.size(); ++i) {
        ext4_block b{};
        int rc = ext4_block_get(fs->bdev, &b, of.blocks[i]);
        if (rc != EOK) return rc;
        const bool magic = le::Get32(b.data + fs->block_size - 8) == kBlockMagic;
        const bool sum = orphan_block_csum_ok(&of.ref, of.blocks[i], b.data);
        rc = ext4_block_set(fs->bdev, &b);
        if (rc != EOK) return rc;
        const uint32_t at = static_cast<uint32_t>(i);
        if (!magic) return damaged("a wrong magic", of.ref.index, at);
        if (!sum) return damaged("a wrong checksum", of.ref.index, at);
    }
    return EOK;
}

// Sets entry `slot` of block `pb` to `ino` and seals the block.
int set_entry(ext4_fs* fs, const OrphanFile& of, uint64_t pb, uint32_t slot, uint32_t ino)
{
    ext4_block b{};
    int rc = ext4_block_get(fs->bdev, &b, pb);
    if (rc != EOK) return rc;
    le::Put32(b.data + 4 * slot, ino);
    orphan_block_seal(&of.ref, pb, b.data);
    ext4_block_set_dirty(&b);
    return ext4_block_set(fs->bdev, &b);
}

int set_present(ext4_fs* fs, bool present)
{
    const uint32_t before = fs->sb.s_feature_ro_compat;
    if (present) fs->sb.s_feature_ro_compat |= EXT4_FRO_COM_ORPHAN_PRESENT;
    else fs->sb.s_feature_ro_compat &= ~EXT4_FRO_COM_ORPHAN_PRESENT;
    return fs->sb.s_feature_ro_compat == before ? EOK : ext4_fs_write_super(fs);
}

// Releases the inode an entry names. One that names no usable inode, the orphan file
// itself, or one already released is only dropped from the file.
int release_entry(ext4_fs* fs, const OrphanFile& of, uint32_t ino, std::set<uint32_t>* seen)
{
    bool usable = false;
    int rc = jbd2::orphan_usable(fs, ino, &usable);
    if (rc != EOK || !usable || ino == of.ref.index || !seen->insert(ino).second) return rc;
    ext4_inode_ref ref{};
    rc = ext4_fs_get_inode_ref(fs, ino, &ref);
    if (rc != EOK) return rc;
    if (ref.inode.mode != 0 && !(ref.inode.flags & EXT4_INODE_FLAG_INLINE_DATA)) rc = jbd2::release_orphan_inode(&ref);
    int rc2 = ext4_fs_put_inode_ref(&ref);
    return rc != EOK ? rc : rc2;
}

} // namespace

uint32_t orphan_file_inode(const ext4_fs* fs)
{
    if (!(fs->sb.s_feature_compat & EXT4_FCOM_ORPHAN_FILE)) return 0;
    return le::Get32(fs->sb.raw + kOrphanFileInum);
}

int orphan_file_check(ext4_fs* fs)
{
    if (!orphan_file_inode(fs)) return note_refusal("orphan_present without an orphan file");
    OrphanFile of;
    int rc = map_file(fs, &of);
    return rc != EOK ? rc : check_blocks(fs, of);
}

int release_orphan_file(ext4_fs* fs)
{
    OrphanFile of;
    int rc = orphan_file_inode(fs) ? map_file(fs, &of) : note_refusal("orphan_present without an orphan file");
    if (rc == EOK) rc = check_blocks(fs, of);
    if (rc != EOK) return rc;
    std::set<uint32_t> seen;
    const uint32_t per_block = entries_per_block(fs);
    for (uint64_t pb : of.blocks) {
        std::vector<uint32_t> entries(per_block);
        ext4_block b{};
        rc = ext4_block_get(fs->bdev, &b, pb);
        if (rc != EOK) return rc;
        for (uint32_t i = 0; i < per_block; ++i) entries[i] = le::Get32(b.data + 4 * i);
        rc = ext4_block_set(fs->bdev, &b);
        for (uint32_t i = 0; rc == EOK && i < per_block; ++i) {
            if (entries[i] == 0) continue;
            rc = release_entry(fs, of, entries[i], &seen);
            if (rc == EOK) rc = set_entry(fs, of, pb, i, 0);
        }
        if (rc != EOK) return rc;
    }
    return set_present(fs, false);
}

int orphan_file_add(ext4_fs* fs, uint32_t ino, bool* placed)
{
    *placed = false;
    if (!orphan_file_inode(fs)) return EOK;
    OrphanFile of;
    // An orphan file the kit cannot trust is left alone: the classic list still works.
    if (map_file(fs, &of) != EOK) return EOK;
    const uint32_t per_block = entries_per_block(fs);
    for (uint64_t pb : of.blocks) {
        ext4_block b{};
        int rc = ext4_block_get(fs->bdev, &b, pb);
        if (rc != EOK) return rc;
        uint32_t free_slot = per_block;
        if (block_ok(of, pb, b.data))
            for (uint32_t i = 0; i < per_block && free_slot == per_block; ++i)
                if (le::Get32(b.data + 4 * i) == 0) free_slot = i;
        rc = ext4_block_set(fs->bdev, &b);
        if (rc != EOK) return rc;
        if (free_slot == per_block) continue;
        // The flag is set before the entry, so no state on the device has an entry
        // without it.
        rc = set_present(fs, true);
        if (rc == EOK) rc = set_entry(fs, of, pb, free_slot, ino);
        *placed = rc == EOK;
        return rc;
    }
    return EOK;
}

int orphan_file_remove(ext4_fs* fs, uint32_t ino, bool* removed)
{
    *removed = false;
    if (!orphan_file_inode(fs)) return EOK;
    OrphanFile of;
    if (map_file(fs, &of) != EOK) return EOK;
    const uint32_t per_block = entries_per_block(fs);
    bool others = false;
    for (uint64_t pb : of.blocks) {
        ext4_block b{};
        int rc = ext4_block_get(fs->bdev, &b, pb);
        if (rc != EOK) return rc;
        uint32_t slot = per_block;
        if (block_ok(of, pb, b.data)) {
            for (uint32_t i = 0; i < per_block; ++i) {
                const uint32_t e = le::Get32(b.data + 4 * i);
                if (e == ino && !*removed && slot == per_block) slot = i;
                else if (e != 0) others = true;
            }
        } else {
            others = true; // what a damaged block names is unknown
        }
        rc = ext4_block_set(fs->bdev, &b);
        if (rc == EOK && slot != per_block) {
            rc = set_entry(fs, of, pb, slot, 0);
            *removed = rc == EOK;
        }
        if (rc != EOK) return rc;
    }
    return *removed && !others ? set_present(fs, false) : EOK;
}

} // namespace ext4kit
