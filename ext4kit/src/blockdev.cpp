// Block-device layer: open counting, logical blocks over physical blocks, the LRU
// block cache with write-back holders, byte-granular and direct (file data) access.
#include "device_io.h"
#include "internal.h"
#include "rcache.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

using namespace ext4kit;

namespace {

// Clean copies kept per cache: 8 MiB, 2048 blocks of 4 KiB.
constexpr size_t kReadCacheBytes = size_t{8} << 20;
// Dirty buffers written home in one device write at most.
constexpr size_t kFlushRunBlocks = 256;

// Bytes of the region usable through the device.
uint64_t region_bytes(const ext4_blockdev* bdev)
{
    const ext4_blockdev_iface* d = bdev->bdif;
    uint64_t dev = d->ph_bcnt * d->ph_bsize;
    if (bdev->part_offset >= dev) return 0;
    uint64_t avail = dev - bdev->part_offset;
    if (bdev->part_size != 0 && bdev->part_size < avail) avail = bdev->part_size;
    return avail;
}

bool geometry_ok(const ext4_blockdev* bdev)
{
    if (!bdev || !bdev->bdif || !bdev->bdif->bread || !bdev->bdif->bwrite) return false;
    uint32_t ph = bdev->bdif->ph_bsize;
    if (ph == 0 || bdev->part_offset % ph != 0) return false;
    if (bdev->lg_bsize == 0 || bdev->lg_bsize % ph != 0) return false;
    return true;
}

// A metadata block as the device holds it: from the clean copies when there is one.
int read_meta_block(ext4_blockdev* bdev, uint64_t lba, uint8_t* out)
{
    ext4_rcache* rc = bdev->bc ? bdev->bc->rcache : nullptr;
    if (rc && rc->block_size() == bdev->lg_bsize && rc->get(lba, out)) return EOK;
    int r = dev_read(bdev, lba * bdev->lg_bsize, out, bdev->lg_bsize);
    if (r == EOK && rc && rc->block_size() == bdev->lg_bsize) rc->put(lba, out);
    return r;
}

bool range_ok(const ext4_blockdev* bdev, uint64_t lba, uint64_t cnt)
{
    return lba < bdev->lg_bcnt && cnt <= bdev->lg_bcnt - lba;
}

ext4_buf* find_buf(ext4_bcache* bc, uint64_t lba)
{
    for (uint32_t i = 0; i < bc->cnt; ++i)
        if (bc->bufs[i].valid && bc->bufs[i].lba == lba) return &bc->bufs[i];
    return nullptr;
}

// The one place where a dirty metadata buffer goes home.
int write_buf(ext4_blockdev* bdev, ext4_buf* b)
{
    if (bdev->journal && bdev->journal->before_meta_write) {
        int rc = bdev->journal->before_meta_write(bdev->journal->ctx, bdev, b->lba, b->data);
        if (rc == EXT4_JOURNAL_KEPT) {
            b->dirty = false;
            return EOK;
        }
        if (rc != EOK) return rc;
    }
    int rc = dev_write(bdev, b->lba * bdev->lg_bsize, b->data, bdev->lg_bsize);
    if (rc == EOK) b->dirty = false;
    return rc;
}

int block_get_common(ext4_blockdev* bdev, ext4_block* blk, uint64_t lba, bool read)
{
    if (!blk) return EXT4_ERR_INVAL;
    blk->buf = nullptr;
    blk->data = nullptr;
    blk->lb_id = lba;
    if (!geometry_ok(bdev) || !bdev->bc || !bdev->bc->bufs) return EXT4_ERR_INVAL;
    if (bdev->bc->itemsize != bdev->lg_bsize) return EXT4_ERR_INVAL;
    if (!range_ok(bdev, lba, 1)) return EXT4_ERR_IO;
    ext4_bcache* bc = bdev->bc;
    ext4_buf* b = find_buf(bc, lba);
    if (!b) {
        ext4_buf* victim = nullptr;
        for (uint32_t i = 0; i < bc->cnt; ++i) {
            ext4_buf* c = &bc->bufs[i];
            if (!c->valid) {
                victim = c;
                break;
            }
            if (c->refctr == 0 && (!victim || c->lru < victim->lru)) victim = c;
        }
        if (!victim) return EXT4_ERR_BUSY;
        if (victim->valid && victim->dirty) {
            int rc = write_buf(bdev, victim);
            if (rc != EOK) return rc;
        }
        victim->valid = false;
        victim->dirty = false;
        victim->changed = false;
        if (read) {
            int rc = EOK;
            if (bdev->journal && bdev->journal->meta_read)
                rc = bdev->journal->meta_read(bdev->journal->ctx, bdev, lba, victim->data);
            if (rc == EOK) rc = read_meta_block(bdev, lba, victim->data);
            else if (rc == EXT4_JOURNAL_KEPT) rc = EOK;
            if (rc != EOK) return rc;
        } else {
            std::memset(victim->data, 0, bdev->lg_bsize);
        }
        victim->lba = lba;
        victim->valid = true;
        victim->refctr = 0;
        b = victim;
    }
    if (b->refctr == 0) bc->ref_blocks++;
    bc->max_ref_blocks = std::max(bc->max_ref_blocks, bc->ref_blocks);
    b->refctr++;
    b->lru = ++bc->lru_ctr;
    blk->buf = b;
    blk->data = b->data;
    return EOK;
}

} // namespace

