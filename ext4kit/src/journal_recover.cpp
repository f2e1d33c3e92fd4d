// Journal replay: a scan pass finds the committed transactions, a revoke pass
// collects revoked blocks, a replay pass writes the logged copies home.
#include "journal.h"
#include "journal_log.h"
#include "orphan_file.h"

#include <cstdio>
#include <cstring>
#include <unordered_map>

namespace ext4kit::jbd2 {

namespace {

enum class Pass { Scan, Revoke, Replay };

// What a replay found wrong with the log, and so what it replays and records.
enum class Damage {
    None,
    // A commit block fails its checksum: the transactions before it are replayed and
    // the file system is marked with errors.
    CommitChecksum,
    // A descriptor or revoke block of a committed transaction fails its checksum:
    // nothing is replayed and the file system is marked not clean.
    UnreadableBlock,
    // A logged copy fails its tag's checksum: everything else is replayed and the file
    // system is marked not clean.
    DataChecksum,
};

constexpr size_t kCommitSecOffset = 0x30;

thread_local char g_replay_damage[192];

struct Tag {
    uint64_t home;
    uint16_t flags;
    uint32_t checksum;
};

// Tags of a descriptor block, up to the last-tag flag or the end of the block.
void parse_tags(const Super& sb, const uint8_t* blk, uint32_t bs, std::vector<Tag>* tags)
{
    tags->clear();
    const uint32_t tsz = tag_bytes(sb);
    const uint32_t end = bs - (sb.csum_v2or3() ? kTailSize : 0);
    uint32_t off = kHeaderSize;
    while (off + tsz <= end) {
        const uint8_t* t = blk + off;
        Tag tag{};
        tag.home = be32(t);
        if (sb.has_64bit()) tag.home |= static_cast<uint64_t>(be32(t + 8)) << 32;
        tag.flags = be16(t + 6);
        tag.checksum = sb.csum_v3() ? be32(t + 12) : be16(t + 4);
        tags->push_back(tag);
        off += tsz;
        if (!(tag.flags & kTagSameUuid)) off += 16;
        if (tag.flags & kTagLast) break;
    }
}

class Replayer {
public:
    Replayer(ext4_fs* fs, Log& log) : fs_(fs), log_(log), bs_(log.block_size()), buf_(bs_), copy_(bs_) {}

    // Walks the log from s_start. The scan pass stops at the first block that does
    // not continue the log and records how far the committed transactions reach; the
    // other passes walk exactly those transactions.
    //
    // A block whose checksum fails is judged by the time of the commit that follows,
    // as e2fsck and Linux judge it: a commit older than the last one ends the log (the
    // blocks are left over from an earlier use of it), a newer one means the
    // transaction was written and is damaged.
    int walk(Pass pass)
    {
        const Super& sb = log_.sb();
        const bool csum = sb.csum_v2or3();
        const uint32_t seed = csum ? csum_seed(sb) : 0;
        uint32_t p = sb.start;
        uint32_t tid = sb.sequence;
        uint64_t walked = 0; // a log can hold no more than its capacity
        uint64_t last_commit_time = 0;
        const char* bad_block = nullptr; // a descriptor or revoke block of `tid` failed its checksum
        if (pass == Pass::Scan) end_tid_ = tid;
        for (;;) {
            if (pass != Pass::Scan && tid == end_tid_) return EOK;
            if (walked > log_.capacity()) return stop(pass);
            int rc = log_.read(p, buf_.data());
            if (rc != EOK) return rc;
            if (be32(buf_.data()) != kMagic || be32(buf_.data() + 8) != tid) return stop(pass);
            const uint32_t type = be32(buf_.data() + 4);
            if (type == kDescriptor) {
                if (csum && block_checksum(seed, buf_, bs_ - kTailSize) != be32(buf_.data() + bs_ - kTailSize)) {
                    if (pass != Pass::Scan) return stop(pass);
                    bad_block = "descriptor block";
                }
                parse_tags(sb, buf_.data(), bs_, &tags_);
                for (const Tag& t : tags_) {
                    p = log_.next(p);
                    ++walked;
                    if (pass == Pass::Replay) {
                        rc = replay_one(p, t, tid, seed, csum);
                        if (rc != EOK) return rc;
                    }
                }
                p = log_.next(p);
                ++walked;
            } else if (type == kCommit) {
                const uint64_t commit_time = be64(buf_.data() + kCommitSecOffset);
                const bool sealed = !csum || block_checksum(seed, buf_, 0x10) == be32(buf_.data() + 0x10);
                if (pass == Pass::Scan && bad_block) {
                    if (commit_time >= last_commit_time) damaged(Damage::UnreadableBlock, tid, bad_block);
                    return EOK;
                }
                if (!sealed) {
                    if (pass != Pass::Scan) return stop(pass);
                    if (commit_time >= last_commit_time) damaged(Damage::CommitChecksum, tid, "commit block");
                    return EOK;
                }
                last_commit_time = commit_time;
                ++tid;
                if (pass == Pass::Scan) end_tid_ = tid;
                p = log_.next(p);
                ++walked;
            } else if (type == kRevoke) {
                if (csum && block_checksum(seed, buf_, bs_ - kTailSize) != be32(buf_.data() + bs_ - kTailSize)) {
                    if (pass != Pass::Scan) return stop(pass);
                    bad_block = "revoke block";
                }
                if (pass == Pass::Revoke) {
                    rc = collect_revokes(tid);
                    if (rc != EOK) return rc;
                }
                p = log_.next(p);
                ++walked;
            } else {
                return stop(pass);
            }
        }
    }

