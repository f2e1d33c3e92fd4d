// Directories by path (make, remove, iterate) and inode queries (stat, readlink).
#include "inline_data.h"
#include "vfs.h"
#include "protocol/le.h"

#include <algorithm>
#include <cstring>

using namespace ext4kit;

namespace {

int dir_is_empty(ext4_inode_ref* dir, bool* empty)
{
    ext4_fs* fs = dir->fs;
    uint32_t n = 0;
    int rc = dir_block_count(dir, &n);
    if (rc != EOK) return rc;
    Bytes blk(fs->block_size);
    for (uint32_t i = 0; i < n; ++i) {
        rc = dir_load_block(dir, i, blk.data());
        if (rc != EOK) return rc;
        for (uint32_t off = 0; off < fs->block_size;) {
            Dirent de{};
            if (!dirent_parse(fs, blk.data(), off, &de)) return EXT4_ERR_IO;
            const char* nm = reinterpret_cast<const char*>(blk.data() + off + 8);
            bool dots = (de.name_len == 1 && nm[0] == '.') || (de.name_len == 2 && nm[0] == '.' && nm[1] == '.');
            if (de.inode != 0 && !dots) {
                *empty = false;
                return EOK;
            }
            off += de.rec_len;
        }
    }
    *empty = true;
    return EOK;
}

} // namespace

int ext4_dir_mk(const char* path)
{
    const char* rest = nullptr;
    ext4_mountpoint* mp = mp_find(path, &rest);
    if (!mp) return EXT4_ERR_NOENT;
    int rc = mp_check_readable(mp);
    if (rc != EOK) return rc;
    uint32_t ino = 0;
    if (path_lookup(mp, rest, &ino) == EOK) {
        ext4_inode_ref ref{};
        rc = ext4_fs_get_inode_ref(&mp->fs, ino, &ref);
        if (rc != EOK) return rc;
        bool dir = ext4_inode_is_type(&mp->fs.sb, &ref.inode, EXT4_INODE_MODE_DIRECTORY);
        (void)ext4_fs_put_inode_ref(&ref);
        return dir ? EOK : EXT4_ERR_EXIST;
    }
    rc = fs_check_writable(&mp->fs);
    if (rc != EOK) return rc;
    return path_mkdirs(mp, rest, nullptr);
}

int ext4_dir_rm(const char* path)
{
    const char* rest = nullptr;
    ext4_mountpoint* mp = mp_find(path, &rest);
    if (!mp) return EXT4_ERR_NOENT;
    ext4_fs* fs = &mp->fs;
    int rc = fs_check_writable(fs);
    if (rc != EOK) return rc;
    Split sp;
    if (!path_split(rest, &sp)) return EXT4_ERR_BUSY; // the root stays
    rc = name_check(sp.name);
    if (rc != EOK) return rc;
    uint32_t parent = 0, ino = 0;
    rc = path_lookup(mp, sp.parent, &parent);
    if (rc != EOK) return rc;
    ext4_inode_ref pref{};
    rc = ext4_fs_get_inode_ref(fs, parent, &pref);
    if (rc != EOK) return rc;
    rc = ext4_dir_find_entry(&pref, sp.name.data(), static_cast<uint32_t>(sp.name.size()), &ino, nullptr);
    ext4_inode_ref cref{};
    if (rc == EOK && (ino == parent || ino == EXT4_INODE_ROOT_INDEX)) rc = EXT4_ERR_BUSY;
    if (rc == EOK) rc = ext4_fs_get_inode_ref(fs, ino, &cref);
    if (rc != EOK) {
        (void)ext4_fs_put_inode_ref(&pref);
        return rc;
    }
    bool empty = false;
    if (!ext4_inode_is_type(&fs->sb, &cref.inode, EXT4_INODE_MODE_DIRECTORY)) rc = EXT4_ERR_NOTDIR;
    else rc = dir_is_empty(&cref, &empty);
    if (rc == EOK && !empty) rc = EXT4_ERR_NOTEMPTY;
    if (rc == EOK) rc = ext4_dir_remove_entry(&pref, sp.name.data(), static_cast<uint32_t>(sp.name.size()));
    if (rc == EOK) {
        // The child's ".." no longer counts on the parent (an untracked count of 1 stays).
        if (pref.inode.links_count > 2) {
            pref.inode.links_count--;
            pref.dirty = true;
        }
        rc = ext4_fs_free_inode(&cref);
    }
    int rc2 = ext4_fs_put_inode_ref(&cref);
    int rc3 = ext4_fs_put_inode_ref(&pref);
    if (rc == EOK) rc = rc2 != EOK ? rc2 : rc3;
    return rc;
}

