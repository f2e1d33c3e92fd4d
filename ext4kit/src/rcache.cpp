// LRU of clean block copies with fixed storage, see rcache.h.
#include "rcache.h"

#include <algorithm>
#include <cstring>
#include <new>

ext4_rcache* ext4_rcache::create(uint32_t bsize, size_t budget)
{
    if (bsize == 0) return nullptr;
    uint32_t cap = static_cast<uint32_t>(std::clamp<size_t>(budget / bsize, 16, 1u << 16));
    auto* rc = new (std::nothrow) ext4_rcache();
    if (!rc) return nullptr;
    rc->slots_.reset(new (std::nothrow) Slot[cap]);
    rc->data_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(cap) * bsize]);
    if (!rc->slots_ || !rc->data_) {
        delete rc;
        return nullptr;
    }
    rc->bsize_ = bsize;
    rc->cap_ = cap;
    rc->index_.reserve(cap);
    return rc;
}

void ext4_rcache::unlink(uint32_t s)
{
    Slot& e = slots_[s];
    if (e.prev != kNone) slots_[e.prev].next = e.next;
    else head_ = e.next;
    if (e.next != kNone) slots_[e.next].prev = e.prev;
    else tail_ = e.prev;
    e.prev = e.next = kNone;
}

void ext4_rcache::push_front(uint32_t s)
{
    Slot& e = slots_[s];
    e.prev = kNone;
    e.next = head_;
    if (head_ != kNone) slots_[head_].prev = s;
    head_ = s;
    if (tail_ == kNone) tail_ = s;
}

void ext4_rcache::drop(uint32_t s)
{
    unlink(s);
    index_.erase(slots_[s].lba);
    slots_[s].next = free_;
    free_ = s;
}

bool ext4_rcache::get(uint64_t lba, uint8_t* out)
{
    auto it = index_.find(lba);
    if (it == index_.end()) return false;
    uint32_t s = it->second;
    std::memcpy(out, slot_data(s), bsize_);
    if (head_ != s) {
        unlink(s);
        push_front(s);
    }
    return true;
}

void ext4_rcache::put(uint64_t lba, const uint8_t* data)
{
    uint32_t s;
    auto it = index_.find(lba);
    if (it != index_.end()) {
        s = it->second;
        unlink(s);
    } else {
        if (free_ != kNone) {
            s = free_;
            free_ = slots_[s].next;
        } else if (used_ < cap_) {
            s = used_++;
        } else {
            s = tail_;
            unlink(s);
            index_.erase(slots_[s].lba);
        }
        slots_[s].lba = lba;
        index_.emplace(lba, s);
    }
    std::memcpy(slot_data(s), data, bsize_);
    push_front(s);
}

void ext4_rcache::wrote(uint64_t off, const uint8_t* data, uint64_t len, bool ok)
{
    if (len == 0 || index_.empty()) return;
    const uint64_t first = off / bsize_, last = (off + len - 1) / bsize_;
    auto apply = [&](uint32_t s) {
        if (!ok) {
            drop(s);
            return;
        }
        const uint64_t bstart = slots_[s].lba * bsize_;
        const uint64_t a = std::max(bstart, off), b = std::min(bstart + bsize_, off + len);
        std::memcpy(slot_data(s) + (a - bstart), data + (a - off), b - a);
    };
    if (last - first < index_.size()) {
        for (uint64_t lba = first; lba <= last; ++lba) {
            auto it = index_.find(lba);
            if (it != index_.end()) apply(it->second);
        }
        return;
    }
    // A long run: walk the copies instead of the run.
    for (uint32_t s = head_; s != kNone;) {
        uint32_t next = slots_[s].next;
        if (slots_[s].lba >= first && slots_[s].lba <= last) apply(s);
        s = next;
    }
}

void ext4_rcache::clear()
{
    index_.clear();
    used_ = 0;
    free_ = head_ = tail_ = kNone;
}