    uint32_t end_tid() const { return end_tid_; }
    Damage damage() const { return damage_; }
    uint32_t damaged_tid() const { return damaged_tid_; }
    const char* damaged_part() const { return damaged_part_; }
    uint64_t replayed() const { return replayed_; }

private:
    // The end of the log is expected only while scanning; later passes walk blocks the
    // scan accepted, so a mismatch there means the log changed under us.
    static int stop(Pass pass) { return pass == Pass::Scan ? EOK : EXT4_ERR_IO; }

    // The first damage found is the one reported.
    void damaged(Damage d, uint32_t tid, const char* part)
    {
        if (damage_ != Damage::None) return;
        damage_ = d;
        damaged_tid_ = tid;
        damaged_part_ = part;
    }

    int collect_revokes(uint32_t tid)
    {
        const Super& sb = log_.sb();
        const uint32_t esz = sb.has_64bit() ? 8 : 4;
        const uint32_t count = be32(buf_.data() + 12);
        const uint32_t limit = bs_ - (sb.csum_v2or3() ? kTailSize : 0);
        if (count < kRevokeHeaderSize || count > limit) return EXT4_ERR_IO;
        for (uint32_t off = kRevokeHeaderSize; off + esz <= count; off += esz) {
            uint64_t b = esz == 8 ? be64(buf_.data() + off) : be32(buf_.data() + off);
            auto it = revoked_.find(b);
            if (it == revoked_.end()) revoked_.emplace(b, tid);
            else if (tid_after(tid, it->second)) it->second = tid;
        }
        return EOK;
    }

    int replay_one(uint32_t p, const Tag& t, uint32_t tid, uint32_t seed, bool csum)
    {
        auto it = revoked_.find(t.home);
        if (it != revoked_.end() && !tid_after(tid, it->second)) return EOK;
        int rc = log_.read(p, copy_.data());
        if (rc != EOK) return rc;
        if (csum) {
            uint32_t c = data_checksum(seed, tid, copy_);
            bool ok = log_.sb().csum_v3() ? c == t.checksum : (c & 0xFFFF) == t.checksum;
            if (!ok) {
                // A damaged copy is never written home; the rest of the log is.
                damaged(Damage::DataChecksum, tid, "logged copy of a block");
                return EOK;
            }
        }
        if (t.home >= ext4_sb_get_blocks_cnt(&fs_->sb)) return EXT4_ERR_IO;
        if (t.flags & kTagEscape) put_be32(copy_.data(), kMagic);
        rc = raw_write(fs_->bdev, t.home, copy_.data(), 1);
        if (rc == EOK) ++replayed_;
        return rc;
    }

