// The ext4 kit: our own reader/writer of ext4 file systems: the card's own
// (block maps, hashed directories, an internal JBD2 journal) and the ext4 of
// today's mke2fs and kernel (extents, flex_bg, 64bit, uninit_bg,
// metadata_csum, the orphan file), with one creator, ext4_mkfs, for both.
//
// This is the public header, with ext4_disk.h beside it (the on-disk records and
// constants). Records are plain structs so that callers can
// embed them (a partition object owns its block device, interface and fs records);
// on-disk structures are decoded into these records field by field with explicit
// little-endian helpers, never by casting a buffer.
//
// Every operation returns 0 (EOK) or one of the EXT4_ERR_* numbers below. The numbers
// are those of the Windows C runtime, so results are the same on every platform.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------
// Error numbers (Windows C runtime values).
// ---------------------------------------------------------------------------------
#ifndef EOK
#define EOK 0
#endif
enum : int {
    EXT4_ERR_OK = 0,
    EXT4_ERR_PERM = 1,
    EXT4_ERR_NOENT = 2,
    EXT4_ERR_IO = 5,          // device failure or corrupt metadata
    EXT4_ERR_NOMEM = 12,
    EXT4_ERR_BUSY = 16,       // mount point already in use, cache buffers all held
    EXT4_ERR_EXIST = 17,
    EXT4_ERR_NOTDIR = 20,
    EXT4_ERR_ISDIR = 21,
    EXT4_ERR_INVAL = 22,
    EXT4_ERR_FBIG = 27,
    EXT4_ERR_NOSPC = 28,
    EXT4_ERR_ROFS = 30,       // read-only mount, or a journal waiting to be replayed
    EXT4_ERR_MLINK = 31,
    EXT4_ERR_RANGE = 34,
    EXT4_ERR_NAMETOOLONG = 38,
    EXT4_ERR_NOTEMPTY = 41,
    EXT4_ERR_NOTSUP = 129,
};
// A file system whose journal holds transactions that were never replayed: it is not
// written (and not read through) until the journal has been replayed.
#define EXT4_ERR_NEEDS_RECOVERY EXT4_ERR_ROFS

// The on-disk records and constants.
#include "ext4_disk.h"

// ---------------------------------------------------------------------------------
// Block device.
// ---------------------------------------------------------------------------------
struct ext4_blockdev;
struct ext4_bcache;
struct ext4_fs;
struct ext4_buf; // a cache buffer (internal)
struct ext4_rcache; // clean copies of device blocks (internal)
struct ext4_mountpoint; // a mount-point table entry (internal)
struct ext4_wcombine; // file data waiting to be written with what continues it (internal)

struct ext4_blockdev_iface {
    int (*open)(struct ext4_blockdev* bdev);
    int (*bread)(struct ext4_blockdev* bdev, void* buf, uint64_t blk_id, uint32_t blk_cnt);
    int (*bwrite)(struct ext4_blockdev* bdev, const void* buf, uint64_t blk_id, uint32_t blk_cnt);
    int (*close)(struct ext4_blockdev* bdev);
    int (*lock)(struct ext4_blockdev* bdev);   // optional, may be null
    int (*unlock)(struct ext4_blockdev* bdev); // optional, may be null
    uint32_t ph_bsize;  // physical block size in bytes (512)
    uint64_t ph_bcnt;   // physical blocks on the device
    uint8_t* ph_bbuf;   // scratch of ph_bsize bytes for partial physical blocks
    uint32_t ph_refctr; // open count
    uint32_t bread_ctr;
    uint32_t bwrite_ctr;
    void* p_user;
    // Optional, may be null: makes every completed write durable. A device whose
    // writes are durable when they return (write-through) needs none. The journal
    // calls it where the order of writes on the medium matters, and an unmount
    // calls it last.
    int (*flush)(struct ext4_blockdev* bdev);
};

