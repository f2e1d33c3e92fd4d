#include "cardprep/ext4_walk.h"

#include <array>
#include <cstring>

#include "disk/partition.h"
#include "ext4kit/ext4.h"

namespace cardprep {
namespace {

// Apart from the name and mount point that the ext4 commands use, which
// never hold a mount across a request.
constexpr const char* kDeviceName = "card_check";
constexpr const char* kMountPoint = "/card-check/";
constexpr int kDepthLimit = 200;

// The kit's block device over the card reader: reads only.
struct ReadOnlyDevice {
  ext4_blockdev bdev{};
  ext4_blockdev_iface iface{};
  std::array<std::uint8_t, kSectorSize> scratch{};
  CardReader* card = nullptr;
  std::uint64_t first = 0;
  std::uint64_t sectors = 0;
  int refusedWrites = 0;
};

ReadOnlyDevice* Owner(ext4_blockdev* bdev) {
  return bdev != nullptr && bdev->bdif != nullptr ? static_cast<ReadOnlyDevice*>(bdev->bdif->p_user) : nullptr;
}

int Open(ext4_blockdev* bdev) { return Owner(bdev) != nullptr ? EXT4_ERR_OK : EXT4_ERR_IO; }

int Read(ext4_blockdev* bdev, void* buf, std::uint64_t block, std::uint32_t count) {
  ReadOnlyDevice* device = Owner(bdev);
  if (device == nullptr || block > device->sectors || count > device->sectors - block) return EXT4_ERR_IO;
  return device->card->Read(device->first + block, count, static_cast<std::uint8_t*>(buf)) ? EXT4_ERR_OK : EXT4_ERR_IO;
}

int RefuseWrite(ext4_blockdev* bdev, const void*, std::uint64_t, std::uint32_t) {
  if (ReadOnlyDevice* device = Owner(bdev)) ++device->refusedWrites;
  return EXT4_ERR_IO;
}

// Walks `path` (ending in "/"); false with *why at the first entry that
// cannot be read.
[[nodiscard]] bool Walk(const std::string& path, int depth, std::string* why) {
  if (depth > kDepthLimit) {
    *why = "directories nest deeper than " + std::to_string(kDepthLimit) + " at " + path;
    return false;
  }
  ext4_dir dir{};
  int rc = ext4_dir_open(&dir, path.c_str());
  if (rc != EXT4_ERR_OK) {
    *why = "directory " + path + " cannot be read (error " + std::to_string(rc) + ")";
    return false;
  }
  bool ok = true;
  while (const ext4_direntry* entry = ext4_dir_entry_next(&dir)) {
    const std::string name(reinterpret_cast<const char*>(entry->name), entry->name_length);
    if (name == "." || name == "..") continue;
    const std::string child = path + name;
    ext4_stat st{};
    rc = ext4_stat_path(child.c_str(), &st);
    if (rc != EXT4_ERR_OK) {
      *why = "the inode of " + child + " cannot be read (error " + std::to_string(rc) + ")";
      ok = false;
      break;
    }
    if (entry->inode_type == EXT4_DE_DIR && !Walk(child + "/", depth + 1, why)) {
      ok = false;
      break;
    }
  }
  if (ok && dir.last_error != EXT4_ERR_OK) {
    *why = "directory " + path + " cannot be read to its end (error " + std::to_string(dir.last_error) + ")";
    ok = false;
  }
  ext4_dir_close(&dir);
  return ok;
}

}  // namespace

bool Ext4TreeReads(CardReader& card, std::uint64_t first, std::uint64_t sectors, std::string* why) {
  ReadOnlyDevice device;
  device.card = &card;
  device.first = first;
  device.sectors = sectors;
  device.iface.open = &Open;
  device.iface.close = &Open;
  device.iface.bread = &Read;
  device.iface.bwrite = &RefuseWrite;
  device.iface.ph_bsize = kSectorSize;
  device.iface.ph_bcnt = sectors;
  device.iface.ph_bbuf = device.scratch.data();
  device.iface.p_user = &device;
  device.bdev.bdif = &device.iface;
  device.bdev.part_size = sectors * kSectorSize;

  static_cast<void>(ext4_device_unregister(kDeviceName));
  if (const int rc = ext4_device_register(&device.bdev, kDeviceName); rc != EXT4_ERR_OK) {
    *why = "the ext4 kit takes no further device (error " + std::to_string(rc) + ")";
    return false;
  }
  bool ok = false;
  if (const int rc = ext4_mount(kDeviceName, kMountPoint, true); rc != EXT4_ERR_OK) {
    *why = "it cannot be mounted read-only (error " + std::to_string(rc) + ")";
  } else {
    ok = Walk(kMountPoint, 0, why);
    if (ext4_umount(kMountPoint) != EXT4_ERR_OK && ok) {
      *why = "it cannot be unmounted cleanly";
      ok = false;
    }
  }
  static_cast<void>(ext4_device_unregister(kDeviceName));
  if (device.refusedWrites != 0) {
    *why = "the ext4 kit tried to write to it while only reading";
    ok = false;
  }
  return ok;
}

}  // namespace cardprep
