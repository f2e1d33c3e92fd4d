// Path resolution below a mount point and creation of directories and files.
#include "vfs.h"

#include <vector>

using namespace ext4kit;

namespace {

constexpr uint16_t kMaxLinks = 65000;

std::vector<std::string> components(const std::string& rest)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < rest.size()) {
        size_t j = rest.find('/', i);
        if (j == std::string::npos) j = rest.size();
        if (j > i) out.push_back(rest.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// Looks `name` up in directory `dir`; ENOTDIR when `dir` is not a directory.
int step(ext4_fs* fs, uint32_t dir, const std::string& name, uint32_t* ino)
{
    ext4_inode_ref ref{};
    int rc = ext4_fs_get_inode_ref(fs, dir, &ref);
    if (rc != EOK) return rc;
    if (!ext4_inode_is_type(&fs->sb, &ref.inode, EXT4_INODE_MODE_DIRECTORY) || ref.inode.links_count == 0) {
        (void)ext4_fs_put_inode_ref(&ref);
        return EXT4_ERR_NOTDIR;
    }
    rc = ext4_dir_find_entry(&ref, name.data(), static_cast<uint32_t>(name.size()), ino, nullptr);
    (void)ext4_fs_put_inode_ref(&ref);
    if (rc == EOK && (*ino == 0 || *ino > fs->sb.s_inodes_count)) rc = EXT4_ERR_IO;
    return rc;
}

int make_dir(ext4_mountpoint* mp, uint32_t parent, const std::string& name, uint32_t* ino)
{
    return path_create(mp, parent, name, EXT4_DE_DIR, ino);
}

} // namespace

namespace ext4kit {

int name_check(const std::string& name)
{
    if (name.empty() || name == "." || name == "..") return EXT4_ERR_INVAL;
    if (name.size() > EXT4_DIRECTORY_FILENAME_LEN) return EXT4_ERR_NAMETOOLONG;
    return EOK;
}

bool path_split(const char* rest, Split* out)
{
    std::string s(rest ? rest : "");
    while (!s.empty() && s.back() == '/') s.pop_back();
    if (s.empty()) return false;
    size_t k = s.rfind('/');
    if (k == std::string::npos) {
        out->parent.clear();
        out->name = s;
    } else {
        out->parent = s.substr(0, k);
        out->name = s.substr(k + 1);
    }
    return true;
}

int path_resolve_readable(const char* path, ext4_mountpoint** mp, uint32_t* ino)
{
    const char* rest = nullptr;
    *mp = mp_find(path, &rest);
    if (!*mp) return EXT4_ERR_NOENT;
    int rc = mp_check_readable(*mp);
    if (rc != EOK) return rc;
    return path_lookup(*mp, rest, ino);
}

int path_lookup(ext4_mountpoint* mp, const std::string& rest, uint32_t* ino)
{
    uint32_t cur = EXT4_INODE_ROOT_INDEX;
    for (const std::string& c : components(rest)) {
        if (c.size() > EXT4_DIRECTORY_FILENAME_LEN) return EXT4_ERR_NAMETOOLONG;
        uint32_t next = 0;
        int rc = step(&mp->fs, cur, c, &next);
        if (rc != EOK) return rc;
        cur = next;
    }
    *ino = cur;
    return EOK;
}

int path_mkdirs(ext4_mountpoint* mp, const std::string& rest, uint32_t* ino)
{
    uint32_t cur = EXT4_INODE_ROOT_INDEX;
    for (const std::string& c : components(rest)) {
        if (c.size() > EXT4_DIRECTORY_FILENAME_LEN) return EXT4_ERR_NAMETOOLONG;
        uint32_t next = 0;
        int rc = step(&mp->fs, cur, c, &next);
        if (rc == EXT4_ERR_NOENT) {
            rc = name_check(c);
            if (rc == EOK) rc = make_dir(mp, cur, c, &next);
        }
        if (rc != EOK) return rc;
        cur = next;
    }
    // The last one must be a directory.
    ext4_inode_ref ref{};
    int rc = ext4_fs_get_inode_ref(&mp->fs, cur, &ref);
    if (rc != EOK) return rc;
    bool dir = ext4_inode_is_type(&mp->fs.sb, &ref.inode, EXT4_INODE_MODE_DIRECTORY);
    (void)ext4_fs_put_inode_ref(&ref);
    if (!dir) return EXT4_ERR_EXIST;
    if (ino) *ino = cur;
    return EOK;
}

int path_create(ext4_mountpoint* mp, uint32_t parent, const std::string& name, int filetype, uint32_t* ino)
{
    ext4_fs* fs = &mp->fs;
    int rc = fs_check_writable(fs);
    if (rc != EOK) return rc;
    rc = name_check(name);
    if (rc != EOK) return rc;
    ext4_inode_ref pref{};
    rc = ext4_fs_get_inode_ref(fs, parent, &pref);
    if (rc != EOK) return rc;
    if (!ext4_inode_is_type(&fs->sb, &pref.inode, EXT4_INODE_MODE_DIRECTORY)) {
        (void)ext4_fs_put_inode_ref(&pref);
        return EXT4_ERR_NOTDIR;
    }
    const bool is_dir = filetype == EXT4_DE_DIR;
    // With dir_nlink a directory past the limit counts 1 ("too many to count").
    const bool nlink = (fs->sb.s_feature_ro_compat & EXT4_FRO_COM_DIR_NLINK) != 0;
    if (is_dir && pref.inode.links_count >= kMaxLinks && !nlink) {
        (void)ext4_fs_put_inode_ref(&pref);
        return EXT4_ERR_MLINK;
    }
    uint32_t first_ino = fs->sb.s_rev_level == 0 ? 11 : fs->sb.s_first_ino;
    ext4_inode_ref cref{};
    rc = fs_alloc_inode_from(fs, &cref, filetype, first_ino);
    if (rc != EOK) {
        (void)ext4_fs_put_inode_ref(&pref);
        return rc;
    }
    if (is_dir) {
        if (fs->sb.s_feature_compat & EXT4_FCOM_DIR_INDEX) {
            rc = ext4_dir_dx_init(&cref, &pref);
        } else {
            uint64_t pb = 0;
            uint32_t ib = 0;
            rc = ext4_fs_append_inode_dblk(&cref, &pb, &ib);
            if (rc == EOK) {
                Bytes b(fs->block_size, 0);
                uint8_t t = fs_has_filetype(fs) ? EXT4_DE_DIR : EXT4_DE_UNKNOWN;
                dirent_write(fs, b.data(), 0, cref.index, 12, ".", 1, t);
                dirent_write(fs, b.data(), 12, pref.index, dir_block_end(fs) - 12, "..", 2, t);
                rc = dir_store_leaf(&cref, pb, b.data());
            }
        }
        cref.inode.links_count = 2;
    } else {
        cref.inode.links_count = 1;
    }
    if (rc == EOK) rc = ext4_dir_add_entry(&pref, name.data(), static_cast<uint32_t>(name.size()), &cref);
    if (rc != EOK) {
        // Undo the half-made inode so nothing unreachable stays behind.
        (void)ext4_fs_free_inode(&cref);
        (void)ext4_fs_put_inode_ref(&cref);
        (void)ext4_fs_put_inode_ref(&pref);
        return rc;
    }
    if (is_dir) {
        if (nlink && (pref.inode.links_count == 1 || pref.inode.links_count >= kMaxLinks))
            pref.inode.links_count = 1;
        else
            pref.inode.links_count++;
        pref.dirty = true;
    }
    uint32_t made = cref.index;
    rc = ext4_fs_put_inode_ref(&cref);
    int rc2 = ext4_fs_put_inode_ref(&pref);
    if (rc == EOK) rc = rc2;
    if (rc == EOK && ino) *ino = made;
    return rc;
}

} // namespace ext4kit
