// Files written anew in stages: the new content goes to an inode of its own, beside
// the old content, and takes its place only when the file is closed, so that a write
// that fails midway can be dropped and leave the file as it was.
#include "journal.h"
#include "orphan_file.h"
#include "vfs.h"

#include <cstring>
#include <utility>

using namespace ext4kit;

namespace {

// What says how an inode's blocks are found and counted: it moves with the blocks.
constexpr uint32_t kMapFlags = EXT4_INODE_FLAG_EXTENTS | EXT4_INODE_FLAG_HUGE_FILE;

// A list longer than there are inodes runs in a circle.
uint64_t orphan_walk_limit(const ext4_fs* fs) { return uint64_t{fs->sb.s_inodes_count} + 1; }

// Puts the nameless inode into the orphan file or, without one or when it is full, at
// the head of the orphan list (its dtime names the next), so that the replay after a
// crash releases it and its blocks. What names it is journalled with the inode.
int orphan_add(ext4_inode_ref* ref)
{
    ext4_fs* fs = ref->fs;
    bool placed = false;
    int rc = orphan_file_add(fs, ref->index, &placed);
    if (rc != EOK || placed) return rc;
    ref->inode.dtime = fs->sb.s_last_orphan;
    ref->dirty = true;
    fs->sb.s_last_orphan = ref->index;
    return ext4_fs_write_super(fs);
}

// Takes inode `ino`, whose successor on the list is `next`, off the orphan list.
int orphan_remove(ext4_fs* fs, uint32_t ino, uint32_t next)
{
    bool removed = false;
    int rc = orphan_file_remove(fs, ino, &removed);
    if (rc != EOK || removed) return rc;
    if (fs->sb.s_last_orphan == ino) {
        fs->sb.s_last_orphan = next;
        return ext4_fs_write_super(fs);
    }
    uint32_t at = fs->sb.s_last_orphan;
    for (uint64_t steps = 0; at != 0 && steps < orphan_walk_limit(fs); ++steps) {
        ext4_inode_ref ref{};
        rc = ext4_fs_get_inode_ref(fs, at, &ref);
        if (rc != EOK) return rc;
        const uint32_t after = ref.inode.dtime;
        if (after == ino) {
            ref.inode.dtime = next;
            ref.dirty = true;
            return ext4_fs_put_inode_ref(&ref);
        }
        rc = ext4_fs_put_inode_ref(&ref);
        if (rc != EOK) return rc;
        at = after;
    }
    // Not on the list (someone released it): nothing links to it.
    return EOK;
}

// The inode that will hold the new content, in the replaced file's group where it has
// room: its data then goes where the file's own would.
int take_nameless(ext4_fs* fs, uint32_t near_ino, ext4_inode_ref* ref)
{
    const uint32_t ipg = fs_inodes_per_group(fs);
    const uint32_t group_first = ipg == 0 ? 1 : (near_ino - 1) / ipg * ipg + 1;
    int rc = fs_alloc_inode_from(fs, ref, EXT4_DE_REG_FILE, group_first);
    if (rc == EXT4_ERR_NOSPC && group_first > 1) rc = fs_alloc_inode_from(fs, ref, EXT4_DE_REG_FILE, 1);
    if (rc != EOK) return rc;
    ref->inode.links_count = 0;
    rc = orphan_add(ref);
    int rc2 = ext4_fs_put_inode_ref(ref);
    return rc != EOK ? rc : rc2;
}

// An existing file that may be replaced: a regular file whose content the kit can move.
int check_replaceable(ext4_fs* fs, uint32_t ino)
{
    ext4_inode_ref ref{};
    int rc = ext4_fs_get_inode_ref(fs, ino, &ref);
    if (rc != EOK) return rc;
    if (ext4_inode_is_type(&fs->sb, &ref.inode, EXT4_INODE_MODE_DIRECTORY)) rc = EXT4_ERR_ISDIR;
    else if (!ext4_inode_is_type(&fs->sb, &ref.inode, EXT4_INODE_MODE_FILE)) rc = EXT4_ERR_INVAL;
    else if (ref.inode.flags & EXT4_INODE_FLAG_INLINE_DATA) rc = note_refusal("inline_data");
    int rc2 = ext4_fs_put_inode_ref(&ref);
    return rc != EOK ? rc : rc2;
}

// Exchanges the content of two inodes: size, block map, block count. An attribute
// block stays with its inode and counts there.
void swap_content(ext4_inode_ref* a, ext4_inode_ref* b)
{
    const bool a_attr = a->inode.file_acl != 0, b_attr = b->inode.file_acl != 0;
    if (a_attr) inode_add_blocks(a, -1);
    if (b_attr) inode_add_blocks(b, -1);
    std::swap(a->inode.size, b->inode.size);
    std::swap(a->inode.blocks, b->inode.blocks);
    std::swap(a->inode.blocks_map, b->inode.blocks_map);
    const uint32_t a_map = a->inode.flags & kMapFlags, b_map = b->inode.flags & kMapFlags;
    a->inode.flags = (a->inode.flags & ~kMapFlags) | b_map;
    b->inode.flags = (b->inode.flags & ~kMapFlags) | a_map;
    if (a_attr) inode_add_blocks(a, 1);
    if (b_attr) inode_add_blocks(b, 1);
    a->dirty = b->dirty = true;
}

int open_staged(ext4_file* f, const char* path)
{
    const char* rest = nullptr;
    ext4_mountpoint* mp = mp_find(path, &rest);
    if (!mp) return EXT4_ERR_NOENT;
    int rc = mp_check_readable(mp);
    if (rc == EOK) rc = fs_check_writable(&mp->fs);
    if (rc != EOK) return rc;
    Split sp;
    if (!path_split(rest, &sp)) return EXT4_ERR_ISDIR;
    const std::string whole = sp.parent.empty() ? sp.name : sp.parent + "/" + sp.name;
    ext4_fs* fs = &mp->fs;
    uint32_t ino = 0;
    rc = path_lookup(mp, whole, &ino);
    if (rc == EXT4_ERR_NOENT) {
        // A new file is written under its name from the start, as "wb" does.
        uint32_t parent = 0;
        rc = path_mkdirs(mp, sp.parent, &parent);
        if (rc == EOK) rc = path_create(mp, parent, sp.name, EXT4_DE_REG_FILE, &ino);
        if (rc != EOK) return rc;
        f->inode = ino;
    } else {
        if (rc == EOK) rc = check_replaceable(fs, ino);
        if (rc != EOK) return rc;
        uint32_t tid = 0;
        const bool journalled = jbd2::running_transaction(fs->bdev, &tid);
        ext4_inode_ref nameless{};
        rc = take_nameless(fs, ino, &nameless);
        if (rc != EOK) return rc;
        f->inode = nameless.index;
        f->replaces = ino;
        f->taken_in = journalled ? tid : 0;
    }
    f->mp = mp;
    f->flags = kWrite | kCreate | kTrunc | kStaged;
    f->fsize = 0;
    f->fpos = 0;
    // The unit starts with what this open did, as with ext4_fopen.
    ++fs->files_writing;
    return EOK;
}

} // namespace

