// The orphan file: a hidden file whose blocks name the inodes that are open without a
// name or being cut short, as the classic orphan list does through the superblock and
// the inodes' dtime. Newer systems use it when the file system has orphan_file, and
// set orphan_present while it may hold entries.
#pragma once

#include "internal.h"

namespace ext4kit {

// The orphan file's inode number; 0 when the file system has no orphan_file feature.
uint32_t orphan_file_inode(const ext4_fs* fs);

// EXT4_ERR_NOTSUP (ext4_last_refusal says what is wrong) when the orphan file cannot
// be trusted: a missing or odd inode, a hole, a block with a wrong magic or checksum.
[[nodiscard]] int orphan_file_check(ext4_fs* fs);

// Releases every inode the orphan file names (as the classic list's are released),
// empties its entries and clears orphan_present. Nothing is released when any block
// fails the check above (EXT4_ERR_NOTSUP then).
[[nodiscard]] int release_orphan_file(ext4_fs* fs);

// Puts `ino` into a free entry and sets orphan_present. `placed` stays false when the
// file system has no usable orphan file or it is full: the classic list takes it then.
[[nodiscard]] int orphan_file_add(ext4_fs* fs, uint32_t ino, bool* placed);

// Clears the entry holding `ino` (`removed` says whether there was one) and clears
// orphan_present when no entry is left.
[[nodiscard]] int orphan_file_remove(ext4_fs* fs, uint32_t ino, bool* removed);

} // namespace ext4kit
