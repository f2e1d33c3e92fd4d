// What both layouts of the creator share: working buffers, sizes, and the
// test seam that makes a buffer allocation fail.
#include "mkfs.h"

#include <new>

using namespace ext4kit;

namespace {

// One countdown for the process: while it is off, allocations only read it.
unsigned g_fail_buffer_countdown = 0;

} // namespace

std::unique_ptr<uint8_t[]> ext4kit::mkfs_work_buffer(size_t size)
{
    if (g_fail_buffer_countdown != 0 && --g_fail_buffer_countdown == 0) return nullptr;
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]());
}

uint32_t ext4kit::mkfs_default_journal_blocks(uint64_t blocks)
{
    if (blocks < 32768) return 1024;
    if (blocks < 256 * 1024) return 4096;
    if (blocks < 512 * 1024) return 8192;
    if (blocks < 4096 * 1024) return 16384;
    return 32768;
}

uint32_t ext4kit::mkfs_log2(uint32_t v)
{
    uint32_t l = 0;
    while (v > 1) v >>= 1, ++l;
    return l;
}

void ext4_mkfs_fail_buffer(unsigned nth) { g_fail_buffer_countdown = nth; }