int ext4_dir_open(ext4_dir* d, const char* path)
{
    if (!d || !path) return EXT4_ERR_INVAL;
    std::memset(d, 0, sizeof(*d));
    ext4_mountpoint* mp = nullptr;
    uint32_t ino = 0;
    int rc = path_resolve_readable(path, &mp, &ino);
    if (rc != EOK) return rc;
    ext4_inode_ref ref{};
    rc = ext4_fs_get_inode_ref(&mp->fs, ino, &ref);
    if (rc != EOK) return rc;
    bool dir = ext4_inode_is_type(&mp->fs.sb, &ref.inode, EXT4_INODE_MODE_DIRECTORY);
    d->f.fsize = ref.inode.size;
    (void)ext4_fs_put_inode_ref(&ref);
    if (!dir) return EXT4_ERR_NOTDIR;
    d->f.mp = mp;
    d->f.inode = ino;
    d->f.flags = 1;
    d->f.fpos = 0;
    return EOK;
}

int ext4_dir_close(ext4_dir* d)
{
    if (!d) return EXT4_ERR_INVAL;
    std::memset(d, 0, sizeof(*d));
    return EOK;
}

const ext4_direntry* ext4_dir_entry_next(ext4_dir* d)
{
    if (!d || !d->f.mp || !d->f.mp->mounted || d->f.inode == 0) return nullptr;
    ext4_fs* fs = &d->f.mp->fs;
    if (mp_check_readable(d->f.mp) != EOK) {
        d->last_error = EXT4_ERR_NEEDS_RECOVERY;
        return nullptr;
    }
    ext4_inode_ref ref{};
    int rc = ext4_fs_get_inode_ref(fs, d->f.inode, &ref);
    if (rc != EOK) {
        d->last_error = rc;
        return nullptr;
    }
    if (ref.inode.flags & EXT4_INODE_FLAG_INLINE_DATA) {
        // An inline directory: its entries counted by `fpos`.
        std::vector<InlineEntry> entries;
        rc = inline_dir_entries(&ref, &entries);
        (void)ext4_fs_put_inode_ref(&ref);
        d->last_error = rc;
        if (rc != EOK || d->f.fpos >= entries.size()) return nullptr;
        const InlineEntry& e = entries[d->f.fpos++];
        d->de.inode = e.inode;
        d->de.entry_length = 0;
        d->de.name_length = static_cast<uint8_t>(e.name.size());
        d->de.inode_type = e.type;
        std::memcpy(d->de.name, e.name.data(), e.name.size());
        d->de.name[e.name.size()] = 0;
        return &d->de;
    }
    uint32_t nblocks = 0;
    rc = dir_block_count(&ref, &nblocks);
    const uint64_t bs = fs->block_size;
    const uint64_t end = static_cast<uint64_t>(nblocks) * bs;
    const ext4_direntry* result = nullptr;
    while (rc == EOK && d->f.fpos < end) {
        uint64_t lblk = d->f.fpos / bs;
        uint32_t off = static_cast<uint32_t>(d->f.fpos % bs);
        uint64_t pb = 0;
        rc = ext4_fs_get_inode_dblk_idx(&ref, static_cast<uint32_t>(lblk), &pb);
        if (rc != EOK) break;
        if (pb == 0) {
            rc = EXT4_ERR_IO;
            break;
        }
        ext4_block b{};
        rc = ext4_block_get(fs->bdev, &b, pb);
        if (rc != EOK) break;
        // Each block is checked as the walk enters it.
        if (off == 0) {
            rc = dir_block_verify(&ref, static_cast<uint32_t>(lblk), b.data);
            if (rc != EOK) {
                (void)ext4_block_set(fs->bdev, &b);
                break;
            }
        }
        Dirent de{};
        bool ok = dirent_parse(fs, b.data, off, &de);
        if (ok && de.inode != 0) {
            d->de.inode = de.inode;
            d->de.entry_length = static_cast<uint16_t>(de.rec_len);
            d->de.name_length = static_cast<uint8_t>(de.name_len);
            d->de.inode_type = de.type;
            std::memcpy(d->de.name, b.data + off + 8, de.name_len);
            d->de.name[de.name_len] = 0;
            result = &d->de;
        }
        (void)ext4_block_set(fs->bdev, &b);
        if (!ok) {
            rc = EXT4_ERR_IO;
            break;
        }
        d->f.fpos += de.rec_len;
        if (result) break;
    }
    (void)ext4_fs_put_inode_ref(&ref);
    if (result && !fs_has_filetype(fs)) {
        ext4_inode_ref cref{};
        if (ext4_fs_get_inode_ref(fs, result->inode, &cref) == EOK) {
            d->de.inode_type = mode_to_file_type(cref.inode.mode);
            (void)ext4_fs_put_inode_ref(&cref);
        }
    }
    d->last_error = rc;
    return result;
}