int ext4_block_init(ext4_blockdev* bdev)
{
    if (!bdev || !bdev->bdif || !bdev->bdif->open || !bdev->bdif->bread || !bdev->bdif->bwrite ||
        bdev->bdif->ph_bsize == 0 || !bdev->bdif->ph_bbuf)
        return EXT4_ERR_INVAL;
    if (bdev->bdif->ph_refctr == 0) {
        int rc = bdev->bdif->open(bdev);
        if (rc != EOK) return rc;
    }
    bdev->bdif->ph_refctr++;
    if (bdev->lg_bsize == 0) ext4_block_set_lb_size(bdev, bdev->bdif->ph_bsize);
    return EOK;
}

int ext4_block_dev_flush(ext4_blockdev* bdev)
{
    if (!bdev || !bdev->bdif) return EXT4_ERR_INVAL;
    return dev_flush(bdev);
}

int ext4_block_fini(ext4_blockdev* bdev)
{
    if (!bdev || !bdev->bdif) return EXT4_ERR_INVAL;
    if (bdev->bdif->ph_refctr == 0) return EOK;
    const int rc = dev_release(bdev);
    bdev->bdif->ph_refctr--;
    if (bdev->bdif->ph_refctr == 0 && bdev->bdif->close) {
        const int crc = bdev->bdif->close(bdev);
        return rc != EOK ? rc : crc;
    }
    return rc;
}

void ext4_block_set_lb_size(ext4_blockdev* bdev, uint32_t lb_bsize)
{
    if (!bdev || !bdev->bdif) return;
    bdev->lg_bsize = lb_bsize;
    bdev->lg_bcnt = lb_bsize ? region_bytes(bdev) / lb_bsize : 0;
}

int ext4_block_bind_bcache(ext4_blockdev* bdev, ext4_bcache* bc)
{
    if (!bdev || !bc || !bc->bufs) return EXT4_ERR_INVAL;
    if (bdev->lg_bsize != 0 && bc->itemsize != bdev->lg_bsize) return EXT4_ERR_INVAL;
    // Copies taken from another device (or another region of it) mean nothing here.
    if (bc->rcache && bc->bdev != bdev) bc->rcache->clear();
    bdev->bc = bc;
    bc->bdev = bdev;
    return EOK;
}