// Hooks through which a journal layer sees every metadata change and every data write.
// All metadata block changes reach the device through the block cache: a changed block
// is announced by `meta_changed` when its holder releases it (ext4_block_set after
// ext4_bcache_set_dirty), and `before_meta_write` runs before any dirty cache buffer is
// written home (eviction or flush), so a journal can commit first. Superblock writes
// announce themselves through `sb_write`. File data goes straight to the device through
// one path that calls `data_write` before the write. Any non-zero result aborts the
// operation with that code. Every hook may be null.
//
// A journal that keeps metadata in memory until it is committed answers
// `before_meta_write` and `sb_write` with EXT4_JOURNAL_KEPT: the block counts as
// written and the journal writes it home itself later. `meta_read` is asked on a cache
// miss and answers EXT4_JOURNAL_KEPT when it filled `data` with a block it keeps (EOK:
// read the device). `op_begin` runs when a path or file operation starts, a point where
// no earlier operation is half done, and when a file open for writing is closed.
//
// Blocks and inodes freed by work that is not committed yet are still in use in the
// last committed state. `block_freed` and `inode_freed` report them once the bitmap
// change is made. File data, which goes home before the commit, must not go to such a
// block: `freed_until` gives the end of the run of them that holds `lba` (`lba` itself
// when it is none of them). `inode_held` says the same of an inode. `release_freed`
// commits now, so that what was freed becomes free for good; its caller has stored
// everything it changed. EXT4_ERR_NOSPC from it: nothing was freed, a commit would not
// help.
#define EXT4_JOURNAL_KEPT (-1)
struct ext4_journal_hooks {
    void* ctx;
    int (*meta_changed)(void* ctx, struct ext4_blockdev* bdev, uint64_t lba, const uint8_t* data);
    int (*before_meta_write)(void* ctx, struct ext4_blockdev* bdev, uint64_t lba, const uint8_t* data);
    int (*sb_write)(void* ctx, struct ext4_blockdev* bdev, const uint8_t* sb1024);
    int (*data_write)(void* ctx, struct ext4_blockdev* bdev, uint64_t lba, uint32_t cnt);
    int (*block_freed)(void* ctx, struct ext4_blockdev* bdev, uint64_t lba, uint32_t cnt);
    int (*meta_read)(void* ctx, struct ext4_blockdev* bdev, uint64_t lba, uint8_t* data);
    int (*op_begin)(void* ctx, struct ext4_blockdev* bdev);
    uint64_t (*freed_until)(void* ctx, struct ext4_blockdev* bdev, uint64_t lba);
    int (*inode_freed)(void* ctx, struct ext4_blockdev* bdev, uint32_t ino);
    bool (*inode_held)(void* ctx, struct ext4_blockdev* bdev, uint32_t ino);
    int (*release_freed)(void* ctx, struct ext4_blockdev* bdev);
};

struct ext4_blockdev {
    struct ext4_blockdev_iface* bdif;
    uint64_t part_offset;   // byte offset of the file system on the device
    uint64_t part_size;     // byte length of the file system region
    struct ext4_bcache* bc; // bound block cache
    uint32_t lg_bsize;      // logical (file-system) block size
    uint64_t lg_bcnt;       // logical blocks in the region
    uint32_t cache_write_back; // write-back holder count (0 = write-through)
    struct ext4_fs* fs;
    struct ext4_journal_hooks* journal; // null when not journalling
    uint32_t combine_bytes;   // see ext4_block_combine_writes (0: every write goes out at once)
    struct ext4_wcombine* wc; // the data waiting, while there is any (owned; freed by ext4_block_fini)
};

// A block taken from the cache. `data` points at lg_bsize bytes owned by the cache.
struct ext4_block {
    uint64_t lb_id;
    struct ext4_buf* buf;
    uint8_t* data;
};

// LRU cache of `cnt` blocks of `itemsize` bytes. A zero-filled record is "no cache".
struct ext4_bcache {
    uint32_t cnt;
    uint32_t itemsize;
    uint32_t lru_ctr;
    uint32_t ref_blocks; // buffers currently held
    uint32_t max_ref_blocks;
    struct ext4_blockdev* bdev;
    struct ext4_buf* bufs; // cnt internal buffer records
    uint8_t* data;         // cnt * itemsize bytes
    struct ext4_rcache* rcache; // clean copies of recently read blocks, may be null
};

