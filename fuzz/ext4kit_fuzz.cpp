// The kit on an arbitrary file-system image: mount (read-write, else read-only),
// replay, walk the tree reading every file, write a file, make and remove entries,
// unmount. Any result is allowed; a crash, a hang, a leak or a sanitizer report is not.
#include "ext4.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kSector = 512;

// A block device over the input bytes (copied: the kit writes).
struct MemDev {
  std::vector<uint8_t> bytes;
  ext4_blockdev bdev{};
  ext4_blockdev_iface iface{};
  uint8_t scratch[kSector]{};
};

MemDev* dev_of(ext4_blockdev* b) { return static_cast<MemDev*>(b->bdif->p_user); }

int dev_open(ext4_blockdev*) { return EOK; }

int dev_read(ext4_blockdev* b, void* buf, uint64_t blk, uint32_t cnt) {
  MemDev* d = dev_of(b);
  const uint64_t off = blk * kSector, len = uint64_t{cnt} * kSector;
  if (off > d->bytes.size() || len > d->bytes.size() - off) return EXT4_ERR_IO;
  std::memcpy(buf, d->bytes.data() + off, len);
  return EOK;
}

int dev_write(ext4_blockdev* b, const void* buf, uint64_t blk, uint32_t cnt) {
  MemDev* d = dev_of(b);
  const uint64_t off = blk * kSector, len = uint64_t{cnt} * kSector;
  if (off > d->bytes.size() || len > d->bytes.size() - off) return EXT4_ERR_IO;
  std::memcpy(d->bytes.data() + off, buf, len);
  return EOK;
}

// Lists and reads below `dir`, within a budget of entries.
void walk(const std::string& dir, int depth, int& budget) {
  if (depth > 8 || budget <= 0) return;
  ext4_dir d;
  if (ext4_dir_open(&d, dir.c_str()) != EOK) return;
  std::vector<std::pair<std::string, uint8_t>> entries;
  while (const ext4_direntry* e = ext4_dir_entry_next(&d)) {
    if (--budget <= 0) break;
    std::string name(reinterpret_cast<const char*>(e->name), e->name_length);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) continue;
    entries.emplace_back(name, e->inode_type);
  }
  ext4_dir_close(&d);
  std::vector<char> buf(16384);
  for (const auto& [name, type] : entries) {
    const std::string path = dir + (dir.back() == '/' ? "" : "/") + name;
    ext4_stat st{};
    (void)ext4_stat_path(path.c_str(), &st);
    if (type == EXT4_DE_DIR) {
      walk(path, depth + 1, budget);
    } else if (type == EXT4_DE_SYMLINK) {
      char target[256];
      size_t n = 0;
      (void)ext4_readlink(path.c_str(), target, sizeof target, &n);
    } else {
      ext4_file f;
      if (ext4_fopen(&f, path.c_str(), "rb") != EOK) continue;
      size_t n = 0;
      for (int i = 0; i < 64 && ext4_fread(&f, buf.data(), buf.size(), &n) == EOK && n > 0; ++i) {
      }
      ext4_fclose(&f);
    }
  }
}

void write_some() {
  std::string data(70000, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  ext4_file f;
  if (ext4_fopen(&f, "/fuzz/dir/file", "wb") == EOK) {
    size_t n = 0;
    (void)ext4_fwrite(&f, data.data(), data.size(), &n);
    (void)ext4_fseek(&f, 5000, SEEK_SET_EXT4);
    (void)ext4_fwrite(&f, data.data(), 100, &n);
    (void)ext4_ftruncate(&f, 3000);
    ext4_fclose(&f);
  }
  for (int i = 0; i < 8; ++i) {
    const std::string p = "/fuzz/n" + std::to_string(i);
    if (ext4_fopen(&f, p.c_str(), "wb") == EOK) ext4_fclose(&f);
  }
  (void)ext4_fremove("/fuzz/n3");
  (void)ext4_fremove("/fuzz/dir/file");
  (void)ext4_dir_rm("/fuzz/dir");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2048 || size > (8u << 20)) return 0;
  MemDev d;
  d.bytes.assign(data, data + size - size % kSector);
  d.iface.open = dev_open;
  d.iface.close = dev_open;
  d.iface.bread = dev_read;
  d.iface.bwrite = dev_write;
  d.iface.ph_bsize = kSector;
  d.iface.ph_bcnt = d.bytes.size() / kSector;
  d.iface.ph_bbuf = d.scratch;
  d.iface.p_user = &d;
  d.bdev.bdif = &d.iface;
  d.bdev.part_size = d.bytes.size();

  ext4_device_unregister_all();
  if (ext4_device_register(&d.bdev, "fuzzdev") != EOK) return 0;
  bool writable = true;
  int rc = ext4_mount("fuzzdev", "/", false);
  if (rc != EOK) {
    writable = false;
    rc = ext4_mount("fuzzdev", "/", true);
  }
  if (rc == EOK) {
    (void)ext4_recover("/");
    if (writable && ext4_journal_start("/") != EOK) writable = false;
    int budget = 400;
    walk("/", 0, budget);
    if (writable) {
      (void)ext4_cache_write_back("/", true);
      write_some();
      (void)ext4_cache_write_back("/", false);
      (void)ext4_journal_stop("/");
      budget = 400;
      walk("/", 0, budget);
    }
    (void)ext4_umount("/");
  }
  ext4_device_unregister_all();
  return 0;
}
