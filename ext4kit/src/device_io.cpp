// Device calls of the kit, and the waiting room of file data that is written out
// with what continues it (see device_io.h).
#include "device_io.h"

#include "internal.h"
#include "rcache.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

// File data accepted but not yet written: `len` bytes for region offset `off`.
struct ext4_wcombine {
    std::unique_ptr<uint8_t[]> storage;
    uint8_t* buf = nullptr; // `storage` aligned for unbuffered device I/O
    uint32_t cap = 0;
    uint64_t off = 0;
    uint64_t len = 0;
    // Data that waited was lost: the device may lack what the file system says it holds.
    bool lost = false;
};

namespace ext4kit {

namespace {

// Unbuffered device I/O wants buffers aligned to the device's block; a page covers
// every card reader.
constexpr uintptr_t kBufferAlign = 4096;

// Every device write of `len` bytes at byte `off` of the region reports here (with
// its outcome, or as not done), so clean block copies never outlive the device
// content they mirror.
void rcache_wrote(ext4_blockdev* bdev, uint64_t off, const uint8_t* data, uint64_t len, bool ok)
{
    if (bdev->bc && bdev->bc->rcache && bdev->bc->rcache->block_size() == bdev->lg_bsize)
        bdev->bc->rcache->wrote(off, data, len, ok);
}

int dev_call(ext4_blockdev* bdev, uint64_t off, uint8_t* rbuf, const uint8_t* wbuf, uint64_t len)
{
    ext4_blockdev_iface* d = bdev->bdif;
    const uint32_t ph = d->ph_bsize;
    uint64_t pb = (bdev->part_offset + off) / ph;
    uint64_t cnt = len / ph;
    const uint64_t step = 0x40000000u / ph;
    while (cnt > 0) {
        const uint32_t n = static_cast<uint32_t>(std::min(cnt, step));
        const uint64_t bytes = uint64_t{n} * ph;
        if (d->lock) {
            int rc = d->lock(bdev);
            if (rc != EOK) return rc;
        }
        int rc = rbuf ? d->bread(bdev, rbuf, pb, n) : d->bwrite(bdev, wbuf, pb, n);
        if (rbuf) d->bread_ctr++;
        else d->bwrite_ctr++;
        if (d->unlock) d->unlock(bdev);
        if (wbuf) rcache_wrote(bdev, off, wbuf, bytes, rc == EOK);
        if (rc != EOK) return EXT4_ERR_IO;
        pb += n;
        cnt -= n;
        off += bytes;
        if (rbuf) rbuf += bytes;
        else wbuf += bytes;
    }
    return EOK;
}

// The room for waiting data, made (or made anew at another size) when first wanted;
// null when combining is off or no memory can be had (data then goes out at once).
ext4_wcombine* waiting_room(ext4_blockdev* bdev)
{
    if (bdev->combine_bytes == 0) return nullptr;
    if (!bdev->wc) bdev->wc = new (std::nothrow) ext4_wcombine;
    ext4_wcombine* wc = bdev->wc;
    if (!wc) return nullptr;
    if (wc->cap != bdev->combine_bytes && wc->len == 0) {
        wc->cap = 0;
        wc->buf = nullptr;
        wc->storage.reset(new (std::nothrow) uint8_t[bdev->combine_bytes + kBufferAlign]);
        if (!wc->storage) return nullptr;
        const auto at = reinterpret_cast<uintptr_t>(wc->storage.get());
        wc->buf = wc->storage.get() + (kBufferAlign - at % kBufferAlign) % kBufferAlign;
        wc->cap = bdev->combine_bytes;
    }
    return wc->cap != 0 ? wc : nullptr;
}

} // namespace

int dev_drain(ext4_blockdev* bdev)
{
    ext4_wcombine* wc = bdev->wc;
    if (!wc || wc->len == 0) return EOK;
    const uint64_t len = wc->len;
    wc->len = 0;
    int rc = dev_call(bdev, wc->off, nullptr, wc->buf, len);
    if (rc != EOK) wc->lost = true;
    return rc;
}

int dev_read(ext4_blockdev* bdev, uint64_t off, uint8_t* buf, uint64_t len)
{
    int rc = dev_drain(bdev);
    return rc != EOK ? rc : dev_call(bdev, off, buf, nullptr, len);
}

int dev_write(ext4_blockdev* bdev, uint64_t off, const uint8_t* buf, uint64_t len)
{
    int rc = dev_drain(bdev);
    return rc != EOK ? rc : dev_call(bdev, off, nullptr, buf, len);
}

int dev_write_data(ext4_blockdev* bdev, uint64_t off, const uint8_t* buf, uint64_t len)
{
    ext4_wcombine* wc = waiting_room(bdev);
    if (!wc || len >= wc->cap) return dev_write(bdev, off, buf, len);
    if (wc->len != 0 && (off != wc->off + wc->len || len > wc->cap - wc->len)) {
        int rc = dev_drain(bdev);
        if (rc != EOK) return rc;
    }
    if (wc->len == 0) wc->off = off;
    std::memcpy(wc->buf + wc->len, buf, len);
    wc->len += len;
    // Clean copies must never hold what the device lacks: the blocks' copies go now
    // and are read again, after the data went out, when wanted.
    rcache_wrote(bdev, off, nullptr, len, false);
    return EOK;
}

int dev_flush(ext4_blockdev* bdev)
{
    int rc = dev_drain(bdev);
    if (rc != EOK) return rc;
    if (bdev->wc && bdev->wc->lost) return EXT4_ERR_IO;
    if (!bdev->bdif->flush) return EOK;
    return bdev->bdif->flush(bdev) == EOK ? EOK : EXT4_ERR_IO;
}

int dev_release(ext4_blockdev* bdev)
{
    int rc = dev_drain(bdev);
    delete bdev->wc;
    bdev->wc = nullptr;
    return rc;
}

} // namespace ext4kit

int ext4_block_combine_writes(ext4_blockdev* bdev, uint32_t bytes)
{
    if (!bdev || !bdev->bdif || bdev->bdif->ph_bsize == 0 || bytes % bdev->bdif->ph_bsize != 0) return EXT4_ERR_INVAL;
    // What waits goes out under the old size; the room takes the new one when next used.
    int rc = ext4kit::dev_drain(bdev);
    bdev->combine_bytes = bytes;
    return rc;
}

uint64_t ext4_block_waiting_bytes(const ext4_blockdev* bdev)
{
    return bdev && bdev->wc ? bdev->wc->len : 0;
}
