#include "test_util.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace kittest {

namespace {

FileDev* owner(ext4_blockdev* bdev) { return static_cast<FileDev*>(bdev->bdif->p_user); }

int dev_open(ext4_blockdev* bdev) { return bdev->bdif->p_user ? EOK : EXT4_ERR_IO; }

int dev_read(ext4_blockdev* bdev, void* buf, uint64_t blk, uint32_t cnt)
{
    FileDev* d = owner(bdev);
    if (!d || d->fd < 0) return EXT4_ERR_IO;
    if (d->log_io) d->read_log.emplace_back(blk, cnt);
    size_t len = static_cast<size_t>(cnt) * 512;
    ssize_t n = pread(d->fd, buf, len, static_cast<off_t>(d->offset + blk * 512));
    if (n < 0) return EXT4_ERR_IO;
    if (static_cast<size_t>(n) < len) std::memset(static_cast<uint8_t*>(buf) + n, 0, len - n);
    return EOK;
}

int dev_write(ext4_blockdev* bdev, const void* buf, uint64_t blk, uint32_t cnt)
{
    FileDev* d = owner(bdev);
    if (!d || d->fd < 0) return EXT4_ERR_IO;
    if (d->writes_left == 0) return EXT4_ERR_IO;
    if (d->writes_left > 0) d->writes_left--;
    if (d->log_io) d->write_log.emplace_back(blk, cnt);
    size_t len = static_cast<size_t>(cnt) * 512;
    const uint64_t off = d->offset + blk * 512;
    if (d->hold_writes) {
        std::string before(len, '\0');
        ssize_t got = pread(d->fd, before.data(), len, static_cast<off_t>(off));
        if (got < 0) return EXT4_ERR_IO;
        before.resize(static_cast<size_t>(got)); // past the end: nothing to restore
        d->unflushed.push_back({off, std::move(before), std::string(static_cast<const char*>(buf), len)});
    }
    ssize_t n = pwrite(d->fd, buf, len, static_cast<off_t>(off));
    return n == static_cast<ssize_t>(len) ? EOK : EXT4_ERR_IO;
}

int dev_flush(ext4_blockdev* bdev)
{
    FileDev* d = owner(bdev);
    if (!d || d->fd < 0) return EXT4_ERR_IO;
    d->flushes++;
    if (d->flushes_left == 0) {
        d->writes_left = 0; // the device is gone
        return EXT4_ERR_IO;
    }
    if (d->flushes_left > 0) d->flushes_left--;
    d->unflushed.clear();
    return EOK;
}

} // namespace

bool FileDev::open(const std::string& path, uint64_t byte_offset, uint64_t length)
{
    close();
    fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) return false;
    offset = byte_offset;
    if (length == 0) {
        off_t end = lseek(fd, 0, SEEK_END);
        length = static_cast<uint64_t>(end) - byte_offset;
    }
    iface = {};
    iface.open = dev_open;
    iface.bread = dev_read;
    iface.bwrite = dev_write;
    iface.close = dev_open;
    iface.ph_bsize = 512;
    iface.ph_bcnt = length / 512;
    iface.ph_bbuf = ph_buf;
    iface.p_user = this;
    iface.flush = dev_flush;
    bdev = {};
    bdev.bdif = &iface;
    bdev.part_offset = 0;
    bdev.part_size = length;
    return ext4_block_combine_writes(&bdev, combine_bytes) == EOK;
}

void FileDev::forget_unflushed(Kept kept)
{
    auto put = [&](uint64_t off, const std::string& bytes) {
        if (!bytes.empty()) (void)!pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(off));
    };
    for (auto it = unflushed.rbegin(); it != unflushed.rend(); ++it) put(it->off, it->before);
    if (kept == Kept::LastOnly && !unflushed.empty()) put(unflushed.back().off, unflushed.back().after);
    if (kept == Kept::AllButFirst)
        for (size_t i = 1; i < unflushed.size(); ++i) put(unflushed[i].off, unflushed[i].after);
    unflushed.clear();
}