int ext4_block_cache_flush(ext4_blockdev* bdev)
{
    if (!bdev || !bdev->bc || !bdev->bc->bufs) return EOK;
    ext4_bcache* bc = bdev->bc;
    std::vector<ext4_buf*> dirty;
    for (uint32_t i = 0; i < bc->cnt; ++i)
        if (bc->bufs[i].valid && bc->bufs[i].dirty) dirty.push_back(&bc->bufs[i]);
    // Home order: ascending block numbers, neighbours in one device write. A buffer the
    // journal keeps is no device write, so it ends a run.
    std::sort(dirty.begin(), dirty.end(), [](const ext4_buf* a, const ext4_buf* b) { return a->lba < b->lba; });
    const uint32_t bs = bdev->lg_bsize;
    std::vector<ext4_buf*> run;
    Bytes bytes;
    auto write_run = [&]() -> int {
        if (run.empty()) return EOK;
        int rc;
        if (run.size() == 1) {
            rc = dev_write(bdev, run[0]->lba * bs, run[0]->data, bs);
        } else {
            bytes.resize(run.size() * bs);
            for (size_t i = 0; i < run.size(); ++i) std::memcpy(bytes.data() + i * bs, run[i]->data, bs);
            rc = dev_write(bdev, run[0]->lba * bs, bytes.data(), bytes.size());
        }
        if (rc == EOK)
            for (ext4_buf* b : run) b->dirty = false;
        run.clear();
        return rc;
    };
    for (ext4_buf* b : dirty) {
        if (!b->dirty) continue;
        if (bdev->journal && bdev->journal->before_meta_write) {
            int rc = bdev->journal->before_meta_write(bdev->journal->ctx, bdev, b->lba, b->data);
            if (rc == EXT4_JOURNAL_KEPT) {
                b->dirty = false;
                rc = write_run();
                if (rc != EOK) return rc;
                continue;
            }
            if (rc != EOK) {
                int wrc = write_run();
                return wrc != EOK ? wrc : rc;
            }
        }
        if (!run.empty() && (b->lba != run.back()->lba + 1 || run.size() >= kFlushRunBlocks)) {
            int rc = write_run();
            if (rc != EOK) return rc;
        }
        run.push_back(b);
    }
    return write_run();
}

int ext4_block_cache_write_back(ext4_blockdev* bdev, uint8_t on_off)
{
    if (!bdev) return EXT4_ERR_INVAL;
    if (on_off) {
        bdev->cache_write_back++;
        return EOK;
    }
    if (bdev->cache_write_back > 0) bdev->cache_write_back--;
    if (bdev->cache_write_back == 0) return ext4_block_cache_flush(bdev);
    return EOK;
}

int ext4_block_get(ext4_blockdev* bdev, ext4_block* b, uint64_t lba)
{
    return block_get_common(bdev, b, lba, true);
}

int ext4_block_get_noread(ext4_blockdev* bdev, ext4_block* b, uint64_t lba)
{
    return block_get_common(bdev, b, lba, false);
}

void ext4_bcache_set_dirty(ext4_buf* buf)
{
    if (!buf) return;
    buf->dirty = true;
    buf->changed = true;
}

void ext4_block_set_dirty(ext4_block* b)
{
    if (b) ext4_bcache_set_dirty(b->buf);
}

int ext4_block_set(ext4_blockdev* bdev, ext4_block* blk)
{
    if (!bdev || !blk || !blk->buf || !bdev->bc) return EXT4_ERR_INVAL;
    ext4_buf* b = blk->buf;
    int rc = EOK;
    if (b->changed && bdev->journal && bdev->journal->meta_changed)
        rc = bdev->journal->meta_changed(bdev->journal->ctx, bdev, b->lba, b->data);
    b->changed = false;
    if (b->refctr > 0) {
        b->refctr--;
        if (b->refctr == 0 && bdev->bc->ref_blocks > 0) bdev->bc->ref_blocks--;
    }
    if (rc == EOK && b->dirty && bdev->cache_write_back == 0) rc = write_buf(bdev, b);
    blk->buf = nullptr;
    blk->data = nullptr;
    return rc;
}

int ext4_bcache_init_dynamic(ext4_bcache* bc, uint32_t cnt, uint32_t itemsize)
{
    if (!bc || cnt == 0 || itemsize == 0 || itemsize > EXT4_MAX_BLOCK_SIZE) return EXT4_ERR_INVAL;
    std::memset(bc, 0, sizeof(*bc));
    bc->bufs = new (std::nothrow) ext4_buf[cnt]();
    bc->data = new (std::nothrow) uint8_t[static_cast<size_t>(cnt) * itemsize];
    if (!bc->bufs || !bc->data) {
        delete[] bc->bufs;
        delete[] bc->data;
        std::memset(bc, 0, sizeof(*bc));
        return EXT4_ERR_NOMEM;
    }
    for (uint32_t i = 0; i < cnt; ++i) bc->bufs[i].data = bc->data + static_cast<size_t>(i) * itemsize;
    // Optional: without the clean copies every miss simply reads the device.
    bc->rcache = ext4_rcache::create(itemsize, kReadCacheBytes);
    bc->cnt = cnt;
    bc->itemsize = itemsize;
    return EOK;
}

