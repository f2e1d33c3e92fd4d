// Running transaction, commit and checkpoint.
#include "journal_writer.h"

#include "csum.h"
#include "protocol/le.h"
#include "orphan_file.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace ext4kit::jbd2 {

namespace {

Tuning g_tuning;

Journal* self(void* ctx) { return static_cast<Journal*>(ctx); }

int h_meta_changed(void* ctx, ext4_blockdev*, uint64_t lba, const uint8_t* data)
{
    return self(ctx)->meta_changed(lba, data);
}
int h_before_meta_write(void* ctx, ext4_blockdev*, uint64_t lba, const uint8_t* data)
{
    return self(ctx)->before_meta_write(lba, data);
}
int h_meta_read(void* ctx, ext4_blockdev*, uint64_t lba, uint8_t* data) { return self(ctx)->meta_read(lba, data); }
int h_sb_write(void* ctx, ext4_blockdev*, const uint8_t* sb) { return self(ctx)->sb_write(sb); }
int h_data_write(void* ctx, ext4_blockdev*, uint64_t lba, uint32_t cnt) { return self(ctx)->data_write(lba, cnt); }
int h_block_freed(void* ctx, ext4_blockdev*, uint64_t lba, uint32_t cnt) { return self(ctx)->block_freed(lba, cnt); }
uint64_t h_freed_until(void* ctx, ext4_blockdev*, uint64_t lba) { return self(ctx)->freed_until(lba); }
int h_inode_freed(void* ctx, ext4_blockdev*, uint32_t ino) { return self(ctx)->inode_freed(ino); }
bool h_inode_held(void* ctx, ext4_blockdev*, uint32_t ino) { return self(ctx)->inode_held(ino); }
int h_release_freed(void* ctx, ext4_blockdev*) { return self(ctx)->release_freed(); }
int h_op_begin(void* ctx, ext4_blockdev*) { return self(ctx)->op_begin(); }

Journal* journal_of(const ext4_blockdev* bdev)
{
    if (!bdev || !bdev->journal || bdev->journal->meta_changed != &h_meta_changed) return nullptr;
    return self(bdev->journal->ctx);
}

} // namespace

void set_tuning(const Tuning& t) { g_tuning = t; }
Tuning tuning() { return g_tuning; }

Journal::Journal(ext4_fs* fs) : fs_(fs), bdev_(fs->bdev), bs_(fs->block_size) {}

int Journal::open()
{
    int rc = log_.open(fs_);
    if (rc != EOK) return rc;
    const Super& sb = log_.sb();
    if (sb.start != 0) return EXT4_ERR_NEEDS_RECOVERY;
    // A log too small for one block and its bookkeeping cannot journal anything.
    if (sb.maxlen - sb.first < 8) return EXT4_ERR_IO;
    // Linux checksums the log of a file system with metadata checksums (version 3, and
    // 64-bit block numbers with 64bit); an empty log takes on the format now.
    if ((fs_->sb.s_feature_ro_compat & EXT4_FRO_COM_METADATA_CSUM) && !log_.sb().csum_v2or3() &&
        log_.sb().blocktype == kSuperV2) {
        Super& w = log_.sb();
        w.feature_incompat |= kIncompatCsumV3;
        if (fs_->sb.s_feature_incompat & EXT4_FINCOM_64BIT) w.feature_incompat |= kIncompat64Bit;
        w.checksum_type = kChecksumCrc32c;
        rc = log_.write_super();
        if (rc != EOK) return rc;
    }
    tid_ = sb.sequence;
    head_ = sb.first;
    log_empty_ = true;
    flag_on_disk_ = (fs_->sb.s_feature_incompat & EXT4_FINCOM_RECOVER) != 0;
    last_commit_ = std::chrono::steady_clock::now();
    return EOK;
}