namespace ext4kit {

// Frees the nameless inode and whatever blocks it holds. Its number is free at once
// when no commit has passed since it was taken: the committed state never used it.
int free_nameless(ext4_fs* fs, uint32_t ino, uint32_t taken_in)
{
    ext4_inode_ref ref{};
    int rc = ext4_fs_get_inode_ref(fs, ino, &ref);
    if (rc != EOK) return rc;
    rc = orphan_remove(fs, ino, ref.inode.dtime);
    ref.inode.dtime = 0;
    ref.dirty = true;
    if (rc == EOK) rc = ext4_fs_truncate_inode(&ref, 0);
    int rc2 = ext4_fs_put_inode_ref(&ref);
    if (rc == EOK) rc = rc2;
    if (rc != EOK) return rc;
    rc = inode_zero_record(fs, ino);
    if (rc != EOK) return rc;
    uint32_t now = 0;
    const bool uncommitted = jbd2::running_transaction(fs->bdev, &now) && now == taken_in;
    return fs_free_inode_bit(fs, ino, false, !uncommitted);
}

int staged_take_place(ext4_file* f)
{
    if (f->replaces == 0) return EOK;
    ext4_fs* fs = &f->mp->fs;
    const uint32_t replaced = f->replaces, nameless = f->inode;
    f->replaces = 0;
    f->inode = replaced;
    int rc = fs_check_writable(fs);
    if (rc != EOK) return rc;
    ext4_inode_ref target{}, fresh{};
    rc = ext4_fs_get_inode_ref(fs, replaced, &target);
    if (rc != EOK) return rc;
    rc = ext4_fs_get_inode_ref(fs, nameless, &fresh);
    if (rc != EOK) {
        (void)ext4_fs_put_inode_ref(&target);
        return rc;
    }
    swap_content(&target, &fresh);
    inode_touch(&target, EXT4_STAMP_MTIME | EXT4_STAMP_CTIME);
    rc = ext4_fs_put_inode_ref(&target);
    int rc2 = ext4_fs_put_inode_ref(&fresh);
    if (rc == EOK) rc = rc2;
    // The old content leaves with the nameless inode.
    if (rc == EOK) rc = free_nameless(fs, nameless, f->taken_in);
    return rc;
}

} // namespace ext4kit

int ext4_fopen_staged(ext4_file* f, const char* path)
{
    if (!f || !path) return EXT4_ERR_INVAL;
    std::memset(f, 0, sizeof(*f));
    const int rc = open_staged(f, path);
    if (rc != EOK) std::memset(f, 0, sizeof(*f));
    return rc;
}
