// Device and mount-point tables; mounting, unmounting, cache mode, journal entry
// points.
#include "journal.h"
#include "vfs.h"

#include <cstring>

using namespace ext4kit;

namespace {

constexpr int kDevices = 4;
constexpr int kMountPoints = 2;

struct Device {
    char name[EXT4_NAME_MAX + 1];
    ext4_blockdev* bdev;
};

// Per thread: every thread that serves a card registers and mounts it under the
// same names ("/" above all) without meeting another thread's device or mount point.
// A thread unmounts what it mounted before it ends; the tables end with it.
thread_local Device g_devices[kDevices];
thread_local ext4_mountpoint g_mps[kMountPoints];

bool name_fits(const char* s) { return s && std::strlen(s) <= EXT4_NAME_MAX; }

ext4_mountpoint* mp_by_name(const char* name)
{
    for (auto& m : g_mps)
        if (m.mounted && std::strcmp(m.name, name) == 0) return &m;
    return nullptr;
}

} // namespace

namespace ext4kit {

ext4_mountpoint* mp_find(const char* path, const char** rest)
{
    if (!path) return nullptr;
    ext4_mountpoint* best = nullptr;
    size_t best_len = 0;
    for (auto& m : g_mps) {
        if (!m.mounted) continue;
        size_t n = std::strlen(m.name);
        if (std::strncmp(path, m.name, n) == 0 && n >= best_len) {
            best = &m;
            best_len = n;
        }
    }
    if (best && rest) *rest = path + best_len;
    // A new operation starts: the journal may commit here. A journal that fails makes
    // the operation's first change fail, so the result is not needed.
    if (best && best->bdev && best->bdev->journal && best->bdev->journal->op_begin)
        (void)best->bdev->journal->op_begin(best->bdev->journal->ctx, best->bdev);
    return best;
}

int mp_check_readable(const ext4_mountpoint* mp)
{
    return mp->fs.recovery_pending ? EXT4_ERR_NEEDS_RECOVERY : EOK;
}

} // namespace ext4kit

int ext4_device_register(ext4_blockdev* bdev, const char* dev_name)
{
    if (!bdev || !dev_name || !*dev_name) return EXT4_ERR_INVAL;
    if (!name_fits(dev_name)) return EXT4_ERR_NAMETOOLONG;
    for (auto& d : g_devices)
        if (d.bdev && std::strcmp(d.name, dev_name) == 0) return EXT4_ERR_EXIST;
    for (auto& d : g_devices) {
        if (!d.bdev) {
            std::strcpy(d.name, dev_name);
            d.bdev = bdev;
            return EOK;
        }
    }
    return EXT4_ERR_NOSPC;
}

int ext4_device_unregister(const char* dev_name)
{
    if (!dev_name) return EXT4_ERR_INVAL;
    for (auto& d : g_devices) {
        if (d.bdev && std::strcmp(d.name, dev_name) == 0) {
            d = Device{};
            return EOK;
        }
    }
    return EXT4_ERR_NOENT;
}

int ext4_device_unregister_all(void)
{
    for (auto& d : g_devices) d = Device{};
    return EOK;
}

int ext4_mount(const char* dev_name, const char* mount_point, bool read_only)
{
    if (!dev_name || !mount_point) return EXT4_ERR_INVAL;
    if (!name_fits(dev_name) || !name_fits(mount_point)) return EXT4_ERR_NAMETOOLONG;
    size_t n = std::strlen(mount_point);
    if (n == 0 || mount_point[n - 1] != '/') return EXT4_ERR_INVAL;
    ext4_blockdev* bdev = nullptr;
    for (auto& d : g_devices)
        if (d.bdev && std::strcmp(d.name, dev_name) == 0) bdev = d.bdev;
    if (!bdev) return EXT4_ERR_NOENT;
    if (mp_by_name(mount_point)) return EXT4_ERR_BUSY;
    ext4_mountpoint* mp = nullptr;
    for (auto& m : g_mps) {
        if (m.mounted && m.bdev == bdev) return EXT4_ERR_BUSY;
        if (!m.mounted && !mp) mp = &m;
    }
    if (!mp) return EXT4_ERR_NOMEM;

    std::memset(static_cast<void*>(mp), 0, sizeof(*mp));
    int rc = ext4_block_init(bdev);
    if (rc != EOK) return rc;
    bdev->bc = nullptr;
    bdev->cache_write_back = 0;
    rc = ext4_fs_init(&mp->fs, bdev, read_only);
    if (rc == EOK) rc = ext4_bcache_init_dynamic(&mp->bc, 8, mp->fs.block_size);
    if (rc == EOK) rc = ext4_block_bind_bcache(bdev, &mp->bc);
    if (rc != EOK) {
        // ext4_fs_init may already have marked the superblock in use.
        if (mp->fs.bdev && mp->fs.block_size) (void)ext4_fs_fini(&mp->fs);
        (void)ext4_bcache_fini_dynamic(&mp->bc);
        bdev->bc = nullptr;
        (void)ext4_block_fini(bdev);
        std::memset(static_cast<void*>(mp), 0, sizeof(*mp));
        return rc;
    }
    std::strcpy(mp->name, mount_point);
    mp->bdev = bdev;
    mp->mounted = true;
    return EOK;
}