void Journal::attach()
{
    hooks_.ctx = this;
    hooks_.meta_changed = &h_meta_changed;
    hooks_.before_meta_write = &h_before_meta_write;
    hooks_.meta_read = &h_meta_read;
    hooks_.sb_write = &h_sb_write;
    hooks_.data_write = &h_data_write;
    hooks_.block_freed = &h_block_freed;
    hooks_.op_begin = &h_op_begin;
    hooks_.freed_until = &h_freed_until;
    hooks_.inode_freed = &h_inode_freed;
    hooks_.inode_held = &h_inode_held;
    hooks_.release_freed = &h_release_freed;
    bdev_->journal = &hooks_;
}

void Journal::detach()
{
    if (bdev_->journal == &hooks_) bdev_->journal = nullptr;
}

int Journal::fail(int rc)
{
    failed_ = true;
    return rc;
}

uint32_t Journal::max_transaction() const
{
    // Linux keeps a transaction to a quarter of the log; so does this.
    const uint32_t quarter = std::max<uint32_t>(4, log_.capacity() / 4);
    return g_tuning.transaction_blocks ? std::clamp<uint32_t>(g_tuning.transaction_blocks, 4, quarter) : quarter;
}

uint32_t Journal::tags_per_descriptor() const
{
    const Super& sb = log_.sb();
    uint32_t space = bs_ - kHeaderSize - (sb.csum_v2or3() ? kTailSize : 0);
    return (space - 16) / tag_bytes(sb); // the first tag carries the UUID
}

uint32_t Journal::revokes_per_block() const
{
    const Super& sb = log_.sb();
    uint32_t space = bs_ - kRevokeHeaderSize - (sb.csum_v2or3() ? kTailSize : 0);
    return space / (sb.has_64bit() ? 8 : 4);
}

uint32_t Journal::blocks_needed(size_t copies, size_t revokes) const
{
    const uint32_t tpd = tags_per_descriptor(), rpb = revokes_per_block();
    uint64_t n = (copies + tpd - 1) / tpd + copies + (revokes + rpb - 1) / rpb + 1;
    return static_cast<uint32_t>(std::min<uint64_t>(n, 0xFFFFFFFFu));
}

int Journal::record(uint64_t lba, const uint8_t* data)
{
    if (failed_) return EXT4_ERR_IO;
    auto it = running_.find(lba);
    if (it == running_.end()) it = running_.emplace(lba, Bytes(bs_)).first;
    std::memcpy(it->second.data(), data, bs_);
    // Journalled again as metadata: the revoke of this transaction no longer applies,
    // and this copy supersedes every older one in the log.
    revoked_.erase(lba);
    // A transaction must fit the log; only a very large operation gets here.
    if (!in_commit_ && blocks_needed(running_.size(), revoked_.size()) >= max_transaction()) return commit();
    return EOK;
}

int Journal::meta_changed(uint64_t lba, const uint8_t* data) { return record(lba, data); }

int Journal::before_meta_write(uint64_t lba, const uint8_t* data)
{
    if (failed_) return EXT4_ERR_IO;
    // Already committed as it is: the checkpoint takes it home.
    if (!running_.count(lba)) {
        auto c = committed_.find(lba);
        if (c != committed_.end() && std::memcmp(c->second.data(), data, bs_) == 0) return EXT4_JOURNAL_KEPT;
    }
    int rc = record(lba, data);
    return rc == EOK ? EXT4_JOURNAL_KEPT : rc;
}

int Journal::meta_read(uint64_t lba, uint8_t* data)
{
    if (failed_) return EXT4_ERR_IO;
    auto it = running_.find(lba);
    if (it == running_.end()) {
        it = committed_.find(lba);
        if (it == committed_.end()) return EOK;
    }
    std::memcpy(data, it->second.data(), bs_);
    return EXT4_JOURNAL_KEPT;
}