int ext4_bcache_fini_dynamic(ext4_bcache* bc)
{
    if (!bc) return EXT4_ERR_INVAL;
    if (bc->bdev && bc->bdev->bc == bc) bc->bdev->bc = nullptr;
    delete bc->rcache;
    delete[] bc->bufs;
    delete[] bc->data;
    std::memset(bc, 0, sizeof(*bc));
    return EOK;
}

namespace {

// Writes dirty cached copies of the byte range home first, so a read past the cache
// sees them.
int flush_range(ext4_blockdev* bdev, uint64_t off, uint64_t len)
{
    if (!bdev->bc || !bdev->bc->bufs || bdev->lg_bsize == 0 || len == 0) return EOK;
    uint64_t first = off / bdev->lg_bsize, last = (off + len - 1) / bdev->lg_bsize;
    for (uint32_t i = 0; i < bdev->bc->cnt; ++i) {
        ext4_buf* b = &bdev->bc->bufs[i];
        if (b->valid && b->dirty && b->lba >= first && b->lba <= last) {
            int rc = write_buf(bdev, b);
            if (rc != EOK) return rc;
        }
    }
    return EOK;
}

// Applies bytes written past the cache to cached copies of the same blocks.
void patch_cache(ext4_blockdev* bdev, uint64_t off, const uint8_t* src, uint64_t len)
{
    if (!bdev->bc || !bdev->bc->bufs || bdev->lg_bsize == 0 || len == 0) return;
    uint32_t bs = bdev->lg_bsize;
    for (uint32_t i = 0; i < bdev->bc->cnt; ++i) {
        ext4_buf* b = &bdev->bc->bufs[i];
        if (!b->valid) continue;
        uint64_t bstart = b->lba * bs, bend = bstart + bs;
        uint64_t s = std::max(bstart, off), e = std::min(bend, off + len);
        if (s >= e) continue;
        std::memcpy(b->data + (s - bstart), src + (s - off), e - s);
    }
}

} // namespace

int ext4_block_writebytes(ext4_blockdev* bdev, uint64_t off, const void* buf, uint32_t len)
{
    if (!bdev || !bdev->bdif || !buf || bdev->bdif->ph_bsize == 0 || !bdev->bdif->ph_bbuf) return EXT4_ERR_INVAL;
    if (bdev->part_offset % bdev->bdif->ph_bsize != 0) return EXT4_ERR_INVAL;
    uint64_t total = region_bytes(bdev);
    if (off > total || len > total - off) return EXT4_ERR_IO;
    const uint8_t* src = static_cast<const uint8_t*>(buf);
    const uint32_t ph = bdev->bdif->ph_bsize;
    uint8_t* scratch = bdev->bdif->ph_bbuf;
    uint64_t pos = off;
    uint64_t left = len;
    while (left > 0) {
        uint64_t in = pos % ph;
        if (in != 0 || left < ph) {
            uint64_t n = std::min<uint64_t>(ph - in, left);
            // A partial physical block past the region's end cannot be read whole.
            if (pos - in + ph > total) return EXT4_ERR_IO;
            int rc = dev_read(bdev, pos - in, scratch, ph);
            if (rc != EOK) return rc;
            std::memcpy(scratch + in, src, n);
            rc = dev_write(bdev, pos - in, scratch, ph);
            if (rc != EOK) return rc;
            pos += n;
            src += n;
            left -= n;
        } else {
            uint64_t n = left - left % ph;
            int rc = dev_write(bdev, pos, src, n);
            if (rc != EOK) return rc;
            pos += n;
            src += n;
            left -= n;
        }
    }
    patch_cache(bdev, off, static_cast<const uint8_t*>(buf), len);
    return EOK;
}

