// The kit's clock and how a time is kept in an inode: 32 seconds bits in the base
// record and, where i_extra_isize makes room, an extra word with two epoch bits (which
// carry the seconds past 2038) and the nanoseconds.
#include "internal.h"

#include <atomic>
#include <chrono>
#include <limits>

namespace {

std::atomic<bool> g_fixed{false};
std::atomic<int64_t> g_fixed_sec{0};
std::atomic<uint32_t> g_fixed_nsec{0};

struct Slot {
    uint32_t ext4_inode::*sec;
    uint32_t ext4_inode::*extra; // null: the record has no extra word for it
    uint32_t extra_end;          // i_extra_isize that covers the extra word
};

Slot slot_of(uint32_t which)
{
    switch (which) {
    case EXT4_STAMP_ATIME: return {&ext4_inode::atime, &ext4_inode::atime_extra, 16};
    case EXT4_STAMP_CTIME: return {&ext4_inode::ctime, &ext4_inode::ctime_extra, 8};
    case EXT4_STAMP_MTIME: return {&ext4_inode::mtime, &ext4_inode::mtime_extra, 12};
    default: return {&ext4_inode::crtime, &ext4_inode::crtime_extra, 24};
    }
}

uint32_t encode_extra(int64_t sec, uint32_t nsec)
{
    // The epoch bits count how many times 2^32 seconds lie between the signed 32-bit
    // value and the true one.
    const int64_t low = static_cast<int32_t>(static_cast<uint32_t>(sec));
    const uint32_t epoch = static_cast<uint32_t>((sec - low) >> 32) & 3u;
    return epoch | (nsec << 2);
}

} // namespace

void ext4_clock_fix(const ext4_timestamp* at)
{
    if (!at) {
        g_fixed.store(false);
        return;
    }
    g_fixed_sec.store(at->sec);
    g_fixed_nsec.store(at->nsec);
    g_fixed.store(true);
}

ext4_timestamp ext4_clock_now(void)
{
    if (g_fixed.load()) return {g_fixed_sec.load(), g_fixed_nsec.load()};
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto sec = std::chrono::floor<std::chrono::seconds>(since);
    const auto nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since - sec);
    return {static_cast<int64_t>(sec.count()), static_cast<uint32_t>(nsec.count())};
}

void ext4_inode_stamp(ext4_inode* inode, uint32_t which, ext4_timestamp t)
{
    if (!inode) return;
    if (t.nsec > 999999999u) t.nsec = 999999999u;
    for (uint32_t bit = EXT4_STAMP_ATIME; bit <= EXT4_STAMP_CRTIME; bit <<= 1) {
        if (!(which & bit)) continue;
        const Slot s = slot_of(bit);
        if (inode->extra_isize >= s.extra_end) {
            inode->*s.sec = static_cast<uint32_t>(t.sec);
            inode->*s.extra = encode_extra(t.sec, t.nsec);
        } else if (bit != EXT4_STAMP_CRTIME || inode->extra_isize >= s.extra_end - 4) {
            constexpr int64_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
            inode->*s.sec = static_cast<uint32_t>(static_cast<int32_t>(t.sec < lo ? lo : t.sec > hi ? hi : t.sec));
        }
    }
}

namespace ext4kit {

void inode_touch(ext4_inode_ref* ref, uint32_t which)
{
    ext4_inode_stamp(&ref->inode, which, ext4_clock_now());
    ref->dirty = true;
}

} // namespace ext4kit