[[nodiscard]] int ext4_block_init(struct ext4_blockdev* bdev);
[[nodiscard]] int ext4_block_fini(struct ext4_blockdev* bdev);
void ext4_block_set_lb_size(struct ext4_blockdev* bdev, uint32_t lb_bsize);
[[nodiscard]] int ext4_block_bind_bcache(struct ext4_blockdev* bdev, struct ext4_bcache* bc);
// on != 0 adds a write-back holder; on == 0 drops one and, when the last holder
// leaves, writes every dirty buffer.
[[nodiscard]] int ext4_block_cache_write_back(struct ext4_blockdev* bdev, uint8_t on_off);
// Writes every dirty buffer (whatever the write-back mode).
[[nodiscard]] int ext4_block_cache_flush(struct ext4_blockdev* bdev);
// Makes the device's completed writes durable (the interface's flush; EOK without one).
[[nodiscard]] int ext4_block_dev_flush(struct ext4_blockdev* bdev);
[[nodiscard]] int ext4_block_get(struct ext4_blockdev* bdev, struct ext4_block* b, uint64_t lba);
[[nodiscard]] int ext4_block_get_noread(struct ext4_blockdev* bdev, struct ext4_block* b, uint64_t lba);
// Releases a block; a buffer marked dirty is written now (write-through) or at the
// latest when write-back ends.
[[nodiscard]] int ext4_block_set(struct ext4_blockdev* bdev, struct ext4_block* b);
void ext4_bcache_set_dirty(struct ext4_buf* buf);
void ext4_block_set_dirty(struct ext4_block* b);
// Byte-granular access past the cache (cached copies are kept coherent).
[[nodiscard]] int ext4_block_writebytes(struct ext4_blockdev* bdev, uint64_t off, const void* buf, uint32_t len);
[[nodiscard]] int ext4_block_readbytes(struct ext4_blockdev* bdev, uint64_t off, void* buf, uint32_t len);
// File data (ext4_blocks_set_direct) may wait in a buffer of up to `bytes` (whole
// physical blocks; 0 turns this off) for the data that continues it on the device,
// and go out with it as one device write. It waits only while nothing else reaches
// the device: any other read, write or flush writes it out first, and so does
// ext4_block_fini; the device receives the same writes in the same order, fewer and
// larger. A waiting write that fails fails the call that wrote it out, and every
// ext4_block_dev_flush after it until ext4_block_fini, so that no journal commit can
// follow lost data. The buffer is taken when data first waits. What waits goes out
// before the size changes.
[[nodiscard]] int ext4_block_combine_writes(struct ext4_blockdev* bdev, uint32_t bytes);
// Bytes of file data accepted and not yet written to the device.
uint64_t ext4_block_waiting_bytes(const struct ext4_blockdev* bdev);
// Runs of whole logical blocks straight between `buf` and the device (file data).
[[nodiscard]] int ext4_blocks_get_direct(struct ext4_blockdev* bdev, void* buf, uint64_t lba, uint32_t cnt);
[[nodiscard]] int ext4_blocks_set_direct(struct ext4_blockdev* bdev, const void* buf, uint64_t lba, uint32_t cnt);

[[nodiscard]] int ext4_bcache_init_dynamic(struct ext4_bcache* bc, uint32_t cnt, uint32_t itemsize);
int ext4_bcache_fini_dynamic(struct ext4_bcache* bc);

// ---------------------------------------------------------------------------------
// File-system layer.
// ---------------------------------------------------------------------------------
struct ext4_fs {
    struct ext4_blockdev* bdev;
    struct ext4_sblock sb; // in-memory superblock (free counts kept exact here)
    bool read_only;
    bool recovery_pending; // needs_recovery set: nothing is written until replayed
    uint16_t state_at_init; // s_state found on disk by ext4_fs_init
    bool full_check_due;    // this mount's replay marked the file system not clean: it stays so
    uint32_t block_size;
    uint32_t inode_size;
    uint32_t desc_size;
    uint32_t block_group_count;
    uint32_t inode_table_blocks;
    uint32_t inode_block_limits[4];
    uint32_t inode_blocks_per_level[4];
    uint64_t last_alloc; // allocation goal hint
    uint64_t data_front; // the block after the last one taken for file data
    uint64_t map_goal;   // where the next map block of a block-mapped file goes (see inode_map_prepare)
    uint32_t csum_seed;        // metadata_csum: the seed of every per-object checksum
    const char* write_refusal; // what keeps the kit from writing this file system (null: nothing)
    // Files open for writing (see ext4_fopen): the journal holds its commits back while
    // there are any.
    uint32_t files_writing;
};

struct ext4_block_group_ref {
    struct ext4_fs* fs;
    uint32_t index;
    struct ext4_bgroup bg; // decoded descriptor; changes are written by put
    bool dirty;
};

