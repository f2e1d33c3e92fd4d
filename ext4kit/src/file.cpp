// Files by path: open, read, write, seek, truncate, remove. File data moves in
// runs of contiguous blocks straight between the caller's buffer and the device.
#include "inline_data.h"
#include "inode_map.h"
#include "vfs.h"

#include <algorithm>
#include <cstring>

using namespace ext4kit;

namespace {

constexpr uint32_t kMaxRun = 1u << 16; // blocks per device call

int parse_mode(const char* m, uint32_t* out)
{
    if (!m) return EXT4_ERR_INVAL;
    std::string s;
    for (const char* p = m; *p; ++p)
        if (*p != 'b') s += *p;
    if (s == "r") *out = kRead;
    else if (s == "r+") *out = kRead | kWrite;
    else if (s == "w") *out = kWrite | kCreate | kTrunc;
    else if (s == "w+") *out = kRead | kWrite | kCreate | kTrunc;
    else if (s == "a") *out = kWrite | kCreate | kAppend;
    else if (s == "a+") *out = kRead | kWrite | kCreate | kAppend;
    else return EXT4_ERR_INVAL;
    return EOK;
}

int file_mp(ext4_file* f, ext4_mountpoint** mp)
{
    if (!f || !f->mp || !f->mp->mounted || f->inode == 0) return EXT4_ERR_INVAL;
    *mp = f->mp;
    // A new operation starts (see mp_find).
    ext4_blockdev* bdev = f->mp->bdev;
    if (bdev && bdev->journal && bdev->journal->op_begin) (void)bdev->journal->op_begin(bdev->journal->ctx, bdev);
    return mp_check_readable(f->mp);
}

uint64_t max_file_size(const ext4_fs* fs, const ext4_inode* in)
{
    uint64_t m = inode_max_blocks(fs, in) * fs->block_size;
    if (!(fs->sb.s_feature_ro_compat & EXT4_FRO_COM_LARGE_FILE)) m = std::min<uint64_t>(m, 0x7FFFFFFFull);
    // i_blocks is 32 bits of 512-byte units without huge_file.
    if (!(fs->sb.s_feature_ro_compat & EXT4_FRO_COM_HUGE_FILE))
        m = std::min<uint64_t>(m, (0xFFFFFFFFull / (fs->block_size / 512)) * fs->block_size / 2);
    return m;
}

// Free space that only blocks freed by uncommitted work make up cannot take file data
// (the committed state still uses them), and a commit makes them free for good. The
// inode is stored as written so far first, so that the commit holds a whole file
// system: a file that is a prefix of what is being written. EXT4_ERR_NOSPC when
// nothing was freed.
int wait_for_freed_blocks(ext4_inode_ref* ref, uint64_t written_to)
{
    ext4_fs* fs = ref->fs;
    ext4_blockdev* bdev = fs->bdev;
    const ext4_journal_hooks* j = bdev->journal;
    if (!j || !j->release_freed) return EXT4_ERR_NOSPC;
    if (written_to > ref->inode.size) {
        ref->inode.size = written_to;
        ref->dirty = true;
    }
    // A map block taken for the block that found no space holds nothing yet.
    int rc = ext4_fs_truncate_inode(ref, ref->inode.size);
    const uint32_t ino = ref->index;
    int rc2 = ext4_fs_put_inode_ref(ref);
    if (rc == EOK) rc = rc2;
    if (rc == EOK) rc = j->release_freed(j->ctx, bdev);
    rc2 = ext4_fs_get_inode_ref(fs, ino, ref);
    return rc != EOK ? rc : rc2;
}

// A write that ends in a short block takes that block into the run of whole blocks
// before it (one device write, not two), where the run is short enough to go
// through a copy.
constexpr uint64_t kTailRunLimit = 256; // blocks

bool with_tail(uint64_t left, uint64_t bs)
{
    return left % bs != 0 && left / bs < kTailRunLimit;
}

// Writes `len` bytes from `src` (whole blocks, then a short one) to the `cnt` blocks
// at `pblk`. The last block keeps its bytes past the data unless it is `fresh`
// (newly allocated or unwritten), which reads as zeros.
int write_with_tail(ext4_blockdev* bdev, const uint8_t* src, uint64_t len, uint64_t pblk, uint32_t cnt, bool fresh,
                    Bytes* tmp)
{
    const uint64_t bs = bdev->lg_bsize;
    tmp->assign(cnt * bs, 0);
    if (!fresh) {
        int rc = ext4_blocks_get_direct(bdev, tmp->data() + (cnt - 1) * bs, pblk + cnt - 1, 1);
        if (rc != EOK) return rc;
    }
    std::memcpy(tmp->data(), src, len);
    return ext4_blocks_set_direct(bdev, tmp->data(), pblk, cnt);
}

// Writes `left` bytes at `*pos` of an extent-mapped file: in place where blocks are
// mapped, into unwritten extents (which then count as written), and into new runs of
// blocks where the file has holes. Data reaches the device before the tree maps it.
int write_extents(ext4_inode_ref* ref, uint64_t* pos, const uint8_t* src, uint64_t left, size_t* done)
{
    ext4_fs* fs = ref->fs;
    const uint64_t bs = fs->block_size;
    Bytes tmp;
    uint64_t goal = 0;
    uint64_t waited_at = UINT64_MAX;
    while (left > 0) {
        const uint64_t lblk64 = *pos / bs, off = *pos % bs;
        if (lblk64 > 0xFFFFFFFFull) return EXT4_ERR_FBIG;
        const uint32_t lblk = static_cast<uint32_t>(lblk64);
        const bool partial = off != 0 || left < bs;
        const uint64_t whole = std::min<uint64_t>(left / bs, kMaxRun);
        const uint64_t want = partial ? 1 : with_tail(left, bs) ? whole + 1 : whole;
        MapRun run;
        int rc = extent_map_run(ref, lblk, static_cast<uint32_t>(want), &run);
        if (rc != EOK) return rc;
        uint32_t k = run.len;
        const bool fresh = run.pblk == 0;
        if (fresh) {
            if (goal == 0) goal = inode_goal_for(ref, lblk);
            k = std::min(k, kMaxExtentLen);
            rc = balloc_alloc_run(fs, goal, k, true, &run.pblk, &k);
            // Once per position: what a wait frees may be taken by the wait itself.
            if (rc == EXT4_ERR_NOSPC && waited_at != *pos) {
                waited_at = *pos;
                rc = wait_for_freed_blocks(ref, *pos);
                if (rc == EOK) continue;
            }
            if (rc != EOK) return rc;
        }
        const uint64_t n = partial ? std::min<uint64_t>(bs - off, left) : k > whole ? left : k * bs;
        if (partial) {
            tmp.assign(bs, 0);
            if (!fresh && !run.unwritten) rc = ext4_blocks_get_direct(fs->bdev, tmp.data(), run.pblk, 1);
            std::memcpy(tmp.data() + off, src, n);
            if (rc == EOK) rc = ext4_blocks_set_direct(fs->bdev, tmp.data(), run.pblk, 1);
        } else if (k > whole) {
            rc = write_with_tail(fs->bdev, src, n, run.pblk, k, fresh || run.unwritten, &tmp);
        } else {
            rc = ext4_blocks_set_direct(fs->bdev, src, run.pblk, k);
        }
        if (rc == EOK && fresh) {
            rc = extent_insert(ref, lblk, k, run.pblk, false);
            if (rc == EOK) inode_add_blocks(ref, k);
        } else if (rc == EOK && run.unwritten) {
            rc = extent_mark_written(ref, lblk, k);
        }
        if (rc != EOK) {
            if (fresh) (void)ext4_balloc_free_blocks(fs, run.pblk, k);
            return rc;
        }
        goal = run.pblk + k;
        *pos += n, src += n, left -= n, *done += n;
    }
    return EOK;
}

} // namespace