    ext4_fs* fs_;
    Log& log_;
    uint32_t bs_;
    Bytes buf_;
    Bytes copy_;
    std::vector<Tag> tags_;
    std::unordered_map<uint64_t, uint32_t> revoked_;
    uint32_t end_tid_ = 0;
    Damage damage_ = Damage::None;
    uint32_t damaged_tid_ = 0;
    const char* damaged_part_ = "";
    uint64_t replayed_ = 0;
};

// Re-reads the file system after its metadata changed on the device underneath the
// mount: nothing cached is trusted any more.
int reload_fs(ext4_fs* fs)
{
    ext4_blockdev* bdev = fs->bdev;
    bcache_forget(bdev, 0, ~0ull);
    bool ro = fs->read_only;
    const uint32_t writing = fs->files_writing; // the files stay open
    int rc = ext4_fs_init(fs, bdev, ro);
    fs->files_writing = writing;
    return rc;
}

// The superblock's free counts as the group descriptors add up. A journal need not
// keep them exact (Linux's does not), the descriptors it replays are.
int recount_free(ext4_fs* fs)
{
    uint64_t blocks = 0, inodes = 0;
    for (uint32_t g = 0; g < fs->block_group_count; ++g) {
        ext4_bgroup bg{};
        int rc = fs_read_desc(fs, g, &bg);
        if (rc != EOK) return rc;
        blocks += bg.free_blocks_count;
        inodes += bg.free_inodes_count;
    }
    if (blocks > ext4_sb_get_blocks_cnt(&fs->sb) || inodes > fs->sb.s_inodes_count) return EXT4_ERR_IO;
    ext4_sb_set_free_blocks_cnt(&fs->sb, blocks);
    fs->sb.s_free_inodes_count = static_cast<uint32_t>(inodes);
    return ext4_fs_write_super(fs);
}

// Inodes that were open when the system using the file system stopped are released in
// one journalled session, as everything the kit changes.
int release_orphans_journalled(ext4_fs* fs)
{
    const bool orphan_file = (fs->sb.s_feature_ro_compat & EXT4_FRO_COM_ORPHAN_PRESENT) != 0;
    if ((fs->sb.s_last_orphan == 0 && !orphan_file) || !fs_writable(fs)) return EOK;
    int rc = start(fs);
    if (rc != EOK) return rc;
    rc = release_orphans(fs);
    if (rc == EOK && orphan_file) rc = release_orphan_file(fs);
    int rc2 = stop(fs);
    return rc != EOK ? rc : rc2;
}

// The superblock state bits a damaged log leaves behind, as e2fsck leaves them: the
// next check is a full one.
struct StateMark {
    uint16_t set = 0;
    uint16_t clear = 0;
    bool any() const { return set != 0 || clear != 0; }
};

StateMark state_mark(Damage d)
{
    switch (d) {
    case Damage::None: return {};
    case Damage::CommitChecksum: return {EXT4_SUPERBLOCK_STATE_ERROR_FS, 0};
    case Damage::UnreadableBlock:
    case Damage::DataChecksum: return {0, EXT4_SUPERBLOCK_STATE_VALID_FS};
    }
    return {};
}

void note_damage(const Replayer& r)
{
    const char* outcome = "";
    switch (r.damage()) {
    case Damage::None: return;
    case Damage::CommitChecksum:
        outcome = "replay stopped before it; the file system is marked with errors";
        break;
    case Damage::UnreadableBlock:
        outcome = "nothing was replayed; the file system is marked not clean";
        break;
    case Damage::DataChecksum:
        outcome = "that block was not replayed; the file system is marked not clean";
        break;
    }
    std::snprintf(g_replay_damage, sizeof g_replay_damage,
                  "journal transaction %u is damaged (its %s fails its checksum): %s; a full check (e2fsck -f) is due",
                  static_cast<unsigned>(r.damaged_tid()), r.damaged_part(), outcome);
}

} // namespace

int recover(ext4_fs* fs)
{
    g_replay_damage[0] = '\0';
    if (!fs || !fs->bdev) return EXT4_ERR_INVAL;
    if (!(fs->sb.s_feature_compat & EXT4_FCOM_HAS_JOURNAL)) return EXT4_ERR_NOTSUP;
    const bool needs = (fs->sb.s_feature_incompat & EXT4_FINCOM_RECOVER) != 0;
    // Nothing can be replayed on a read-only mount, whatever the journal is like.
    if (fs->read_only && needs) return EXT4_ERR_ROFS;
    Log log;
    int rc = log.open(fs);
    if (rc != EOK) return rc;
    Super& sb = log.sb();
    if (fs->read_only) return needs ? EXT4_ERR_ROFS : EOK;
    if (sb.start == 0 && !needs) return release_orphans_journalled(fs);

    Replayer r(fs, log);
    StateMark mark;
    if (sb.start != 0) {
        rc = r.walk(Pass::Scan);
        const bool replay = needs && r.damage() != Damage::UnreadableBlock;
        if (rc == EOK && replay) rc = r.walk(Pass::Revoke);
        if (rc == EOK && replay) rc = r.walk(Pass::Replay);
        if (rc == EOK && needs) mark = state_mark(r.damage());
        // The damage is on record before the log that shows it is emptied.
        if (rc == EOK && mark.any()) rc = set_needs_recovery(fs, true, false, mark.set, mark.clear);
        // Replayed blocks are home for good before the log is emptied.
        if (rc == EOK) rc = ext4_block_dev_flush(fs->bdev);
        if (rc != EOK) return rc;
        // Without needs_recovery the log holds nothing that belongs to this file
        // system's current state: it is dropped, not replayed. A replay that failed
        // leaves the sequence where it was, as e2fsck does.
        sb.start = 0;
        if (!needs || r.damage() == Damage::None || r.damage() == Damage::CommitChecksum)
            sb.sequence = r.end_tid() + 1;
        rc = log.write_super();
        if (rc != EOK) return rc;
        if (needs && r.damage() != Damage::None) note_damage(r);
    }
    if (needs) {
        rc = set_needs_recovery(fs, false, true, mark.set, mark.clear);
        if (rc != EOK) return rc;
    }
    rc = reload_fs(fs);
    if (rc == EOK) fs->full_check_due = (mark.clear & EXT4_SUPERBLOCK_STATE_VALID_FS) != 0;
    if (rc == EOK && needs) rc = recount_free(fs);
    if (rc != EOK) return rc;
    return release_orphans_journalled(fs);
}

const char* replay_damage() { return g_replay_damage; }

} // namespace ext4kit::jbd2
