// The internal journal as a sequence of blocks: its inode's block map, its
// superblock, and raw device I/O that bypasses the block cache.
#pragma once

#include "internal.h"
#include "journal_format.h"

#include <vector>

namespace ext4kit::jbd2 {

// Whole logical blocks straight to/from the device, past the cache.
[[nodiscard]] int raw_read(ext4_blockdev* bdev, uint64_t lba, uint8_t* buf, uint32_t cnt);
[[nodiscard]] int raw_write(ext4_blockdev* bdev, uint64_t lba, const uint8_t* buf, uint32_t cnt);

// The primary superblock's needs_recovery flag, changed on the device in place.
// Clearing it after a replay also clears the error state that earlier versions of the
// kit left as their in-use marker when a session ended in a crash; errors that were
// recorded as such (an error count) stay. `state_set` / `state_clear` are s_state bits
// changed in the same write.
[[nodiscard]] int set_needs_recovery(ext4_fs* fs, bool on, bool after_replay = false, uint16_t state_set = 0,
                                     uint16_t state_clear = 0);

class Log {
public:
    // Maps the journal inode and reads its superblock. EXT4_ERR_NOTSUP for a file
    // system without an internal journal or a journal with features the kit does not
    // understand; EXT4_ERR_IO for a damaged journal.
    [[nodiscard]] int open(ext4_fs* fs);

    Super& sb() { return sb_; }
    const Super& sb() const { return sb_; }
    uint32_t block_size() const { return bs_; }
    uint32_t next(uint32_t n) const { return n + 1 >= sb_.maxlen ? sb_.first : n + 1; }
    // Log blocks between s_first and s_maxlen.
    uint32_t capacity() const { return sb_.maxlen - sb_.first; }

    [[nodiscard]] int read(uint32_t n, uint8_t* buf);
    // `cnt` consecutive journal blocks from n on (no wrap), in as few device calls as
    // their physical placement allows.
    [[nodiscard]] int write(uint32_t n, const uint8_t* buf, uint32_t cnt);
    // Encodes the superblock fields and writes them to journal block 0.
    [[nodiscard]] int write_super();

private:
    ext4_fs* fs_ = nullptr;
    uint32_t bs_ = 0;
    std::vector<uint64_t> map_; // journal block -> device block
    Super sb_;
};

} // namespace ext4kit::jbd2
