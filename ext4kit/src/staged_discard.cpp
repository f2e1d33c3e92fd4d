// Ends a staged file without its new content (see staged.cpp): a file of its own
// because it undoes the open with the ordinary file calls, which themselves
// finish a staged file at the close.
#include "journal.h"
#include "vfs.h"

using namespace ext4kit;

int ext4_fdiscard(ext4_file* f, const char* path)
{
    if (!f || !path || !(f->flags & kStaged) || !f->mp) return EXT4_ERR_INVAL;
    ext4_mountpoint* mp = f->mp;
    int rc = mp->mounted ? fs_check_writable(&mp->fs) : EXT4_ERR_INVAL;
    if (rc == EOK && f->replaces != 0) {
        rc = free_nameless(&mp->fs, f->inode, f->taken_in);
    } else if (rc == EOK) {
        // The name must still be the one the open made.
        ext4_mountpoint* found = nullptr;
        uint32_t ino = 0;
        rc = path_resolve_readable(path, &found, &ino);
        if (rc == EOK && (found != mp || ino != f->inode)) rc = EXT4_ERR_INVAL;
        if (rc == EOK) rc = ext4_fremove(path);
    }
    // Nothing is left to take a place at the close, whatever happened.
    f->replaces = 0;
    f->flags &= ~kStaged;
    const int rc2 = ext4_fclose(f);
    return rc != EOK ? rc : rc2;
}