int Journal::sb_write(const uint8_t* sb1024)
{
    if (failed_) return EXT4_ERR_IO;
    const uint64_t lba = EXT4_SUPERBLOCK_OFFSET / bs_;
    const uint32_t off = EXT4_SUPERBLOCK_OFFSET % bs_;
    ext4_block b{};
    int rc = ext4_block_get(bdev_, &b, lba);
    if (rc != EOK) return rc;
    std::memcpy(b.data + off, sb1024, EXT4_SUPERBLOCK_SIZE);
    // Whenever this copy lands, at home or by replay, the log may still hold
    // transactions newer than it.
    le::Put32(b.data + off + 0x60, le::Get32(b.data + off + 0x60) | EXT4_FINCOM_RECOVER);
    sb_seal(b.data + off);
    ext4_bcache_set_dirty(b.buf);
    rc = ext4_block_set(bdev_, &b);
    return rc == EOK ? EXT4_JOURNAL_KEPT : rc;
}

int Journal::data_write(uint64_t lba, uint32_t cnt)
{
    if (failed_) return EXT4_ERR_IO;
    const uint64_t end = lba + cnt;
    // Freed metadata reused as file data: its copy must neither go home nor be replayed.
    running_.erase(running_.lower_bound(lba), running_.lower_bound(end));
    for (auto it = committed_.lower_bound(lba); it != committed_.end() && it->first < end;) {
        revoked_.insert(it->first);
        it = committed_.erase(it);
    }
    return EOK;
}

// A block freed by the running transaction stays as it is on the device until that
// transaction is committed: should the device stop before, the committed state it
// goes back to still uses the block. New metadata may take it (it goes home only
// after its commit), file data may not (it goes home before).
int Journal::block_freed(uint64_t lba, uint32_t cnt)
{
    if (failed_) return EXT4_ERR_IO;
    uint64_t first = lba, end = lba + cnt;
    auto it = held_blocks_.upper_bound(first);
    if (it != held_blocks_.begin() && std::prev(it)->second >= first) --it;
    while (it != held_blocks_.end() && it->first <= end) {
        first = std::min(first, it->first);
        end = std::max(end, it->second);
        it = held_blocks_.erase(it);
    }
    held_blocks_.emplace(first, end);
    return EOK;
}

uint64_t Journal::freed_until(uint64_t lba) const
{
    auto it = held_blocks_.upper_bound(lba);
    if (it == held_blocks_.begin()) return lba;
    --it;
    return lba < it->second ? it->second : lba;
}

int Journal::inode_freed(uint32_t ino)
{
    if (failed_) return EXT4_ERR_IO;
    held_inodes_.insert(ino);
    return EOK;
}

int Journal::release_freed()
{
    if (failed_) return EXT4_ERR_IO;
    if (held_blocks_.empty()) return EXT4_ERR_NOSPC;
    return commit_between_ops();
}

void Journal::release_held()
{
    held_blocks_.clear();
    held_inodes_.clear();
}

int Journal::op_begin()
{
    if (failed_) return EXT4_ERR_IO;
    if (running_.empty() && revoked_.empty()) return EOK;
    // A file open for writing makes one unit of all that is done until it is closed
    // (see ext4_fopen). Only a transaction that nears its limit commits meanwhile: here,
    // with room left for the next operation, rather than in the middle of one.
    if (fs_->files_writing > 0) {
        const uint32_t limit = max_transaction();
        if (blocks_needed(running_.size(), revoked_.size()) < limit - limit / 4) return EOK;
        return commit_between_ops();
    }
    uint32_t soft = g_tuning.commit_blocks ? g_tuning.commit_blocks : std::max<uint32_t>(1, log_.capacity() * 3 / 16);
    auto age = std::chrono::steady_clock::now() - last_commit_;
    if (running_.size() + revoked_.size() < soft && age < std::chrono::milliseconds(g_tuning.commit_interval_ms))
        return EOK;
    return commit_between_ops();
}

int Journal::commit_between_ops()
{
    if (failed_) return EXT4_ERR_IO;
    if (running_.empty() && revoked_.empty()) {
        release_held();
        return EOK;
    }
    // Between operations the in-memory superblock is consistent with the rest: let it
    // ride along.
    int rc = ext4_fs_write_super(fs_);
    if (rc != EOK) return fail(rc);
    return commit();
}

