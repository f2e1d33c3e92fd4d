// Ordered metadata journalling. Metadata blocks changed while mounted collect in the
// running transaction; a dirty block that the cache wants to write home is kept by
// the journal instead (and served back on a cache miss), so nothing reaches its home
// location before the transaction that holds it is committed. File data goes home
// directly, before the commit that makes metadata point at it. Committed blocks are
// written home by a checkpoint when the log fills, and at stop. Commits come between
// operations, and not while a file is open for writing unless the transaction must
// (ext4_fopen says when).
#pragma once

#include "journal.h"
#include "journal_log.h"

#include <chrono>
#include <map>
#include <set>

namespace ext4kit::jbd2 {

class Journal {
public:
    explicit Journal(ext4_fs* fs);
    [[nodiscard]] int open();
    void attach();
    void detach();

    [[nodiscard]] int stop();
    // Drops dirty cache buffers and stops writing: the device keeps its last
    // committed state and the log that leads to it.
    void abandon();
    bool failed() const { return failed_; }
    uint32_t running_tid() const { return tid_; }

    // Hooks of the block layer.
    [[nodiscard]] int meta_changed(uint64_t lba, const uint8_t* data);
    [[nodiscard]] int before_meta_write(uint64_t lba, const uint8_t* data);
    [[nodiscard]] int meta_read(uint64_t lba, uint8_t* data);
    [[nodiscard]] int sb_write(const uint8_t* sb1024);
    [[nodiscard]] int data_write(uint64_t lba, uint32_t cnt);
    [[nodiscard]] int block_freed(uint64_t lba, uint32_t cnt);
    uint64_t freed_until(uint64_t lba) const;
    [[nodiscard]] int inode_freed(uint32_t ino);
    bool inode_held(uint32_t ino) const { return held_inodes_.count(ino) != 0; }
    [[nodiscard]] int release_freed();
    [[nodiscard]] int op_begin();
    // Commits between operations (the superblock rides along).
    [[nodiscard]] int commit_between_ops();

private:
    [[nodiscard]] int fail(int rc);
    // The running transaction is empty or committed: nothing freed is held any more.
    void release_held();
    [[nodiscard]] int record(uint64_t lba, const uint8_t* data);
    // Commits the running transaction (checkpointing first when the log lacks room).
    [[nodiscard]] int commit();
    // Writes every committed block home and empties the log.
    [[nodiscard]] int checkpoint();
    uint32_t tags_per_descriptor() const;
    uint32_t revokes_per_block() const;
    uint32_t blocks_needed(size_t copies, size_t revokes) const;
    uint32_t max_transaction() const;
    void build(Bytes* out) const;

    ext4_fs* fs_;
    ext4_blockdev* bdev_;
    Log log_;
    ext4_journal_hooks hooks_{};
    uint32_t bs_ = 0;

    std::map<uint64_t, Bytes> running_;   // the running transaction's blocks
    std::set<uint64_t> revoked_;          // revoke records of the running transaction
    std::map<uint64_t, Bytes> committed_; // committed blocks not yet written home
    // Freed by the running transaction, still in use in the committed state: runs of
    // blocks [first, end) by first, and inode numbers.
    std::map<uint64_t, uint64_t> held_blocks_;
    std::set<uint32_t> held_inodes_;
    uint32_t tid_ = 0;   // ID of the running transaction
    uint32_t head_ = 0;  // next free log block
    bool log_empty_ = true;
    bool flag_on_disk_ = false;
    bool in_commit_ = false;
    bool failed_ = false;
    std::chrono::steady_clock::time_point last_commit_;
};

} // namespace ext4kit::jbd2
