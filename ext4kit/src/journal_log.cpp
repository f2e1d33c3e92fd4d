// Journal inode mapping, journal superblock validation and raw block I/O.
#include "journal_log.h"

#include "csum.h"
#include "device_io.h"
#include "protocol/le.h"

#include <algorithm>
#include <cstring>

namespace ext4kit::jbd2 {

namespace {

// EOK, or why `cnt` blocks at `lba` are no I/O on this device.
int check_range(const ext4_blockdev* bdev, uint64_t lba, uint32_t cnt)
{
    if (!bdev || !bdev->bdif || bdev->lg_bsize == 0 || bdev->bdif->ph_bsize == 0) return EXT4_ERR_INVAL;
    if (lba >= bdev->lg_bcnt || cnt > bdev->lg_bcnt - lba) return EXT4_ERR_IO;
    return EOK;
}

} // namespace

int raw_read(ext4_blockdev* bdev, uint64_t lba, uint8_t* buf, uint32_t cnt)
{
    const int rc = check_range(bdev, lba, cnt);
    return rc != EOK ? rc : dev_read(bdev, lba * bdev->lg_bsize, buf, uint64_t{cnt} * bdev->lg_bsize);
}

int raw_write(ext4_blockdev* bdev, uint64_t lba, const uint8_t* buf, uint32_t cnt)
{
    const int rc = check_range(bdev, lba, cnt);
    return rc != EOK ? rc : dev_write(bdev, lba * bdev->lg_bsize, buf, uint64_t{cnt} * bdev->lg_bsize);
}

int set_needs_recovery(ext4_fs* fs, bool on, bool after_replay, uint16_t state_set, uint16_t state_clear)
{
    const uint32_t bs = fs->block_size;
    const uint64_t lba = EXT4_SUPERBLOCK_OFFSET / bs;
    const uint32_t off = EXT4_SUPERBLOCK_OFFSET % bs;
    Bytes blk(bs);
    int rc = raw_read(fs->bdev, lba, blk.data(), 1);
    if (rc != EOK) return rc;
    uint8_t* sb = blk.data() + off;
    if (le::Get16(sb + 0x38) != EXT4_SUPERBLOCK_MAGIC) return EXT4_ERR_IO;
    uint32_t incompat = le::Get32(sb + 0x60);
    uint32_t want = on ? (incompat | EXT4_FINCOM_RECOVER) : (incompat & ~EXT4_FINCOM_RECOVER);
    uint16_t state = le::Get16(sb + 0x3A);
    uint16_t want_state = state;
    constexpr size_t kErrorCount = 0x194;
    if (after_replay && (state & EXT4_SUPERBLOCK_STATE_ERROR_FS) && le::Get32(sb + kErrorCount) == 0)
        want_state = EXT4_SUPERBLOCK_STATE_VALID_FS;
    want_state = static_cast<uint16_t>((want_state | state_set) & ~state_clear);
    if (want == incompat && want_state == state) return EOK;
    le::Put32(sb + 0x60, want);
    le::Put16(sb + 0x3A, want_state);
    sb_seal(sb);
    return raw_write(fs->bdev, lba, blk.data(), 1);
}

int Log::open(ext4_fs* fs)
{
    fs_ = fs;
    bs_ = fs->block_size;
    const ext4_sblock& esb = fs->sb;
    if (!(esb.s_feature_compat & EXT4_FCOM_HAS_JOURNAL)) return EXT4_ERR_NOTSUP;
    if (esb.s_journal_inum == 0 || (esb.s_feature_incompat & EXT4_FINCOM_JOURNAL_DEV))
        return note_refusal("external journal");

    ext4_inode_ref ref{};
    int rc = ext4_fs_get_inode_ref(fs, esb.s_journal_inum, &ref);
    if (rc != EOK) return rc;
    const uint64_t size = ext4_inode_get_size(&fs->sb, &ref.inode);
    const uint64_t inode_blocks = size / bs_;
    uint64_t first = 0;
    rc = inode_blocks == 0 ? EXT4_ERR_IO : ext4_fs_get_inode_dblk_idx(&ref, 0, &first);
    if (rc == EOK && first == 0) rc = EXT4_ERR_IO;
    Bytes blk(bs_);
    if (rc == EOK) rc = raw_read(fs->bdev, first, blk.data(), 1);
    if (rc != EOK) {
        (void)ext4_fs_put_inode_ref(&ref);
        return rc;
    }
    super_decode(blk.data(), &sb_);
    rc = EOK;
    if (be32(blk.data()) != kMagic || (sb_.blocktype != kSuperV1 && sb_.blocktype != kSuperV2)) rc = EXT4_ERR_IO;
    else if (sb_.feature_compat & kCompatChecksum)
        rc = note_refusal("journal_checksum (version 1 commit checksums)");
    else if (sb_.feature_incompat & kIncompatAsyncCommit)
        rc = note_refusal("journal_async_commit");
    else if (sb_.feature_incompat & kIncompatFastCommit)
        rc = note_refusal("journal fast_commit");
    else if (sb_.feature_compat != 0 || (sb_.feature_incompat & ~kKnownIncompat) || sb_.feature_ro_compat != 0)
        rc = note_refusal("unknown journal feature (compat 0x%X, incompat 0x%X, ro_compat 0x%X)", sb_.feature_compat,
                          sb_.feature_incompat & ~kKnownIncompat, sb_.feature_ro_compat);
    else if (sb_.blocksize != bs_ || sb_.first == 0 || sb_.first >= sb_.maxlen || sb_.maxlen > inode_blocks)
        rc = EXT4_ERR_IO;
    else if (sb_.start != 0 && (sb_.start < sb_.first || sb_.start >= sb_.maxlen))
        rc = EXT4_ERR_IO;
    else if ((sb_.feature_incompat & kIncompatCsumV2) && (sb_.feature_incompat & kIncompatCsumV3))
        rc = EXT4_ERR_IO;
    else if (sb_.csum_v2or3() && (sb_.checksum_type != kChecksumCrc32c || super_checksum(blk.data()) != sb_.checksum))
        rc = EXT4_ERR_IO;

    if (rc == EOK) {
        map_.assign(sb_.maxlen, 0);
        map_[0] = first;
        const uint64_t blocks = ext4_sb_get_blocks_cnt(&fs->sb);
        for (uint32_t i = 1; i < sb_.maxlen && rc == EOK; ++i) {
            rc = ext4_fs_get_inode_dblk_idx(&ref, i, &map_[i]);
            if (rc == EOK && (map_[i] == 0 || map_[i] >= blocks)) rc = EXT4_ERR_IO;
        }
    }
    int rc2 = ext4_fs_put_inode_ref(&ref);
    return rc != EOK ? rc : rc2;
}

int Log::read(uint32_t n, uint8_t* buf)
{
    if (n >= map_.size()) return EXT4_ERR_IO;
    return raw_read(fs_->bdev, map_[n], buf, 1);
}

int Log::write(uint32_t n, const uint8_t* buf, uint32_t cnt)
{
    if (n >= map_.size() || cnt > map_.size() - n) return EXT4_ERR_IO;
    uint32_t i = 0;
    while (i < cnt) {
        uint32_t run = 1;
        while (i + run < cnt && map_[n + i + run] == map_[n + i] + run) ++run;
        int rc = raw_write(fs_->bdev, map_[n + i], buf + static_cast<size_t>(i) * bs_, run);
        if (rc != EOK) return rc;
        i += run;
    }
    return EOK;
}

int Log::write_super()
{
    Bytes blk(bs_);
    int rc = raw_read(fs_->bdev, map_[0], blk.data(), 1);
    if (rc != EOK) return rc;
    super_encode(&sb_);
    std::memcpy(blk.data(), sb_.raw.data(), kSuperSize);
    return raw_write(fs_->bdev, map_[0], blk.data(), 1);
}

} // namespace ext4kit::jbd2