struct ext4_inode_ref {
    struct ext4_fs* fs;
    uint32_t index;
    struct ext4_inode inode; // decoded inode; changes are written by put when dirty
    bool dirty;
};

// Reads and validates the superblock. A file system whose features the kit cannot read
// is refused (EXT4_ERR_NOTSUP); one it can read but not write is refused by a
// read-write init (EXT4_ERR_NOTSUP, ext4_last_refusal names the feature) and accepted
// by a read-only one with `write_refusal` set. A read-write init marks the primary
// superblock "in use" (the clean bit of s_state cleared; an error state found stays)
// and counts one mount in memory. While the journal runs, the state stays as found: a
// crash then leaves nothing that the journal's replay does not mend, and
// needs_recovery marks the session.
[[nodiscard]] int ext4_fs_init(struct ext4_fs* fs, struct ext4_blockdev* bdev, bool read_only);
// Marks the in-memory superblock clean and writes it as the primary superblock.
[[nodiscard]] int ext4_fs_fini(struct ext4_fs* fs);
// Writes the in-memory superblock (with the in-use marker of a read-write init).
[[nodiscard]] int ext4_fs_write_super(struct ext4_fs* fs);

[[nodiscard]] int ext4_fs_get_block_group_ref(struct ext4_fs* fs, uint32_t bgid, struct ext4_block_group_ref* ref);
[[nodiscard]] int ext4_fs_put_block_group_ref(struct ext4_block_group_ref* ref);

[[nodiscard]] int ext4_fs_get_inode_ref(struct ext4_fs* fs, uint32_t index, struct ext4_inode_ref* ref);
[[nodiscard]] int ext4_fs_put_inode_ref(struct ext4_inode_ref* ref);
// Takes the lowest free inode (from inode 1 on), zero-fills it, sets the mode for
// `filetype` (EXT4_DE_*; files EXT4_NEW_FILE_MODE, directories EXT4_NEW_DIR_MODE),
// i_extra_isize to the superblock's want value, and counts a directory in its group.
[[nodiscard]] int ext4_fs_alloc_inode(struct ext4_fs* fs, struct ext4_inode_ref* ref, int filetype);
// Frees the inode's blocks and the inode itself (the record is zeroed).
[[nodiscard]] int ext4_fs_free_inode(struct ext4_inode_ref* ref);

// Block release (counters of groups and superblock kept exact).
[[nodiscard]] int ext4_balloc_free_blocks(struct ext4_fs* fs, uint64_t first, uint32_t count);

// Block map.
// Physical block of logical block `iblock` (0 = hole).
[[nodiscard]] int ext4_fs_get_inode_dblk_idx(struct ext4_inode_ref* ref, uint32_t iblock, uint64_t* fblock);
// Allocates a block, maps it at the next logical index (allocating map blocks as
// needed) and grows i_size by one block. The block's content is not written.
[[nodiscard]] int ext4_fs_append_inode_dblk(struct ext4_inode_ref* ref, uint64_t* fblock, uint32_t* iblock);
// Cuts the file to `new_size` bytes, freeing data and map blocks past it.
[[nodiscard]] int ext4_fs_truncate_inode(struct ext4_inode_ref* ref, uint64_t new_size);

// A new file system, in one of two feature sets:
// - today's default ext4 (all three feature words zero): has_journal, ext_attr,
//   dir_index, filetype, extent, 64bit, flex_bg, sparse_super, large_file, huge_file,
//   dir_nlink, extra_isize, metadata_csum (no resize_inode: it cannot grow); each flex
//   group's bitmaps and inode tables side by side at its start;
// - the classic set: dir_index, filetype, sparse_super, large_file, and has_journal
//   when given; 32-byte descriptors, each group's bitmaps and inode table in the
//   group, every group built at creation, the journal in the block map.
// Any other set is refused with EXT4_ERR_NOTSUP. 0 in a geometry field means its default; the
// computed geometry is left in the record, as far as it got also when the creation
// fails. The root, lost+found and the journal inode carry the kit's clock
// (ext4_clock_now), the superblock's times are zero; no block is reserved for the
// superuser. The UUID and the hash seed are the caller's (all zero stays zero).
struct ext4_mkfs_info {
    uint64_t length;         // bytes to use from the region's start (0: all of it)
    uint32_t block_size;     // 1024 to 65536 (4096)
    uint32_t inode_size;     // 128 to block_size (256)
    uint32_t inode_ratio;    // bytes of file system per inode (16384)
    uint32_t journal_blocks; // 1024 or more (by size, as mke2fs picks it)
    bool no_journal;         // leaves has_journal out of either set
    uint8_t uuid[16];
    uint8_t hash_seed[16];   // directory hash seed, as the UUID-style bytes
    char label[17];