int ext4_fopen(ext4_file* f, const char* path, const char* flags)
{
    if (!f || !path) return EXT4_ERR_INVAL;
    std::memset(f, 0, sizeof(*f));
    uint32_t fl = 0;
    int rc = parse_mode(flags, &fl);
    if (rc != EOK) return rc;
    const char* rest = nullptr;
    ext4_mountpoint* mp = mp_find(path, &rest);
    if (!mp) return EXT4_ERR_NOENT;
    rc = mp_check_readable(mp);
    if (rc != EOK) return rc;
    if (fl & kWrite) {
        rc = fs_check_writable(&mp->fs);
        if (rc != EOK) return rc;
    }
    Split sp;
    if (!path_split(rest, &sp)) return EXT4_ERR_ISDIR;
    std::string whole = sp.parent.empty() ? sp.name : sp.parent + "/" + sp.name;
    uint32_t ino = 0;
    rc = path_lookup(mp, whole, &ino);
    if (rc == EXT4_ERR_NOENT && (fl & kCreate)) {
        uint32_t parent = 0;
        rc = path_mkdirs(mp, sp.parent, &parent);
        if (rc == EOK) rc = path_create(mp, parent, sp.name, EXT4_DE_REG_FILE, &ino);
    } else if (rc == EOK) {
        ext4_inode_ref ref{};
        rc = ext4_fs_get_inode_ref(&mp->fs, ino, &ref);
        if (rc != EOK) return rc;
        if (ext4_inode_is_type(&mp->fs.sb, &ref.inode, EXT4_INODE_MODE_DIRECTORY)) rc = EXT4_ERR_ISDIR;
        else if ((fl & kWrite) && !ext4_inode_is_type(&mp->fs.sb, &ref.inode, EXT4_INODE_MODE_FILE))
            rc = EXT4_ERR_INVAL;
        else if (fl & kTrunc) {
            rc = ext4_fs_truncate_inode(&ref, 0);
            inode_touch(&ref, EXT4_STAMP_MTIME | EXT4_STAMP_CTIME);
        }
        int rc2 = ext4_fs_put_inode_ref(&ref);
        if (rc == EOK) rc = rc2;
    }
    if (rc != EOK) return rc;
    ext4_inode_ref ref{};
    rc = ext4_fs_get_inode_ref(&mp->fs, ino, &ref);
    if (rc != EOK) return rc;
    f->mp = mp;
    f->inode = ino;
    f->flags = fl;
    f->fsize = ref.inode.size;
    f->fpos = (fl & kAppend) ? f->fsize : 0;
    (void)ext4_fs_put_inode_ref(&ref);
    // The unit starts with what this open did (a truncation, a new name): no operation
    // boundary lies between them.
    if (fl & kWrite) ++mp->fs.files_writing;
    return EOK;
}