void Journal::build(Bytes* out) const
{
    const Super& sb = log_.sb();
    const bool csum = sb.csum_v2or3();
    const uint32_t seed = csum ? csum_seed(sb) : 0;
    const uint32_t tsz = tag_bytes(sb);
    const uint32_t esz = sb.has_64bit() ? 8 : 4;
    const uint32_t tpd = tags_per_descriptor(), rpb = revokes_per_block();
    const uint32_t n = blocks_needed(running_.size(), revoked_.size());
    out->assign(static_cast<size_t>(n) * bs_, 0);
    uint8_t* p = out->data();
    auto header = [&](uint8_t* blk, uint32_t type) {
        put_be32(blk, kMagic);
        put_be32(blk + 4, type);
        put_be32(blk + 8, tid_);
    };
    auto tail = [&](uint8_t* blk) {
        if (csum) put_be32(blk + bs_ - kTailSize, block_checksum(seed, {blk, bs_}, bs_ - kTailSize));
    };

    // Revoke records first: the replay reads them in a pass of their own.
    for (auto it = revoked_.begin(); it != revoked_.end();) {
        header(p, kRevoke);
        uint32_t off = kRevokeHeaderSize;
        for (uint32_t k = 0; k < rpb && it != revoked_.end(); ++k, ++it, off += esz) {
            if (esz == 8) put_be64(p + off, *it);
            else put_be32(p + off, static_cast<uint32_t>(*it));
        }
        put_be32(p + 12, off);
        tail(p);
        p += bs_;
    }

    for (auto it = running_.begin(); it != running_.end();) {
        uint8_t* desc = p;
        header(desc, kDescriptor);
        p += bs_;
        uint32_t off = kHeaderSize;
        for (uint32_t k = 0; k < tpd && it != running_.end(); ++k, ++it) {
            uint8_t* copy = p;
            std::memcpy(copy, it->second.data(), bs_);
            p += bs_;
            uint16_t flags = k == 0 ? 0 : kTagSameUuid;
            if (be32(copy) == kMagic) {
                std::memset(copy, 0, 4);
                flags |= kTagEscape;
            }
            auto next = std::next(it);
            if (k + 1 == tpd || next == running_.end()) flags |= kTagLast;
            uint8_t* t = desc + off;
            put_be32(t, static_cast<uint32_t>(it->first));
            if (sb.has_64bit()) put_be32(t + 8, static_cast<uint32_t>(it->first >> 32));
            if (sb.csum_v3()) {
                put_be32(t + 4, flags);
                put_be32(t + 12, data_checksum(seed, tid_, {copy, bs_}));
            } else {
                put_be16(t + 6, flags);
                if (csum) put_be16(t + 4, static_cast<uint16_t>(data_checksum(seed, tid_, {copy, bs_})));
            }
            off += tsz;
            if (k == 0) {
                std::memcpy(desc + off, sb.uuid.data(), 16);
                off += 16;
            }
        }
        tail(desc);
    }

    // The commit block, last.
    header(p, kCommit);
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto sec = std::chrono::duration_cast<std::chrono::seconds>(now);
    auto nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(now - sec);
    put_be64(p + 0x30, static_cast<uint64_t>(sec.count()));
    put_be32(p + 0x38, static_cast<uint32_t>(nsec.count()));
    if (csum) put_be32(p + 0x10, block_checksum(seed, {p, bs_}, 0x10));
}