int ext4_block_readbytes(ext4_blockdev* bdev, uint64_t off, void* buf, uint32_t len)
{
    if (!bdev || !bdev->bdif || !buf || bdev->bdif->ph_bsize == 0 || !bdev->bdif->ph_bbuf) return EXT4_ERR_INVAL;
    if (bdev->part_offset % bdev->bdif->ph_bsize != 0) return EXT4_ERR_INVAL;
    uint64_t total = region_bytes(bdev);
    if (off > total || len > total - off) return EXT4_ERR_IO;
    int rc = flush_range(bdev, off, len);
    if (rc != EOK) return rc;
    uint8_t* dst = static_cast<uint8_t*>(buf);
    const uint32_t ph = bdev->bdif->ph_bsize;
    uint8_t* scratch = bdev->bdif->ph_bbuf;
    uint64_t pos = off;
    uint64_t left = len;
    while (left > 0) {
        uint64_t in = pos % ph;
        if (in != 0 || left < ph) {
            uint64_t n = std::min<uint64_t>(ph - in, left);
            if (pos - in + ph > total) return EXT4_ERR_IO;
            rc = dev_read(bdev, pos - in, scratch, ph);
            if (rc != EOK) return rc;
            std::memcpy(dst, scratch + in, n);
            pos += n;
            dst += n;
            left -= n;
        } else {
            uint64_t n = left - left % ph;
            rc = dev_read(bdev, pos, dst, n);
            if (rc != EOK) return rc;
            pos += n;
            dst += n;
            left -= n;
        }
    }
    return EOK;
}

int ext4_blocks_get_direct(ext4_blockdev* bdev, void* buf, uint64_t lba, uint32_t cnt)
{
    if (!geometry_ok(bdev) || !buf) return EXT4_ERR_INVAL;
    if (cnt == 0) return EOK;
    if (!range_ok(bdev, lba, cnt)) return EXT4_ERR_IO;
    int rc = flush_range(bdev, lba * bdev->lg_bsize, static_cast<uint64_t>(cnt) * bdev->lg_bsize);
    if (rc != EOK) return rc;
    return dev_read(bdev, lba * bdev->lg_bsize, static_cast<uint8_t*>(buf),
                     static_cast<uint64_t>(cnt) * bdev->lg_bsize);
}

int ext4_blocks_set_direct(ext4_blockdev* bdev, const void* buf, uint64_t lba, uint32_t cnt)
{
    if (!geometry_ok(bdev) || !buf) return EXT4_ERR_INVAL;
    if (cnt == 0) return EOK;
    if (!range_ok(bdev, lba, cnt)) return EXT4_ERR_IO;
    if (bdev->journal && bdev->journal->data_write) {
        int rc = bdev->journal->data_write(bdev->journal->ctx, bdev, lba, cnt);
        if (rc != EOK) return rc;
    }
    uint64_t len = static_cast<uint64_t>(cnt) * bdev->lg_bsize;
    // Cached copies of these blocks are stale now: held ones get the new bytes, the
    // rest are dropped so that a later eviction cannot overwrite the data.
    if (bdev->bc && bdev->bc->bufs) {
        for (uint32_t i = 0; i < bdev->bc->cnt; ++i) {
            ext4_buf* b = &bdev->bc->bufs[i];
            if (!b->valid || b->lba < lba || b->lba >= lba + cnt) continue;
            if (b->refctr == 0) {
                b->valid = false;
                b->dirty = false;
            } else {
                std::memcpy(b->data, static_cast<const uint8_t*>(buf) + (b->lba - lba) * bdev->lg_bsize,
                            bdev->lg_bsize);
                b->dirty = false;
            }
        }
    }
    return dev_write_data(bdev, lba * bdev->lg_bsize, static_cast<const uint8_t*>(buf), len);
}

namespace ext4kit {

void bcache_forget(ext4_blockdev* bdev, uint64_t lba, uint64_t cnt)
{
    if (!bdev || !bdev->bc || !bdev->bc->bufs) return;
    for (uint32_t i = 0; i < bdev->bc->cnt; ++i) {
        ext4_buf* b = &bdev->bc->bufs[i];
        if (b->valid && b->refctr == 0 && b->lba >= lba && b->lba - lba < cnt) {
            b->valid = false;
            b->dirty = false;
        }
    }
}

int block_load(ext4_blockdev* bdev, uint64_t lba, uint8_t* out)
{
    ext4_block b{};
    int rc = ext4_block_get(bdev, &b, lba);
    if (rc != EOK) return rc;
    std::memcpy(out, b.data, bdev->lg_bsize);
    return ext4_block_set(bdev, &b);
}

int block_store(ext4_blockdev* bdev, uint64_t lba, const uint8_t* in)
{
    ext4_block b{};
    int rc = ext4_block_get_noread(bdev, &b, lba);
    if (rc != EOK) return rc;
    std::memcpy(b.data, in, bdev->lg_bsize);
    ext4_bcache_set_dirty(b.buf);
    return ext4_block_set(bdev, &b);
}

} // namespace ext4kit