void FileDev::close()
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string run(const std::string& cmd, int* status)
{
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

std::string shell_quote(const std::string& s)
{
    std::string r = "'";
    for (char c : s) {
        if (c == '\'') r += "'\\''";
        else r += c;
    }
    return r + "'";
}

TempDir::TempDir()
{
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/ext4kit-test-XXXXXX";
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back(0);
    if (mkdtemp(b.data())) path = b.data();
}

TempDir::~TempDir()
{
    if (!path.empty()) run("rm -rf " + shell_quote(path));
}

void make_fs(const std::string& image, uint64_t size_mb, uint32_t bs, const std::string& extra)
{
    run("rm -f " + shell_quote(image) + " && truncate -s " + std::to_string(size_mb) + "M " + shell_quote(image));
    std::string opts = extra.empty()
                           ? "-t ext3 -O ^resize_inode,^ext_attr -b " + std::to_string(bs) +
                                 " -I 256 -i 16384 -m 0 -g " + std::to_string(bs * 8) +
                                 " -E nodiscard,lazy_itable_init=0"
                           : extra;
    run("mke2fs -q -F " + opts + " " + shell_quote(image));
}

bool fsck_clean(const std::string& image, std::string* report)
{
    int st = 0;
    std::string out = run("e2fsck -fn " + shell_quote(image), &st);
    if (report) *report = out;
    if (st != 0) return false;
    for (const char* bad : {"Fix? no", "wrong", "differences"})
        if (out.find(bad) != std::string::npos) return false;
    return true;
}

std::string debugfs(const std::string& image, const std::string& cmd, bool write)
{
    // Only the command's output: debugfs prints its banner to standard error.
    return run(std::string("{ debugfs ") + (write ? "-w " : "") + "-R " + shell_quote(cmd) + " " + shell_quote(image) +
               " 2>/dev/null; }");
}

std::string debugfs_script(const std::string& image, const std::string& script, bool write)
{
    std::string f = image + ".cmds";
    write_host(f, script);
    std::string out = run(std::string("debugfs ") + (write ? "-w " : "") + "-f " + shell_quote(f) + " " +
                          shell_quote(image));
    std::remove(f.c_str());
    return out;
}

std::string read_host(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    std::string s(static_cast<size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(s.data(), static_cast<std::streamsize>(s.size()));
    return s;
}

void write_host(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string pattern(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x);
    }
    return s;
}

void make_ext4(const std::string& image, uint64_t size_mb, const std::string& extra)
{
    run("rm -f " + shell_quote(image) + " && truncate -s " + std::to_string(size_mb) + "M " + shell_quote(image));
    run("mke2fs -q -F -t ext4 -U 01234567-89ab-cdef-0123-456789abcdef "
        "-E nodiscard,hash_seed=fedcba98-7654-3210-fedc-ba9876543210 " +
        extra + " " + shell_quote(image));
}

bool kernel_mounts_available()
{
    static const bool ok = [] {
        if (geteuid() != 0) return false;
        int st = -1;
        run("grep -qw ext4 /proc/filesystems || modprobe ext4", &st);
        return st == 0;
    }();
    return ok;
}

KernelMount::KernelMount(const std::string& image, bool read_only)
{
    if (!kernel_mounts_available()) {
        why = "loop mounts need root";
        return;
    }
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/ext4kit-mnt-XXXXXX";
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back(0);
    if (!mkdtemp(b.data())) {
        why = "no mount directory";
        return;
    }
    dir = b.data();
    int st = -1;
    why = run("mount -t ext4 -o loop" + std::string(read_only ? ",ro" : "") + " " + shell_quote(image) + " " +
                  shell_quote(dir),
              &st);
    ok = st == 0;
    if (!ok) {
        run("rmdir " + shell_quote(dir));
        dir.clear();
    }
}

bool KernelMount::unmount()
{
    if (!ok) return true;
    ok = false;
    int st = -1;
    run("umount " + shell_quote(dir), &st);
    run("rmdir " + shell_quote(dir));
    return st == 0;
}

KernelMount::~KernelMount() { unmount(); }

std::string differs_beyond_bookkeeping(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    auto bookkeeping = [](size_t i) {
        if (i < 1024 || i >= 2048) return false;
        const size_t f = i - 1024;
        return (f >= 0x0C && f < 0x14) || (f >= 0x2C && f < 0x36) || f == 0x3A || f == 0x3B ||
               (f >= 0x158 && f < 0x15C) || (f >= 0x178 && f < 0x180) || f >= 0x3FC;
    };
    for (size_t off = 0; off < a.size(); off += 4096) {
        const size_t n = std::min<size_t>(4096, a.size() - off);
        if (a.compare(off, n, b, off, n) == 0) continue;
        for (size_t i = off; i < off + n; ++i)
            if (a[i] != b[i] && !bookkeeping(i)) return "byte " + std::to_string(i);
    }
    return "";
}

Mount::Mount(FileDev& dev, bool read_only)
{
    ext4_device_unregister_all();
    rc = ext4_device_register(&dev.bdev, "kitdev");
    if (rc == EOK) rc = ext4_mount("kitdev", "/", read_only);
    mounted = rc == EOK;
}

int Mount::umount()
{
    if (!mounted) return EOK;
    mounted = false;
    return ext4_umount("/");
}

int kit_read(const std::string& path, std::string* out)
{
    ext4_file f;
    int rc = ext4_fopen(&f, path.c_str(), "rb");
    if (rc != EOK) return rc;
    // Straight into the result, in as few reads as the file's runs allow.
    out->assign(ext4_fsize(&f), '\0');
    size_t done = 0;
    while (done < out->size()) {
        size_t n = 0;
        rc = ext4_fread(&f, out->data() + done, out->size() - done, &n);
        if (rc != EOK || n == 0) break;
        done += n;
    }
    out->resize(done);
    ext4_fclose(&f);
    return rc;
}

int kit_write(const std::string& path, const std::string& data, const char* mode)
{
    ext4_file f;
    int rc = ext4_fopen(&f, path.c_str(), mode);
    if (rc != EOK) return rc;
    size_t done = 0;
    while (rc == EOK && done < data.size()) {
        size_t chunk = std::min<size_t>(data.size() - done, 1 << 20);
        size_t n = 0;
        rc = ext4_fwrite(&f, data.data() + done, chunk, &n);
        done += n;
    }
    ext4_fclose(&f);
    return rc;
}

std::vector<std::string> kit_list(const std::string& path, int* rc)
{
    std::vector<std::string> names;
    ext4_dir d;
    int r = ext4_dir_open(&d, path.c_str());
    if (r == EOK) {
        while (const ext4_direntry* e = ext4_dir_entry_next(&d)) {
            std::string n(reinterpret_cast<const char*>(e->name), e->name_length);
            if (n != "." && n != "..") names.push_back(n);
        }
        r = d.last_error;
        ext4_dir_close(&d);
    }
    if (rc) *rc = r;
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> debugfs_list(const std::string& image, const std::string& dir)
{
    std::vector<std::string> names;
    std::istringstream in(debugfs(image, "ls -p " + dir));
    std::string line;
    while (std::getline(in, line)) {
        // /inode/mode/uid/gid/name/size/
        if (line.size() < 2 || line[0] != '/') continue;
        std::vector<std::string> parts;
        size_t i = 1;
        for (int k = 0; k < 4; ++k) {
            size_t j = line.find('/', i);
            if (j == std::string::npos) break;
            i = j + 1;
        }
        size_t last = line.rfind('/', line.size() - 2);
        if (last == std::string::npos || last < i) continue;
        std::string name = line.substr(i, last - i);
        if (name != "." && name != ".." && std::stoul(line.substr(1)) != 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string debugfs_cat(const std::string& image, const std::string& path)
{
    TempDir t;
    std::string host = t.file("out");
    run("debugfs -R " + shell_quote("dump " + path + " " + host) + " " + shell_quote(image));
    return read_host(host);
}

} // namespace kittest