int ext4_fclose(ext4_file* f)
{
    if (!f) return EXT4_ERR_INVAL;
    int rc = EOK;
    ext4_mountpoint* mp = f->mp;
    // Still inside the unit: the new content and the release of the old one commit together.
    if ((f->flags & kStaged) && mp && mp->mounted) rc = staged_take_place(f);
    if ((f->flags & kWrite) && mp && mp->mounted && mp->fs.files_writing > 0) {
        --mp->fs.files_writing;
        // The unit may have ended: the commit it held back can come now.
        ext4_blockdev* bdev = mp->bdev;
        if (bdev && bdev->journal && bdev->journal->op_begin) {
            const int rc2 = bdev->journal->op_begin(bdev->journal->ctx, bdev);
            if (rc == EOK) rc = rc2;
        }
    }
    std::memset(f, 0, sizeof(*f));
    return rc;
}

int ext4_fread(ext4_file* f, void* buf, size_t size, size_t* rcnt)
{
    if (rcnt) *rcnt = 0;
    ext4_mountpoint* mp = nullptr;
    int rc = file_mp(f, &mp);
    if (rc != EOK) return rc;
    if (!(f->flags & kRead)) return EXT4_ERR_PERM;
    if (!buf && size) return EXT4_ERR_INVAL;
    ext4_fs* fs = &mp->fs;
    ext4_inode_ref ref{};
    rc = ext4_fs_get_inode_ref(fs, f->inode, &ref);
    if (rc != EOK) return rc;
    f->fsize = ref.inode.size;
    // Without its key an encrypted file's content is cipher text.
    if (ref.inode.flags & EXT4_INODE_FLAG_ENCRYPT) {
        (void)ext4_fs_put_inode_ref(&ref);
        return note_refusal("encrypt");
    }
    const uint64_t bs = fs->block_size;
    uint64_t pos = f->fpos;
    uint64_t left = pos >= f->fsize ? 0 : std::min<uint64_t>(size, f->fsize - pos);
    uint8_t* dst = static_cast<uint8_t*>(buf);
    if ((ref.inode.flags & EXT4_INODE_FLAG_INLINE_DATA) && left > 0) {
        Bytes data;
        rc = inline_data_read(&ref, &data);
        if (rc == EOK && pos + left > data.size()) rc = EXT4_ERR_IO;
        if (rc == EOK) {
            std::memcpy(dst, data.data() + pos, left);
            f->fpos = pos + left;
            if (rcnt) *rcnt = left;
        }
        (void)ext4_fs_put_inode_ref(&ref);
        return rc;
    }
    Bytes tmp;
    size_t done = 0;
    if (left > 0 && inode_is_fast_symlink(fs, &ref.inode)) {
        // The target text is kept in the inode, not in a block.
        uint8_t target[60];
        inode_fast_symlink_target(&ref.inode, target);
        std::memcpy(dst, target + pos, left);
        pos += left, done += left, left = 0;
    }
    while (left > 0) {
        uint64_t lblk = pos / bs, off = pos % bs;
        if (lblk > 0xFFFFFFFFull) {
            rc = EXT4_ERR_FBIG;
            break;
        }
        // One mapped run (or hole) at a time: a contiguous file is one device call per
        // run of up to kMaxRun blocks.
        const uint64_t want_blocks = std::min<uint64_t>((off + left + bs - 1) / bs, kMaxRun);
        MapRun run;
        rc = inode_map_run(&ref, static_cast<uint32_t>(lblk), static_cast<uint32_t>(want_blocks), &run);
        if (rc != EOK) break;
        const bool zeros = run.pblk == 0 || run.unwritten;
        if (off != 0 || left < bs) {
            uint64_t n = std::min<uint64_t>(bs - off, left);
            if (zeros) {
                std::memset(dst, 0, n);
            } else {
                tmp.resize(bs);
                rc = ext4_blocks_get_direct(fs->bdev, tmp.data(), run.pblk, 1);
                if (rc != EOK) break;
                std::memcpy(dst, tmp.data() + off, n);
            }
            pos += n, dst += n, left -= n, done += n;
            continue;
        }
        const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(left / bs, run.len));
        uint64_t n = k * bs;
        if (zeros) std::memset(dst, 0, n);
        else rc = ext4_blocks_get_direct(fs->bdev, dst, run.pblk, k);
        if (rc != EOK) break;
        pos += n, dst += n, left -= n, done += n;
    }
    (void)ext4_fs_put_inode_ref(&ref);
    f->fpos = pos;
    if (rcnt) *rcnt = done;
    return rc;
}