    // The feature set (EXT4_FCOM_*, EXT4_FINCOM_*, EXT4_FRO_COM_*); all zero: the
    // default ext4 set. Left with the set that was made.
    uint32_t feature_compat;
    uint32_t feature_incompat;
    uint32_t feature_ro_compat;
    uint32_t blocks_per_group; // 8 to 8 * block_size, a multiple of 8 (8 * block_size;
                               // classic: at most 65528)
    uint32_t inode_count;      // inodes wanted before rounding to whole groups (0: by
                               // inode_ratio); left with the rounded count
    uint16_t desc_size;        // descriptor size (the set's own: 32 or 64)
    // Called with the creation's progress in thousandths (classic set only).
    void (*progress)(void* ctx, int32_t per_mille);
    void* progress_ctx;

    // Computed: the file system's blocks, its first data block, groups, inodes per
    // group, inode-table blocks per group and descriptor-table blocks.
    uint64_t blocks_count;
    uint32_t first_data_block;
    uint32_t group_count;
    uint32_t inodes_per_group;
    uint32_t inode_table_blocks;
    uint32_t desc_blocks;
};
// Writes it onto the block device (not registered, not mounted): EOK, EXT4_ERR_INVAL
// for parameters or a size that cannot make one, EXT4_ERR_NOMEM when a working buffer
// cannot be had, or the failing step's error.
[[nodiscard]] int ext4_mkfs(struct ext4_blockdev* bdev, struct ext4_mkfs_info* info);
// Makes the n-th following working-buffer allocation of ext4_mkfs (1 = the next one)
// fail; 0 turns this off. One countdown for the process, for tests on one thread.
void ext4_mkfs_fail_buffer(unsigned nth);

// ---------------------------------------------------------------------------------
// Directories.
// ---------------------------------------------------------------------------------
// Hash of a name; version 0-5 (3-5 unsigned); seed = s_hash_seed (all zero = default).
[[nodiscard]] int ext4_dir_hash(const char* name, uint32_t len, int version, const uint32_t seed[4], uint32_t* major,
                  uint32_t* minor);
// Makes `dir` an indexed directory: appends an index root ("." and "..") and one
// empty leaf, and sets the index flag.
[[nodiscard]] int ext4_dir_dx_init(struct ext4_inode_ref* dir, struct ext4_inode_ref* parent);
// Adds an entry naming `child` (file type from its mode); link counts are the caller's.
[[nodiscard]] int ext4_dir_add_entry(struct ext4_inode_ref* parent, const char* name, uint32_t name_len,
                       struct ext4_inode_ref* child);
// Looks a name up: inode number and entry file type.
[[nodiscard]] int ext4_dir_find_entry(struct ext4_inode_ref* parent, const char* name, uint32_t name_len, uint32_t* inode,
                        uint8_t* file_type);
// Removes the entry of that name; link counts are the caller's.
[[nodiscard]] int ext4_dir_remove_entry(struct ext4_inode_ref* parent, const char* name, uint32_t name_len);

