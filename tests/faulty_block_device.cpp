#include "tests/faulty_block_device.h"

#include <map>
#include <mutex>

namespace tavrix::testing {
namespace {

// What a device did before a FaultyBlockDevice was put in front of it.
struct Installed {
  FaultyBlockDevice* faults = nullptr;
  int (*bread)(ext4_blockdev*, void*, std::uint64_t, std::uint32_t) = nullptr;
  int (*bwrite)(ext4_blockdev*, const void*, std::uint64_t, std::uint32_t) = nullptr;
  int (*flush)(ext4_blockdev*) = nullptr;
};

// Never destroyed: a FaultyBlockDevice that is a static of its own may be
// destroyed after it.
std::map<const ext4_blockdev_iface*, Installed>& Devices() {
  static auto* devices = new std::map<const ext4_blockdev_iface*, Installed>;
  return *devices;
}

// Threads that each work on a card of their own may each have one of these in
// front of it: the table is shared, an entry belongs to its device's thread
// (entries are never removed, so a found entry stays where it is).
std::mutex& DevicesMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

const Installed* Find(const ext4_blockdev* bdev) {
  if (bdev == nullptr) return nullptr;
  const std::lock_guard lock(DevicesMutex());
  const auto it = Devices().find(bdev->bdif);
  return it == Devices().end() || it->second.faults == nullptr ? nullptr : &it->second;
}

int Read(ext4_blockdev* bdev, void* buf, std::uint64_t sector, std::uint32_t count) {
  const Installed* d = Find(bdev);
  if (d == nullptr || d->faults->reads++ >= d->faults->failReadFrom) return EXT4_ERR_IO;
  return d->bread(bdev, buf, sector, count);
}

int Write(ext4_blockdev* bdev, const void* buf, std::uint64_t sector, std::uint32_t count) {
  const Installed* d = Find(bdev);
  if (d == nullptr || d->faults->dead) return EXT4_ERR_IO;
  FaultyBlockDevice& faults = *d->faults;
  if (faults.writes++ >= faults.failWriteFrom) return EXT4_ERR_IO;
  if (faults.failWriteIf && faults.failWriteIf(sector, count, static_cast<const std::uint8_t*>(buf)))
    return EXT4_ERR_IO;
  if (faults.keepUnflushed) {
    std::vector<std::uint8_t> before(std::size_t{count} * bdev->bdif->ph_bsize);
    if (d->bread(bdev, before.data(), sector, count) != EXT4_ERR_OK) return EXT4_ERR_IO;
    faults.unflushed.push_back({sector, std::move(before)});
  }
  faults.writtenSectors.push_back(sector);
  const auto* data = static_cast<const std::uint8_t*>(buf);
  if (faults.onWrite) faults.onWrite(sector, count, data);
  using Lie = FaultyBlockDevice::Lie;
  if (faults.lie != Lie::None && (!faults.lieAbout || faults.lieAbout(sector, count, data))) {
    ++faults.liesTold;
    if (faults.lie == Lie::DropWrite) return EXT4_ERR_OK;
    std::vector<std::uint8_t> changed(data, data + std::size_t{count} * bdev->bdif->ph_bsize);
    if (faults.flipOffset < changed.size()) changed[faults.flipOffset] ^= 0xFF;
    return d->bwrite(bdev, changed.data(), sector, count);
  }
  return d->bwrite(bdev, buf, sector, count);
}

int Flush(ext4_blockdev* bdev) {
  const Installed* d = Find(bdev);
  if (d == nullptr || d->faults->dead) return EXT4_ERR_IO;
  FaultyBlockDevice& faults = *d->faults;
  if (faults.flushes++ == faults.dieAtFlush) {
    faults.dead = true;
    return EXT4_ERR_IO;
  }
  faults.unflushed.clear();
  return d->flush != nullptr ? d->flush(bdev) : EXT4_ERR_OK;
}

}  // namespace

FaultyBlockDevice::~FaultyBlockDevice() {
  const std::lock_guard lock(DevicesMutex());
  for (auto& [device, installed] : Devices()) {
    if (installed.faults == this) installed.faults = nullptr;
  }
}

void FaultyBlockDevice::Install(ext4_blockdev_iface& device) {
  const std::lock_guard lock(DevicesMutex());
  Installed& installed = Devices()[&device];
  installed.faults = this;
  // Installed twice on the same callbacks: keep the device's own.
  if (device.bread != &Read) installed.bread = device.bread;
  if (device.bwrite != &Write) installed.bwrite = device.bwrite;
  if (device.flush != &Flush) installed.flush = device.flush;
  device.bread = &Read;
  device.bwrite = &Write;
  device.flush = &Flush;
}

}  // namespace tavrix::testing