int ext4_fwrite(ext4_file* f, const void* buf, size_t size, size_t* wcnt)
{
    if (wcnt) *wcnt = 0;
    ext4_mountpoint* mp = nullptr;
    int rc = file_mp(f, &mp);
    if (rc != EOK) return rc;
    if (!(f->flags & kWrite)) return EXT4_ERR_PERM;
    ext4_fs* fs = &mp->fs;
    rc = fs_check_writable(fs);
    if (rc != EOK) return rc;
    if (!buf && size) return EXT4_ERR_INVAL;
    if (size == 0) return EOK;
    ext4_inode_ref ref{};
    rc = ext4_fs_get_inode_ref(fs, f->inode, &ref);
    if (rc != EOK) return rc;
    const uint64_t bs = fs->block_size;
    uint64_t pos = (f->flags & kAppend) ? ref.inode.size : f->fpos;
    if (pos > max_file_size(fs, &ref.inode) || size > max_file_size(fs, &ref.inode) - pos) {
        (void)ext4_fs_put_inode_ref(&ref);
        return EXT4_ERR_FBIG;
    }
    const uint8_t* src = static_cast<const uint8_t*>(buf);
    uint64_t left = size;
    size_t done = 0;
    // Bytes between the end of the file and the write read as zeros.
    if (pos > ref.inode.size) {
        rc = inode_zero_tail(&ref, ref.inode.size);
        if (rc != EOK) {
            (void)ext4_fs_put_inode_ref(&ref);
            return rc;
        }
    }
    if (ref.inode.flags & EXT4_INODE_FLAG_EXTENTS) {
        rc = write_extents(&ref, &pos, src, left, &done);
        left = 0;
    } else if (ref.inode.flags & EXT4_INODE_FLAG_INLINE_DATA) {
        rc = note_refusal("inline_data");
        left = 0;
    }
    uint64_t goal = fs_inode_goal(fs, ref.index);
    if (left > 0 && pos / bs > 0) {
        uint64_t prev = 0;
        if (ext4_fs_get_inode_dblk_idx(&ref, static_cast<uint32_t>(pos / bs - 1), &prev) == EOK && prev)
            goal = prev + 1;
    }
    // The map blocks this write needs are made first, away from its data, which then
    // lies in one run. Without room for them the loop below finds its own.
    if (left > 0) {
        const uint64_t first = pos / bs, last = (pos + left - 1) / bs;
        rc = inode_map_prepare(&ref, static_cast<uint32_t>(first), static_cast<uint32_t>(last), goal);
        if (rc == EXT4_ERR_NOSPC) rc = EOK;
        else if (rc != EOK) left = 0;
    }
    Bytes tmp;
    uint64_t waited_at = UINT64_MAX;
    while (left > 0) {
        uint32_t lblk = static_cast<uint32_t>(pos / bs);
        uint64_t off = pos % bs;
        uint64_t pb = 0;
        bool fresh = false;
        rc = inode_map_alloc(&ref, lblk, goal, true, &pb, &fresh);
        // Once per position: a map block freed by the wait itself would bring it back.
        if (rc == EXT4_ERR_NOSPC && waited_at != pos) {
            waited_at = pos;
            rc = wait_for_freed_blocks(&ref, pos);
            if (rc == EOK) continue;
        }
        if (rc != EOK) break;
        goal = pb + 1;
        if (off != 0 || left < bs) {
            uint64_t n = std::min<uint64_t>(bs - off, left);
            tmp.assign(bs, 0);
            if (!fresh) {
                rc = ext4_blocks_get_direct(fs->bdev, tmp.data(), pb, 1);
                if (rc != EOK) break;
            }
            std::memcpy(tmp.data() + off, src, n);
            rc = ext4_blocks_set_direct(fs->bdev, tmp.data(), pb, 1);
            if (rc != EOK) break;
            pos += n, src += n, left -= n, done += n;
            continue;
        }
        // A short last block rides with the whole ones before it (see with_tail).
        const uint64_t whole = std::min<uint64_t>(left / bs, kMaxRun);
        const uint64_t full = with_tail(left, bs) ? whole + 1 : whole;
        uint32_t k = 1;
        bool tail_fresh = fresh;
        while (k < full) {
            uint64_t nb = 0;
            rc = inode_map_alloc(&ref, lblk + k, goal, true, &nb, &tail_fresh);
            if (rc == EXT4_ERR_NOSPC) {
                rc = EOK; // the next round waits for freed space
                break;
            }
            if (rc != EOK) break;
            goal = nb + 1;
            if (nb != pb + k) break; // mapped, written with the next run
            ++k;
        }
        uint64_t n = k * bs;
        int wrc;
        if (k > whole) {
            n = left;
            wrc = write_with_tail(fs->bdev, src, n, pb, k, tail_fresh, &tmp);
        } else {
            wrc = ext4_blocks_set_direct(fs->bdev, src, pb, k);
        }
        if (rc == EOK) rc = wrc;
        if (wrc != EOK) break;
        pos += n, src += n, left -= n, done += n;
        if (rc != EOK) break;
    }
    if (pos > ref.inode.size) {
        ref.inode.size = pos;
        ref.dirty = true;
    }
    if (done > 0) inode_touch(&ref, EXT4_STAMP_MTIME | EXT4_STAMP_CTIME);
    if (rc != EOK) {
        // Blocks mapped past what was written go back, so the size covers the map.
        (void)ext4_fs_truncate_inode(&ref, ref.inode.size);
    }
    int rc2 = ext4_fs_put_inode_ref(&ref);
    if (rc == EOK) rc = rc2;
    f->fpos = pos;
    f->fsize = std::max<uint64_t>(f->fsize, pos);
    if (wcnt) *wcnt = done;
    return rc;
}