// ---------------------------------------------------------------------------------
// Devices, mount points, files and directories by path.
//
// Device and mount-point names are per thread: each thread has its own device table
// (4 names) and mount-point table (2 mount points), and sees only what it registered
// and mounted itself. Several threads may so mount their own devices on "/" at the
// same time and work on them at once. Everything a mount holds (its block cache,
// journal and open files) belongs to the thread that mounted it: files and
// directories opened on a mount are used on that thread, the mount is undone on it,
// and before the thread ends. ext4_device_unregister_all clears the calling thread's
// table only. ext4_last_refusal is per thread too. One device (one ext4_blockdev and
// its region of the medium) is mounted by one thread at a time; the kit does not
// lock it. The block-level calls below the mount points (ext4_block_*, ext4_fs_*,
// ext4_mkfs) keep no tables: a thread may use them on a device nobody else uses.
// ---------------------------------------------------------------------------------
[[nodiscard]] int ext4_device_register(struct ext4_blockdev* bdev, const char* dev_name);
[[nodiscard]] int ext4_device_unregister(const char* dev_name);
int ext4_device_unregister_all(void);
// Mount point names end with "/" (e.g. "/"); a path belongs to the mount point whose
// name is its prefix.
[[nodiscard]] int ext4_mount(const char* dev_name, const char* mount_point, bool read_only);
[[nodiscard]] int ext4_umount(const char* mount_point);
[[nodiscard]] int ext4_cache_write_back(const char* path, bool on);
// Journal. ext4_recover replays the committed transactions of the internal journal,
// leaves an empty log and clears needs_recovery (the superblock's free counts are then
// the groups' sums), and releases the orphan list (inodes that were open, deleted or
// being cut short, when the system using the file system stopped), whether the orphan
// list or the orphan file names them: 0 also when there was nothing to do; ENOTSUP
// when the file system has no journal or its journal has features the kit does not
// understand (nothing is written then), or when the orphan file fails its checks
// (after the replay: nothing it names is released, ext4_journal_start refuses the
// same way and ext4_last_refusal names the damage); EIO for a log that cannot be read
// (the journal is kept for a full check). A log with a transaction that fails its
// checksums is treated as e2fsck treats it (see ext4_last_replay_damage): 0, the log
// emptied and the superblock marked for a full check. ext4_journal_start journals every metadata change
// from then on (0 and nothing to do without a journal or on a read-only mount;
// EXT4_ERR_NEEDS_RECOVERY while the log was not replayed). ext4_journal_stop commits,
// writes everything home and leaves an empty journal; ext4_umount does the same for a
// journal still running, and after a failed stop writes nothing more, so that the
// device keeps its last committed state.
[[nodiscard]] int ext4_recover(const char* mount_point);
// The superblock of an empty internal journal of `blocks` blocks of `block_size` bytes:
// version 2, no features, nothing to replay, transaction 1 next. `uuid` (16 bytes) may be
// null for an all-zero UUID.
#define EXT4_JOURNAL_SUPERBLOCK_SIZE 1024u
void ext4_journal_sb_make(uint8_t* raw1024, uint32_t block_size, uint32_t blocks, const uint8_t* uuid);
[[nodiscard]] int ext4_journal_start(const char* mount_point);
[[nodiscard]] int ext4_journal_stop(const char* mount_point);

// What the kit's most recent EXT4_ERR_NOTSUP refusal on the calling thread was about (a
// feature name such as "inline_data", or a short description); "" before any refusal.
const char* ext4_last_refusal(void);
// What the calling thread's last ext4_recover found damaged in the log (the transaction,
// the block that failed its checksum, what was replayed and how the file system is
// marked), as one line; "" when the log was sound.
const char* ext4_last_replay_damage(void);

struct ext4_mount_stats {
    uint32_t inodes_count;
    uint32_t free_inodes_count;
    uint64_t blocks_count;
    uint64_t free_blocks_count;
    uint32_t block_size;
    uint32_t block_group_count;
    uint32_t blocks_per_group;
    uint32_t inodes_per_group;
    char volume_name[17];
    uint16_t state; // s_state as the mount (or its replay) left it: EXT4_SUPERBLOCK_STATE_*
};
[[nodiscard]] int ext4_mount_point_stats(const char* mount_point, struct ext4_mount_stats* stats);

typedef struct ext4_file {
    struct ext4_mountpoint* mp;
    uint32_t inode;
    uint32_t flags; // open flags (internal)
    uint64_t fsize;
    uint64_t fpos;
    // A file opened by ext4_fopen_staged over an existing one (internal): the inode whose
    // content this one takes over at the close, and the journal transaction that was
    // running when `inode` was taken.
    uint32_t replaces;
    uint32_t taken_in;
} ext4_file;

typedef struct ext4_direntry {
    uint32_t inode;
    uint16_t entry_length;
    uint8_t name_length;
    uint8_t inode_type; // EXT4_DE_*
    uint8_t name[EXT4_DIRECTORY_FILENAME_LEN + 1]; // NUL-terminated copy
} ext4_direntry;

typedef struct ext4_dir {
    ext4_file f;     // the directory; fpos = byte offset of the next entry
    ext4_direntry de;
    int last_error;  // why ext4_dir_entry_next returned null (0 = end)
} ext4_dir;

#define SEEK_SET_EXT4 0
#define SEEK_CUR_EXT4 1
#define SEEK_END_EXT4 2

