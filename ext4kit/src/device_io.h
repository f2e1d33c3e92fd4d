// The one place where the kit calls the device interface. Offsets and lengths are
// bytes of the file system's region, whole physical blocks. Each call takes the
// device lock, counts itself, and tells the clean block copies what it wrote.
//
// File data may wait here to leave with the data that continues it on the device
// (ext4_block_combine_writes). It waits only while nothing else reaches the device:
// every other read, write and flush writes it out first. So the device receives the
// kit's writes in the kit's order, only fewer and larger; a crash at any moment
// leaves what a crash just before the waiting data's first write would have left.
#pragma once

#include "ext4.h"

#include <cstdint>

namespace ext4kit {

[[nodiscard]] int dev_read(ext4_blockdev* bdev, uint64_t off, uint8_t* buf, uint64_t len);
[[nodiscard]] int dev_write(ext4_blockdev* bdev, uint64_t off, const uint8_t* buf, uint64_t len);
// File data: may wait (the bytes are copied) when combining is on.
[[nodiscard]] int dev_write_data(ext4_blockdev* bdev, uint64_t off, const uint8_t* buf, uint64_t len);
// Writes out the data that waits. A failure here loses data whose writer was told it
// went through: from then on every dev_flush fails (until dev_release), so that no
// journal commit can make metadata pointing at it durable.
[[nodiscard]] int dev_drain(ext4_blockdev* bdev);
[[nodiscard]] int dev_flush(ext4_blockdev* bdev);
// Writes out what waits and frees the buffer (the device is being closed).
[[nodiscard]] int dev_release(ext4_blockdev* bdev);

} // namespace ext4kit