int ext4_fseek(ext4_file* f, int64_t offset, uint32_t origin)
{
    if (!f || !f->mp) return EXT4_ERR_INVAL;
    int64_t base = 0;
    switch (origin) {
    case SEEK_SET_EXT4: base = 0; break;
    case SEEK_CUR_EXT4: base = static_cast<int64_t>(f->fpos); break;
    case SEEK_END_EXT4: base = static_cast<int64_t>(f->fsize); break;
    default: return EXT4_ERR_INVAL;
    }
    if ((offset < 0 && base + offset < 0)) return EXT4_ERR_INVAL;
    f->fpos = static_cast<uint64_t>(base + offset);
    return EOK;
}

uint64_t ext4_fsize(ext4_file* f) { return f ? f->fsize : 0; }

int ext4_ftruncate(ext4_file* f, uint64_t size)
{
    ext4_mountpoint* mp = nullptr;
    int rc = file_mp(f, &mp);
    if (rc != EOK) return rc;
    if (!(f->flags & kWrite)) return EXT4_ERR_PERM;
    ext4_inode_ref ref{};
    rc = ext4_fs_get_inode_ref(&mp->fs, f->inode, &ref);
    if (rc != EOK) return rc;
    if (size > max_file_size(&mp->fs, &ref.inode)) rc = EXT4_ERR_FBIG;
    else if (size > ref.inode.size) rc = inode_zero_tail(&ref, ref.inode.size);
    if (rc == EOK) rc = ext4_fs_truncate_inode(&ref, size);
    if (rc == EOK) inode_touch(&ref, EXT4_STAMP_MTIME | EXT4_STAMP_CTIME);
    int rc2 = ext4_fs_put_inode_ref(&ref);
    if (rc == EOK) {
        rc = rc2;
        f->fsize = size;
    }
    return rc;
}