int ext4_stat_path(const char* path, ext4_stat* st)
{
    if (!st) return EXT4_ERR_INVAL;
    ext4_mountpoint* mp = nullptr;
    uint32_t ino = 0;
    int rc = path_resolve_readable(path, &mp, &ino);
    if (rc != EOK) return rc;
    ext4_inode_ref ref{};
    rc = ext4_fs_get_inode_ref(&mp->fs, ino, &ref);
    if (rc != EOK) return rc;
    std::memset(st, 0, sizeof(*st));
    st->inode = ino;
    st->mode = ref.inode.mode;
    st->uid = ref.inode.uid;
    st->gid = ref.inode.gid;
    st->links_count = ref.inode.links_count;
    st->size = ref.inode.size;
    st->blocks = ext4_inode_get_blocks_count(&mp->fs.sb, &ref.inode);
    st->flags = ref.inode.flags;
    st->atime = ref.inode.atime;
    st->ctime = ref.inode.ctime;
    st->mtime = ref.inode.mtime;
    return ext4_fs_put_inode_ref(&ref);
}

int ext4_set_mtime(const char* path, ext4_timestamp mtime)
{
    ext4_mountpoint* mp = nullptr;
    uint32_t ino = 0;
    int rc = path_resolve_readable(path, &mp, &ino);
    if (rc == EOK) rc = fs_check_writable(&mp->fs);
    if (rc != EOK) return rc;
    ext4_inode_ref ref{};
    rc = ext4_fs_get_inode_ref(&mp->fs, ino, &ref);
    if (rc != EOK) return rc;
    ext4_inode_stamp(&ref.inode, EXT4_STAMP_MTIME, mtime);
    inode_touch(&ref, EXT4_STAMP_CTIME);
    return ext4_fs_put_inode_ref(&ref);
}

int ext4_readlink(const char* path, char* buf, size_t bufsize, size_t* rcnt)
{
    if (rcnt) *rcnt = 0;
    if (!buf && bufsize) return EXT4_ERR_INVAL;
    ext4_mountpoint* mp = nullptr;
    uint32_t ino = 0;
    int rc = path_resolve_readable(path, &mp, &ino);
    if (rc != EOK) return rc;
    ext4_fs* fs = &mp->fs;
    ext4_inode_ref ref{};
    rc = ext4_fs_get_inode_ref(fs, ino, &ref);
    if (rc != EOK) return rc;
    if (!ext4_inode_is_type(&fs->sb, &ref.inode, EXT4_INODE_MODE_SOFTLINK)) {
        (void)ext4_fs_put_inode_ref(&ref);
        return EXT4_ERR_INVAL;
    }
    uint64_t size = ref.inode.size;
    size_t n = static_cast<size_t>(std::min<uint64_t>(size, bufsize));
    if (inode_is_fast_symlink(fs, &ref.inode)) {
        uint8_t raw[60];
        inode_fast_symlink_target(&ref.inode, raw);
        std::memcpy(buf, raw, n);
    } else if (ref.inode.flags & EXT4_INODE_FLAG_INLINE_DATA) {
        Bytes data;
        rc = inline_data_read(&ref, &data);
        if (rc == EOK) std::memcpy(buf, data.data(), std::min(n, data.size()));
    } else {
        if (size > fs->block_size) rc = EXT4_ERR_IO;
        uint64_t pb = 0;
        if (rc == EOK) rc = ext4_fs_get_inode_dblk_idx(&ref, 0, &pb);
        if (rc == EOK && pb == 0) rc = EXT4_ERR_IO;
        Bytes blk(fs->block_size);
        if (rc == EOK) rc = block_load(fs->bdev, pb, blk.data());
        if (rc == EOK) std::memcpy(buf, blk.data(), n);
    }
    (void)ext4_fs_put_inode_ref(&ref);
    if (rc == EOK && rcnt) *rcnt = n;
    return rc;
}