int Journal::commit()
{
    if (failed_) return EXT4_ERR_IO;
    if (running_.empty() && revoked_.empty()) {
        release_held();
        return EOK;
    }
    in_commit_ = true;
    struct Guard {
        bool& f;
        ~Guard() { f = false; }
    } guard{in_commit_};

    Super& sb = log_.sb();
    const uint32_t need = blocks_needed(running_.size(), revoked_.size());
    if (need > log_.capacity()) return fail(EXT4_ERR_NOSPC);
    int rc = EOK;
    // The log is filled from s_first on and emptied whole, so it never wraps.
    if (!log_empty_ && head_ + need > sb.maxlen) {
        rc = checkpoint();
        if (rc != EOK) return fail(rc);
    }
    if (!revoked_.empty() && !(sb.feature_incompat & kIncompatRevoke)) {
        if (sb.blocktype != kSuperV2) {
            // A version-1 journal cannot carry revoke records: write the older copies
            // home and empty the log instead.
            rc = checkpoint();
            if (rc != EOK) return fail(rc);
            revoked_.clear();
            if (running_.empty()) {
                release_held();
                return EOK;
            }
        } else {
            sb.feature_incompat |= kIncompatRevoke;
            if (!log_empty_) {
                rc = log_.write_super();
                if (rc != EOK) return fail(rc);
            }
        }
    }
    if (log_empty_) {
        if (!flag_on_disk_) {
            rc = set_needs_recovery(fs_, true);
            if (rc != EOK) return fail(rc);
            flag_on_disk_ = true;
        }
        head_ = sb.first;
        sb.start = head_;
        sb.sequence = tid_;
        rc = log_.write_super();
        if (rc != EOK) return fail(rc);
        log_empty_ = false;
    }
    Bytes blocks;
    build(&blocks);
    const uint32_t n = static_cast<uint32_t>(blocks.size() / bs_);
    // Everything before the commit block first: a torn write must not leave a commit
    // block that refers to copies that never arrived. On a device that holds writes
    // back, file data, the log's superblock and the copies are made durable before
    // the commit block is written, and the commit block before anything goes home.
    rc = log_.write(head_, blocks.data(), n - 1);
    if (rc == EOK) rc = ext4_block_dev_flush(bdev_);
    if (rc == EOK) rc = log_.write(head_ + n - 1, blocks.data() + static_cast<size_t>(n - 1) * bs_, 1);
    if (rc == EOK) rc = ext4_block_dev_flush(bdev_);
    if (rc != EOK) return fail(rc);
    head_ += n;
    for (auto& [lba, data] : running_) committed_[lba] = std::move(data);
    running_.clear();
    revoked_.clear();
    // The commit is on the device: what it freed is free for good.
    release_held();
    ++tid_;
    last_commit_ = std::chrono::steady_clock::now();
    // Committed copies live in memory until they are home: keep that bounded.
    if (committed_.size() > 4096) {
        rc = checkpoint();
        if (rc != EOK) return fail(rc);
    }
    return EOK;
}

int Journal::checkpoint()
{
    if (log_empty_) return EOK;
    // Home order, runs of neighbouring blocks in one device call.
    Bytes run;
    uint64_t run_start = 0;
    uint32_t run_len = 0;
    auto flush = [&]() -> int {
        if (run_len == 0) return EOK;
        int rc = raw_write(bdev_, run_start, run.data(), run_len);
        run_len = 0;
        run.clear();
        return rc;
    };
    for (auto& [lba, data] : committed_) {
        if (run_len > 0 && (lba != run_start + run_len || run_len >= 256)) {
            int rc = flush();
            if (rc != EOK) return rc;
        }
        if (run_len == 0) run_start = lba;
        run.insert(run.end(), data.begin(), data.end());
        ++run_len;
    }
    int rc = flush();
    // Home before the log forgets them.
    if (rc == EOK) rc = ext4_block_dev_flush(bdev_);
    if (rc != EOK) return rc;
    committed_.clear();
    Super& sb = log_.sb();
    sb.start = 0;
    sb.sequence = tid_;
    rc = log_.write_super();
    if (rc != EOK) return rc;
    log_empty_ = true;
    head_ = sb.first;
    return EOK;
}