int ext4_umount(const char* mount_point)
{
    if (!mount_point) return EXT4_ERR_INVAL;
    ext4_mountpoint* mp = mp_by_name(mount_point);
    if (!mp) return EXT4_ERR_NOENT;
    ext4_blockdev* bdev = mp->bdev;
    const int journal_rc = jbd2::release(bdev);
    // The mount point is released whatever happens, so a later mount starts clean.
    int rc = ext4_block_cache_flush(bdev);
    int rc2 = ext4_fs_fini(&mp->fs);
    if (rc == EOK) rc = rc2;
    // Everything written while mounted is durable before the unmount reports success.
    rc2 = ext4_block_dev_flush(bdev);
    if (rc == EOK) rc = rc2;
    if (rc == EOK) rc = journal_rc;
    bdev->cache_write_back = 0;
    (void)ext4_bcache_fini_dynamic(&mp->bc);
    bdev->bc = nullptr;
    if (bdev->fs == &mp->fs) bdev->fs = nullptr;
    rc2 = ext4_block_fini(bdev);
    if (rc == EOK) rc = rc2;
    std::memset(static_cast<void*>(mp), 0, sizeof(*mp));
    return rc;
}

int ext4_cache_write_back(const char* path, bool on)
{
    ext4_mountpoint* mp = mp_find(path, nullptr);
    if (!mp) return EXT4_ERR_NOENT;
    return ext4_block_cache_write_back(mp->bdev, on ? 1 : 0);
}

int ext4_recover(const char* mount_point)
{
    ext4_mountpoint* mp = mount_point ? mp_by_name(mount_point) : nullptr;
    if (!mp) return EXT4_ERR_NOENT;
    if (jbd2::active(mp->bdev)) return EXT4_ERR_BUSY;
    return jbd2::recover(&mp->fs);
}

const char* ext4_last_replay_damage(void) { return jbd2::replay_damage(); }

int ext4_journal_start(const char* mount_point)
{
    ext4_mountpoint* mp = mount_point ? mp_by_name(mount_point) : nullptr;
    return mp ? jbd2::start(&mp->fs) : EXT4_ERR_NOENT;
}

int ext4_journal_stop(const char* mount_point)
{
    ext4_mountpoint* mp = mount_point ? mp_by_name(mount_point) : nullptr;
    return mp ? jbd2::stop(&mp->fs) : EXT4_ERR_NOENT;
}

int ext4_mount_point_stats(const char* mount_point, ext4_mount_stats* st)
{
    ext4_mountpoint* mp = mp_find(mount_point, nullptr);
    if (!mp || !st) return mp ? EXT4_ERR_INVAL : EXT4_ERR_NOENT;
    const ext4_sblock& sb = mp->fs.sb;
    std::memset(st, 0, sizeof(*st));
    st->inodes_count = sb.s_inodes_count;
    st->free_inodes_count = sb.s_free_inodes_count;
    st->blocks_count = ext4_sb_get_blocks_cnt(&sb);
    st->free_blocks_count = ext4_sb_get_free_blocks_cnt(&sb);
    st->block_size = mp->fs.block_size;
    st->block_group_count = mp->fs.block_group_count;
    st->blocks_per_group = sb.s_blocks_per_group;
    st->state = mp->fs.full_check_due ? mp->fs.state_at_init
                                      : static_cast<uint16_t>(mp->fs.state_at_init | EXT4_SUPERBLOCK_STATE_VALID_FS);
    st->inodes_per_group = sb.s_inodes_per_group;
    std::memcpy(st->volume_name, sb.s_volume_name, 16);
    return EOK;
}
