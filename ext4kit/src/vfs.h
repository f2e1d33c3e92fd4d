// Mount points and path resolution shared by the path-based operations.
#pragma once

#include "internal.h"

#include <string>

struct ext4_mountpoint {
    bool mounted;
    char name[EXT4_NAME_MAX + 1];
    ext4_blockdev* bdev;
    ext4_fs fs;
    ext4_bcache bc;
};

namespace ext4kit {

// Open flags of an ext4_file. kStaged: opened by ext4_fopen_staged.
enum : uint32_t { kRead = 1, kWrite = 2, kCreate = 4, kTrunc = 8, kAppend = 16, kStaged = 32 };

// The mount point whose name prefixes `path`; `rest` gets the path below it.
ext4_mountpoint* mp_find(const char* path, const char** rest);
[[nodiscard]] int mp_check_readable(const ext4_mountpoint* mp);

struct Split {
    std::string parent; // path below the mount point, without the last component
    std::string name;   // last component
};
// Splits off the last component; false for the root itself.
bool path_split(const char* rest, Split* out);
// Inode of a path below the mount point ("" = root).
[[nodiscard]] int path_lookup(ext4_mountpoint* mp, const std::string& rest, uint32_t* ino);
// Mount point and inode of an absolute path on a readable mount.
[[nodiscard]] int path_resolve_readable(const char* path, ext4_mountpoint** mp, uint32_t* ino);
// Creates every missing directory of `rest` (an existing directory is fine).
[[nodiscard]] int path_mkdirs(ext4_mountpoint* mp, const std::string& rest, uint32_t* ino);
// Creates a new inode of `filetype` named `name` in directory `parent`.
[[nodiscard]] int path_create(ext4_mountpoint* mp, uint32_t parent, const std::string& name, int filetype, uint32_t* ino);
[[nodiscard]] int name_check(const std::string& name);

// Puts a staged file's new content in the place of the one it replaces (see
// ext4_fopen_staged); nothing to do for a file that was new.
[[nodiscard]] int staged_take_place(ext4_file* f);
// Frees a staged file's nameless inode `ino` (taken in transaction `taken_in`) and
// the blocks it holds.
[[nodiscard]] int free_nameless(ext4_fs* fs, uint32_t ino, uint32_t taken_in);

} // namespace ext4kit