int ext4_fremove(const char* path)
{
    const char* rest = nullptr;
    ext4_mountpoint* mp = mp_find(path, &rest);
    if (!mp) return EXT4_ERR_NOENT;
    ext4_fs* fs = &mp->fs;
    int rc = fs_check_writable(fs);
    if (rc != EOK) return rc;
    Split sp;
    if (!path_split(rest, &sp)) return EXT4_ERR_ISDIR;
    uint32_t parent = 0, ino = 0;
    rc = path_lookup(mp, sp.parent, &parent);
    if (rc != EOK) return rc;
    rc = name_check(sp.name);
    if (rc != EOK) return rc;
    ext4_inode_ref pref{};
    rc = ext4_fs_get_inode_ref(fs, parent, &pref);
    if (rc != EOK) return rc;
    rc = ext4_dir_find_entry(&pref, sp.name.data(), static_cast<uint32_t>(sp.name.size()), &ino, nullptr);
    ext4_inode_ref cref{};
    if (rc == EOK) rc = ext4_fs_get_inode_ref(fs, ino, &cref);
    if (rc != EOK) {
        (void)ext4_fs_put_inode_ref(&pref);
        return rc;
    }
    if (ext4_inode_is_type(&fs->sb, &cref.inode, EXT4_INODE_MODE_DIRECTORY)) {
        (void)ext4_fs_put_inode_ref(&cref);
        (void)ext4_fs_put_inode_ref(&pref);
        return EXT4_ERR_ISDIR;
    }
    // The last name goes with the blocks: a tree that cannot be walked whole is not
    // freed half, and the name stays.
    if (cref.inode.links_count <= 1 && (cref.inode.flags & EXT4_INODE_FLAG_EXTENTS)) rc = extent_check(&cref);
    if (rc == EOK) rc = ext4_dir_remove_entry(&pref, sp.name.data(), static_cast<uint32_t>(sp.name.size()));
    if (rc == EOK) {
        if (cref.inode.links_count > 0) cref.inode.links_count--;
        inode_touch(&cref, EXT4_STAMP_CTIME);
        if (cref.inode.links_count == 0) rc = ext4_fs_free_inode(&cref);
    }
    int rc2 = ext4_fs_put_inode_ref(&cref);
    int rc3 = ext4_fs_put_inode_ref(&pref);
    if (rc == EOK) rc = rc2 != EOK ? rc2 : rc3;
    return rc;
}
