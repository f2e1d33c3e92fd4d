// Helpers of the journal tests: raw blocks of an image, the journal inode's blocks as
// debugfs reports them, and moving a debugfs-made log into another file system.
#pragma once

#include "test_util.h"

#include "journal.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kittest {

constexpr uint32_t kBs = 4096;

// Commits once `commit_blocks` blocks are journalled (or `interval_ms` after the last
// commit, when given), for the life of the object (also when an assertion ends the
// test early).
struct TuningScope {
    ext4kit::jbd2::Tuning saved = ext4kit::jbd2::tuning();
    explicit TuningScope(uint32_t commit_blocks, uint32_t interval_ms = 0)
    {
        ext4kit::jbd2::Tuning t = saved;
        t.commit_blocks = commit_blocks;
        if (interval_ms) t.commit_interval_ms = interval_ms;
        ext4kit::jbd2::set_tuning(t);
    }
    ~TuningScope() { ext4kit::jbd2::set_tuning(saved); }
};

// A mounted, journalled file system as the system mounts it.
struct Session {
    FileDev dev;
    std::unique_ptr<Mount> m;
    int rc = -1;

    explicit Session(const std::string& img)
    {
        if (!dev.open(img)) return;
        m = std::make_unique<Mount>(dev);
        rc = m->rc;
        if (rc == EOK) {
            int r = ext4_recover("/");
            rc = r == EXT4_ERR_NOTSUP ? EOK : r;
        }
        if (rc == EOK) rc = ext4_journal_start("/");
        if (rc == EOK) (void)ext4_cache_write_back("/", true);
    }
    int close()
    {
        if (!m || !m->mounted) return rc;
        (void)ext4_cache_write_back("/", false);
        int s = ext4_journal_stop("/");
        int u = m->umount();
        return s != EOK ? s : u;
    }
    ~Session() { close(); }
};

std::string read_block(const std::string& image, uint64_t blk, uint32_t bs = kBs);
void write_block(const std::string& image, uint64_t blk, const std::string& data, uint32_t bs = kBs);
void copy_image(const std::string& from, const std::string& to);

// Physical blocks of the journal (inode 8) in logical order, from debugfs.
std::vector<uint64_t> journal_blocks(const std::string& image);

uint32_t be32_at(const std::string& s, size_t off);
void put_be32_at(std::string* s, size_t off, uint32_t v);

// Journal superblock fields.
struct JsbView {
    uint32_t sequence, start, compat, incompat, ro_compat;
};
JsbView read_jsb(const std::string& image);
void patch_jsb(const std::string& image, size_t off, uint32_t value);

// The primary superblock's incompat word.
uint32_t fs_incompat(const std::string& image);
void set_fs_incompat(const std::string& image, uint32_t value);

// Copies the whole journal of `src` (superblock and log) into the journal of `dst` and
// sets needs_recovery on `dst`. With `rotate_to` != 0 the log blocks are moved so that
// the log starts at journal block `rotate_to` and wraps past the end.
void transplant_journal(const std::string& src, const std::string& dst, uint32_t rotate_to = 0);

// A file system whose features differ from the system's (debugfs writes journals
// with checksums or 64-bit tags only on such file systems).
void make_fs_with(const std::string& image, uint64_t size_mb, const std::string& features);

// Mounts through the kit and replays; the result of ext4_recover.
int kit_recover(const std::string& image, long writes_left = -1);

} // namespace kittest
