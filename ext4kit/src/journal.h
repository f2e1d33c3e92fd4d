// The JBD2 journal of a mounted file system: replay and ordered metadata journalling.
#pragma once

#include "internal.h"

namespace ext4kit::jbd2 {

// Replays the committed transactions of the internal journal, empties the log, clears
// needs_recovery and re-reads the file system; after a replay the superblock's free
// counts are those of the group descriptors. Then releases the orphan list, journalled.
// EXT4_ERR_NOTSUP without a journal (or with journal features the kit does not
// understand).
[[nodiscard]] int recover(ext4_fs* fs);
// What the calling thread's last recover found wrong with the log: the transaction, the
// block that failed and what was done about it; "" when nothing was wrong.
const char* replay_damage();

// Releases the inodes of the orphan list as a mount of Linux does: one without a name
// is deleted, one being cut short is cut to its size. The superblock's list head
// follows in memory; a list that leads to no usable inode ends there.
[[nodiscard]] int release_orphans(ext4_fs* fs);
// An inode an orphan record may name: past the reserved ones, its bitmap bit set.
[[nodiscard]] int orphan_usable(ext4_fs* fs, uint32_t ino, bool* usable);
// Deletes the orphan `ref` when it has no name left, else cuts it to its size.
[[nodiscard]] int release_orphan_inode(ext4_inode_ref* ref);

// Starts journalling metadata changes of a mounted file system (nothing happens for
// a read-only mount or a file system without a journal).
[[nodiscard]] int start(ext4_fs* fs);
// Commits what is pending, writes everything home and leaves an empty log and a file
// system without needs_recovery.
[[nodiscard]] int stop(ext4_fs* fs);
// Called before a device is let go: stops a journal that is still attached, or, when
// the journal failed, discards every unjournalled change so that the device keeps its
// last committed state. EXT4_ERR_IO in that case: changes made since the last commit
// never reached the device, and the unmount must not look like a success.
[[nodiscard]] int release(ext4_blockdev* bdev);
// Commits the running transaction now, also while a file is open for writing: what was
// done so far survives a crash.
[[nodiscard]] int commit(ext4_blockdev* bdev);
// True while `bdev` is journalled.
bool active(const ext4_blockdev* bdev);
// The ID of the running transaction: what was done while it stays the same is not
// committed yet. False when `bdev` is not journalled.
bool running_transaction(const ext4_blockdev* bdev, uint32_t* tid);

// When the running transaction is committed at an operation boundary. While files are
// open for writing only the nearness of `transaction_blocks` counts (see ext4_fopen).
struct Tuning {
    uint32_t commit_blocks = 0;   // 0: three sixteenths of the log
    uint32_t commit_interval_ms = 5000;
    uint32_t transaction_blocks = 0; // the most log blocks one transaction takes; 0: a quarter of the log
};
// One setting for every thread: tests set it before they start threads that mount;
// journals only read it.
void set_tuning(const Tuning& t);
Tuning tuning();

} // namespace ext4kit::jbd2