// Modes: "r"/"rb", "r+"/"r+b"/"rb+", "w"/"wb" (creates missing parent directories,
// truncates an existing file), "w+"/"w+b"/"wb+", "a"/"ab", "a+"/"a+b"/"ab+".
//
// On a journalled mount a file opened for writing (every mode but "r") is one unit for
// the journal from its open to its close: no commit falls in between, so after a crash
// the file is as it was before the open (a new file absent) or as it is at the close,
// never a part of the writes. With several files open for writing at once the unit
// lasts until the last of them is closed, and it holds whatever else was done
// meanwhile. Every file opened for writing must be closed, or the journal commits only
// when it must. It must in three cases, which then commit in the middle of a unit: the
// running transaction nears the most the log lets one transaction hold (a quarter of
// it: a file that changes that much metadata, or very many files open at once), a
// write finds free only the space that uncommitted work freed (a full card), and the
// journal is stopped or the file system unmounted with the file still open. Only then
// can a crash leave the file as the writes before that commit made it: for a file
// written from its start to its end, a prefix of its new content (empty after "w").
// The file system is consistent in every case.
[[nodiscard]] int ext4_fopen(ext4_file* f, const char* path, const char* flags);
// Ends the file's unit (see ext4_fopen); the journal may commit here. An error from that
// commit is returned (what the file holds did not reach the device). A staged file (see
// ext4_fopen_staged) takes its place here; an error then may also be that step's.
int ext4_fclose(ext4_file* f);
// Opens `path` for writing it anew, as "wb" does, but in stages: an existing file keeps
// its content (and its blocks) until ext4_fclose puts the new content in its place, in
// one step; ext4_fdiscard drops what was written instead. The new content is written to
// an inode of its own without a name, on the orphan list, so that a crash at any point,
// a commit forced in the middle included, leaves the file wholly old or wholly new and
// no lost blocks once the journal is replayed. The file keeps its inode, its links and
// its attributes. A file that did not exist is created by the open, as with "wb", and
// removed again by ext4_fdiscard. Until the close both contents take space: a file
// that fits only in the space of the one it replaces does not fit (EXT4_ERR_NOSPC).
[[nodiscard]] int ext4_fopen_staged(ext4_file* f, const char* path);
// Ends a staged file without its new content: the file is as it was before the open
// (a file the open created is removed; `path` is the one the open was given). Parent
// directories that the open created stay. The journal may commit here, as at a close.
[[nodiscard]] int ext4_fdiscard(ext4_file* f, const char* path);
[[nodiscard]] int ext4_fread(ext4_file* f, void* buf, size_t size, size_t* rcnt);
[[nodiscard]] int ext4_fwrite(ext4_file* f, const void* buf, size_t size, size_t* wcnt);
[[nodiscard]] int ext4_fseek(ext4_file* f, int64_t offset, uint32_t origin);
uint64_t ext4_fsize(ext4_file* f);
[[nodiscard]] int ext4_ftruncate(ext4_file* f, uint64_t size);
[[nodiscard]] int ext4_fremove(const char* path);

[[nodiscard]] int ext4_dir_mk(const char* path);  // an existing directory is success
[[nodiscard]] int ext4_dir_rm(const char* path);  // empty directories only (EXT4_ERR_NOTEMPTY)
[[nodiscard]] int ext4_dir_open(ext4_dir* d, const char* path);
int ext4_dir_close(ext4_dir* d);
const ext4_direntry* ext4_dir_entry_next(ext4_dir* d);

struct ext4_stat {
    uint32_t inode;
    uint32_t mode;
    uint32_t uid;
    uint32_t gid;
    uint16_t links_count;
    uint64_t size;
    uint64_t blocks; // 512-byte units
    uint32_t flags;
    uint32_t atime;
    uint32_t ctime;
    uint32_t mtime;
};
// Does not follow a symbolic link at the end of the path.
[[nodiscard]] int ext4_stat_path(const char* path, struct ext4_stat* st);
// Gives the file at `path` (not followed when a symbolic link) this modification time;
// its change time becomes the clock's, as with any change of its attributes.
[[nodiscard]] int ext4_set_mtime(const char* path, struct ext4_timestamp mtime);
// Target of a symbolic link (not NUL-terminated; `rcnt` bytes).
[[nodiscard]] int ext4_readlink(const char* path, char* buf, size_t bufsize, size_t* rcnt);