int Journal::stop()
{
    if (failed_) return EXT4_ERR_IO;
    int rc = ext4_block_cache_flush(bdev_);
    // Work that changed nothing leaves the journal untouched.
    if (rc == EOK && !(running_.empty() && revoked_.empty())) {
        rc = ext4_fs_write_super(fs_);
        if (rc == EOK) rc = ext4_block_cache_flush(bdev_);
    }
    if (rc == EOK) rc = commit();
    if (rc == EOK) rc = checkpoint();
    // The emptied log is durable before needs_recovery goes.
    if (rc == EOK && flag_on_disk_) rc = ext4_block_dev_flush(bdev_);
    if (rc == EOK && flag_on_disk_) {
        rc = set_needs_recovery(fs_, false);
        if (rc == EOK) flag_on_disk_ = false;
    }
    if (rc != EOK) return fail(rc);
    // The cache may hold the superblock block as journalled, with needs_recovery set.
    bcache_forget(bdev_, EXT4_SUPERBLOCK_OFFSET / bs_, 1);
    return EOK;
}

void Journal::abandon()
{
    failed_ = true;
    if (bdev_->bc && bdev_->bc->bufs)
        for (uint32_t i = 0; i < bdev_->bc->cnt; ++i) bdev_->bc->bufs[i].dirty = false;
    running_.clear();
    committed_.clear();
    revoked_.clear();
    release_held();
    // Nothing more reaches the device: not even the closing superblock, which would
    // claim a state that was never committed.
    fs_->read_only = true;
}

int start(ext4_fs* fs)
{
    if (!fs || !fs->bdev) return EXT4_ERR_INVAL;
    if (journal_of(fs->bdev)) return EXT4_ERR_BUSY;
    if (!(fs->sb.s_feature_compat & EXT4_FCOM_HAS_JOURNAL) || fs->read_only) return EOK;
    if (fs->recovery_pending) {
        // A journal the kit cannot read is named as such, not as one to replay first.
        Log log;
        int rc = log.open(fs);
        return rc == EXT4_ERR_NOTSUP ? rc : EXT4_ERR_NEEDS_RECOVERY;
    }
    // Entries of an orphan file that cannot be trusted are never released, and the
    // file system is not written while they wait.
    if (fs->sb.s_feature_ro_compat & EXT4_FRO_COM_ORPHAN_PRESENT) {
        int rc = orphan_file_check(fs);
        if (rc != EOK) return rc;
    }
    auto* j = new (std::nothrow) Journal(fs);
    if (!j) return EXT4_ERR_NOMEM;
    int rc = j->open();
    // From here on a crash leaves nothing that the replay does not mend: the state
    // goes back to what it was found, once everything done before is on the device.
    if (rc == EOK) rc = ext4_block_cache_flush(fs->bdev);
    if (rc == EOK) rc = ext4_block_dev_flush(fs->bdev);
    if (rc == EOK) rc = fs_write_sb_state(fs, fs->state_at_init);
    if (rc != EOK) {
        delete j;
        return rc;
    }
    j->attach();
    return EOK;
}

int stop(ext4_fs* fs)
{
    if (!fs || !fs->bdev) return EXT4_ERR_INVAL;
    Journal* j = journal_of(fs->bdev);
    if (!j) return EOK;
    int rc = j->stop();
    if (rc != EOK) return rc; // stays attached: release() decides at unmount
    j->detach();
    delete j;
    // Changes from now on go home unjournalled.
    return ext4_fs_write_super(fs);
}

int release(ext4_blockdev* bdev)
{
    Journal* j = journal_of(bdev);
    if (!j) return EOK;
    int rc = EOK;
    if (j->failed() || j->stop() != EOK) {
        j->abandon();
        rc = EXT4_ERR_IO;
    }
    j->detach();
    delete j;
    return rc;
}

bool active(const ext4_blockdev* bdev) { return journal_of(bdev) != nullptr; }

bool running_transaction(const ext4_blockdev* bdev, uint32_t* tid)
{
    const Journal* j = journal_of(bdev);
    if (!j) return false;
    *tid = j->running_tid();
    return true;
}

int commit(ext4_blockdev* bdev)
{
    Journal* j = journal_of(bdev);
    return j ? j->commit_between_ops() : EOK;
}

} // namespace ext4kit::jbd2
