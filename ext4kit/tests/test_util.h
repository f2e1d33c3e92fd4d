// Test helpers: a block device over a host image file, the e2fsprogs oracles, and a
// scoped mount.
#pragma once

#include "ext4.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kittest {

// Block device of 512-byte sectors over a host file (optionally at a byte offset).
struct FileDev {
    ext4_blockdev bdev{};
    ext4_blockdev_iface iface{};
    uint8_t ph_buf[512]{};
    int fd = -1;
    uint64_t offset = 0;
    // Failure injection: fail every write once `writes_left` reaches 0 (-1 = never).
    long writes_left = -1;
    std::vector<std::pair<uint64_t, uint32_t>> write_log;
    std::vector<std::pair<uint64_t, uint32_t>> read_log;
    bool log_io = false;
    // Set before open: file data waits to be written with what continues it, up to
    // this many bytes (see ext4_block_combine_writes; 0: every write at once).
    uint32_t combine_bytes = 0;
    // A device that holds writes back until a flush: every write since the last
    // flush is kept with what it overwrote, so a crash can later choose which of
    // them the medium kept (forget_unflushed). With `flushes_left` the device
    // dies at that flush (-1 = never): it and every later write fail.
    struct Unflushed {
        uint64_t off;
        std::string before, after;
    };
    bool hold_writes = false;
    long flushes_left = -1;
    long flushes = 0;
    std::vector<Unflushed> unflushed;
    // Which unflushed writes survive the crash.
    enum class Kept { None, LastOnly, AllButFirst };
    void forget_unflushed(Kept kept);

    bool open(const std::string& path, uint64_t byte_offset = 0, uint64_t length = 0);
    void close();
    ~FileDev() { close(); }
};

std::string run(const std::string& cmd, int* status = nullptr);
std::string shell_quote(const std::string& s);

// A fresh directory under the temporary folder, removed by the destructor.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// The system's feature set (4 KiB blocks unless `bs` says otherwise).
void make_fs(const std::string& image, uint64_t size_mb, uint32_t bs = 4096, const std::string& extra = "");
// e2fsck -fn clean: exit 0 and none of the lines that report a fault.
bool fsck_clean(const std::string& image, std::string* report = nullptr);
std::string debugfs(const std::string& image, const std::string& cmd, bool write = false);
// Runs a file of debugfs commands.
std::string debugfs_script(const std::string& image, const std::string& script, bool write = true);
std::string read_host(const std::string& path);
void write_host(const std::string& path, const std::string& data);
std::string pattern(size_t n, uint32_t seed);

// A default file system of today's mke2fs (-t ext4, this machine's mke2fs.conf) with
// fixed UUID and hash seed; `extra` adds options (e.g. "-b 1024", "-O ^metadata_csum").
void make_ext4(const std::string& image, uint64_t size_mb, const std::string& extra = "");

// The Linux kernel as an oracle: the image loop-mounted on a fresh directory (as root
// only; `ok` false otherwise), unmounted by the destructor.
struct KernelMount {
    bool ok = false;
    std::string dir;
    std::string why; // why it could not mount
    KernelMount(const std::string& image, bool read_only);
    ~KernelMount();
    std::string path(const std::string& p) const { return dir + p; }
    bool unmount();
};
// Whether this process may loop-mount (root, and the kernel knows ext4).
bool kernel_mounts_available();

// Two images equal block for block but for the superblock's bookkeeping (free counts,
// mount and write times, mount count, state, kilobytes written, checksum): "" when so,
// else where they first differ.
std::string differs_beyond_bookkeeping(const std::string& a, const std::string& b);

// Registers the device as "kitdev" and mounts it on "/"; unmounts when destroyed.
struct Mount {
    int rc = -1;
    bool mounted = false;
    explicit Mount(FileDev& dev, bool read_only = false);
    int umount();
    ~Mount() { umount(); }
};

// Reads a whole ext4 file through the kit.
int kit_read(const std::string& path, std::string* out);
int kit_write(const std::string& path, const std::string& data, const char* mode = "wb");
// Names in a directory (without "." and ".."), sorted.
std::vector<std::string> kit_list(const std::string& path, int* rc = nullptr);
// debugfs "ls -p" names of a directory (without "." and ".."), sorted.
std::vector<std::string> debugfs_list(const std::string& image, const std::string& dir);
std::string debugfs_cat(const std::string& image, const std::string& path);

} // namespace kittest
