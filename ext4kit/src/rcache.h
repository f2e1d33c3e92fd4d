// Clean copies of recently read metadata blocks, kept beside the small write-back
// cache. The drive is opened uncached, so without these every re-read of a group
// descriptor, bitmap or inode table block is a synchronous device round trip.
//
// Every copy mirrors the device exactly: each device write goes through `wrote`,
// which patches the overlapping copies (or drops them when the write failed and the
// device's content is unknown). The copies never hold anything the device lacks, so
// durability is that of the device writes themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

struct ext4_rcache {
    // `budget` bytes of copies of `bsize`-byte blocks (at least a few blocks).
    static ext4_rcache* create(uint32_t bsize, size_t budget);

    // Copies block `lba` into `out` when held; true on a hit.
    bool get(uint64_t lba, uint8_t* out);
    // Records the device's content of block `lba` (just read from it).
    void put(uint64_t lba, const uint8_t* data);
    // `len` bytes at byte `off` of the region were written to the device with the
    // result `ok`.
    void wrote(uint64_t off, const uint8_t* data, uint64_t len, bool ok);
    void clear();

    uint32_t block_size() const { return bsize_; }
    uint32_t capacity() const { return cap_; }
    uint32_t size() const { return static_cast<uint32_t>(index_.size()); }

private:
    static constexpr uint32_t kNone = UINT32_MAX;
    struct Slot {
        uint64_t lba = 0;
        uint32_t prev = kNone; // towards the most recently used
        uint32_t next = kNone; // towards the least recently used
    };
    ext4_rcache() = default;
    uint8_t* slot_data(uint32_t s) { return data_.get() + static_cast<size_t>(s) * bsize_; }
    void unlink(uint32_t s);
    void push_front(uint32_t s);
    void drop(uint32_t s);

    uint32_t bsize_ = 0;
    uint32_t cap_ = 0;
    uint32_t used_ = 0;       // slots ever handed out
    uint32_t free_ = kNone;   // chain of dropped slots (through `next`)
    uint32_t head_ = kNone;   // most recently used
    uint32_t tail_ = kNone;   // least recently used
    std::unique_ptr<Slot[]> slots_;
    std::unique_ptr<uint8_t[]> data_;
    std::unordered_map<uint64_t, uint32_t> index_;
};
