// File data combined into larger device writes: what waits, when it goes out (before
// every other device call), in what shape, and what a lost write does to later flushes.
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace kittest;

namespace {

constexpr uint32_t kBlock = 4096;

// Device calls in the order they reached the device: "w LBA+N", "r LBA+N" (in
// file-system blocks, or "sector S+N" for less than a block), "flush"; and the writes
// whose buffer was not page aligned.
std::vector<std::string> g_calls;
std::vector<std::string> g_unaligned;
ext4_blockdev_iface g_inner; // the file device below the recorder

std::string blocks(uint64_t sector, uint32_t sectors)
{
    constexpr uint32_t per = kBlock / 512;
    if (sector % per != 0 || sectors % per != 0)
        return "sector " + std::to_string(sector) + "+" + std::to_string(sectors);
    return std::to_string(sector / per) + "+" + std::to_string(sectors / per);
}

int recording_read(ext4_blockdev* bdev, void* buf, uint64_t blk, uint32_t cnt)
{
    g_calls.push_back("r " + blocks(blk, cnt));
    return g_inner.bread(bdev, buf, blk, cnt);
}

int recording_write(ext4_blockdev* bdev, const void* buf, uint64_t blk, uint32_t cnt)
{
    g_calls.push_back("w " + blocks(blk, cnt));
    if (reinterpret_cast<uintptr_t>(buf) % 4096 != 0) g_unaligned.push_back(g_calls.back());
    return g_inner.bwrite(bdev, buf, blk, cnt);
}

int recording_flush(ext4_blockdev* bdev)
{
    g_calls.push_back("flush");
    return g_inner.flush(bdev);
}

class CombinedWrites : public ::testing::Test {
protected:
    void SetUp() override
    {
        img_ = dir_.file("c.img");
        run("truncate -s 1M " + shell_quote(img_));
        ASSERT_TRUE(dev_.open(img_));
        g_inner = dev_.iface;
        dev_.iface.bread = recording_read;
        dev_.iface.bwrite = recording_write;
        dev_.iface.flush = recording_flush;
        g_calls.clear();
        g_unaligned.clear();
        ASSERT_EQ(EOK, ext4_block_combine_writes(&dev_.bdev, 4 * kBlock));
        ASSERT_EQ(EOK, ext4_block_init(&dev_.bdev));
        ext4_block_set_lb_size(&dev_.bdev, kBlock);
        ASSERT_EQ(EOK, ext4_bcache_init_dynamic(&bc_, 8, kBlock));
        ASSERT_EQ(EOK, ext4_block_bind_bcache(&dev_.bdev, &bc_));
    }
    void TearDown() override
    {
        ext4_bcache_fini_dynamic(&bc_);
        (void)ext4_block_fini(&dev_.bdev);
    }
    // `n` blocks of file data at `lba`, every byte `c`.
    int data(uint64_t lba, uint32_t n, char c)
    {
        std::string bytes(size_t{n} * kBlock, c);
        return ext4_blocks_set_direct(&dev_.bdev, bytes.data(), lba, n);
    }
    std::string on_disk(uint64_t lba, uint32_t n = 1) { return read_host(img_).substr(lba * kBlock, size_t{n} * kBlock); }
    TempDir dir_;
    std::string img_;
    FileDev dev_;
    ext4_bcache bc_{};
};

struct Shape {
    const char* name;
    std::vector<std::pair<uint64_t, uint32_t>> writes; // file data: lba, blocks
    std::vector<std::string> device;                    // the device writes, then the flush
};

} // namespace

// Neighbouring data waits up to the room's four blocks and leaves as one aligned write;
// a gap, a step back or a write too big for the room sends what waits first.
TEST_F(CombinedWrites, NeighbouringDataLeavesInOneWrite)
{
    const std::vector<Shape> shapes = {
        {"three neighbours", {{10, 1}, {11, 1}, {12, 1}}, {"w 10+3", "flush"}},
        {"a gap", {{10, 1}, {12, 1}}, {"w 10+1", "w 12+1", "flush"}},
        {"a step back", {{11, 1}, {10, 1}}, {"w 11+1", "w 10+1", "flush"}},
        {"the room full", {{10, 2}, {12, 2}, {14, 1}}, {"w 10+4", "w 14+1", "flush"}},
        {"more than fits", {{10, 3}, {13, 2}}, {"w 10+3", "w 13+2", "flush"}},
        {"too big to wait", {{10, 1}, {11, 4}, {15, 1}}, {"w 10+1", "w 11+4", "w 15+1", "flush"}},
    };
    char c = 'a';
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.name);
        g_calls.clear();
        g_unaligned.clear();
        std::string expected;
        for (const auto& [lba, n] : s.writes) {
            ASSERT_EQ(EOK, data(lba, n, c));
            expected += std::string(size_t{n} * kBlock, c++);
        }
        EXPECT_TRUE(g_calls.size() < s.device.size() - 1) << "nothing waited";
        ASSERT_EQ(EOK, ext4_block_dev_flush(&dev_.bdev));
        EXPECT_EQ(s.device, g_calls);
        // Waiting data leaves from the kit's own page-aligned room; only a write too
        // big to wait may leave from the caller's buffer.
        for (const std::string& w : g_unaligned) EXPECT_EQ("w 11+4", w) << "an unaligned write from the room";
        EXPECT_EQ(0u, ext4_block_waiting_bytes(&dev_.bdev));
        std::string got;
        for (const auto& [lba, n] : s.writes) got += on_disk(lba, n);
        EXPECT_TRUE(got == expected);
    }
}

// Whatever else reaches the device finds the waiting data written before it: the device
// sees the kit's order, and a read sees what was written.
TEST_F(CombinedWrites, EveryOtherDeviceCallWritesTheWaitingDataFirst)
{
    struct Call {
        const char* name;
        std::function<int()> run;
        std::string first_own; // the call's own first device request
    };
    std::string read_back(kBlock, '\0');
    ext4_block meta{};
    const std::vector<Call> calls = {
        {"a direct read of the waiting block",
         [&] { return ext4_blocks_get_direct(&dev_.bdev, read_back.data(), 20, 1); }, "r 20+1"},
        {"a metadata read", [&] {
             int rc = ext4_block_get(&dev_.bdev, &meta, 40);
             return rc == EOK ? ext4_block_set(&dev_.bdev, &meta) : rc;
         }, "r 40+1"},
        {"a metadata write", [&] {
             int rc = ext4_block_get_noread(&dev_.bdev, &meta, 41);
             if (rc != EOK) return rc;
             ext4_bcache_set_dirty(meta.buf);
             return ext4_block_set(&dev_.bdev, &meta);
         }, "w 41+1"},
        {"a byte write", [&] { return ext4_block_writebytes(&dev_.bdev, 42 * kBlock, "xy", 2); }, "r sector 336+1"},
        {"a flush", [&] { return ext4_block_dev_flush(&dev_.bdev); }, "flush"},
        {"the release of the device", [&] {
             int rc = ext4_block_fini(&dev_.bdev);
             return rc == EOK ? ext4_block_init(&dev_.bdev) : rc;
         }, ""},
    };
    char c = 'k';
    for (const Call& call : calls) {
        SCOPED_TRACE(call.name);
        ASSERT_EQ(EOK, data(20, 1, c));
        ASSERT_EQ(EOK, data(21, 1, c));
        g_calls.clear();
        ASSERT_EQ(EOK, call.run());
        ASSERT_FALSE(g_calls.empty());
        EXPECT_EQ("w 20+2", g_calls[0]);
        if (!call.first_own.empty()) {
            ASSERT_GE(g_calls.size(), 2u);
            EXPECT_EQ(call.first_own, g_calls[1]);
        }
        EXPECT_EQ(std::string(2 * kBlock, c), on_disk(20, 2));
        ++c;
    }
    EXPECT_EQ(std::string(kBlock, 'k'), read_back);
}

// A block read as metadata and then overwritten by waiting data is read again from the
// device (after the data went out), never served from the clean copy of its old bytes.
TEST_F(CombinedWrites, CleanCopiesNeverShowWhatTheDeviceLacks)
{
    ext4_block b{};
    ASSERT_EQ(EOK, ext4_block_get(&dev_.bdev, &b, 30));
    EXPECT_EQ(0, b.data[0]);
    ASSERT_EQ(EOK, ext4_block_set(&dev_.bdev, &b));
    ASSERT_EQ(EOK, data(30, 1, 'n'));
    ASSERT_EQ(EOK, ext4_block_get(&dev_.bdev, &b, 30));
    EXPECT_EQ('n', b.data[0]);
    EXPECT_EQ('n', b.data[kBlock - 1]);
    ASSERT_EQ(EOK, ext4_block_set(&dev_.bdev, &b));
}

// Data that waited and could not be written was reported written to its writer: the
// call that sent it fails, and so does every flush after it, so that no journal commit
// can follow; until the device is released.
TEST_F(CombinedWrites, ALostWriteFailsEveryLaterFlush)
{
    ASSERT_EQ(EOK, data(50, 1, 'q'));
    dev_.writes_left = 0; // the next write fails
    std::string buf(kBlock, '\0');
    EXPECT_EQ(EXT4_ERR_IO, ext4_blocks_get_direct(&dev_.bdev, buf.data(), 60, 1));
    EXPECT_EQ(0u, ext4_block_waiting_bytes(&dev_.bdev));
    dev_.writes_left = -1; // the device answers again
    EXPECT_EQ(EXT4_ERR_IO, ext4_block_dev_flush(&dev_.bdev));
    ASSERT_EQ(EOK, data(51, 1, 'r'));
    EXPECT_EQ(EXT4_ERR_IO, ext4_block_dev_flush(&dev_.bdev));
    EXPECT_EQ(std::string(kBlock, 'r'), on_disk(51)); // written, though the flush fails
    EXPECT_EQ(std::string(kBlock, '\0'), on_disk(50));

    ASSERT_EQ(EOK, ext4_block_fini(&dev_.bdev));
    ASSERT_EQ(EOK, ext4_block_init(&dev_.bdev));
    EXPECT_EQ(EOK, ext4_block_dev_flush(&dev_.bdev));
}

// Off (0) and odd sizes: every write goes out at once; a size that is no whole number
// of physical blocks is refused.
TEST_F(CombinedWrites, OffWritesAtOnceAndOddSizesAreRefused)
{
    ASSERT_EQ(EOK, data(70, 1, 's'));
    EXPECT_EQ(EXT4_ERR_INVAL, ext4_block_combine_writes(&dev_.bdev, 1000));
    ASSERT_EQ(EOK, ext4_block_combine_writes(&dev_.bdev, 0));
    EXPECT_EQ(std::string(kBlock, 's'), on_disk(70)); // what waited went out
    g_calls.clear();
    ASSERT_EQ(EOK, data(71, 1, 't'));
    ASSERT_EQ(EOK, data(72, 1, 't'));
    EXPECT_EQ((std::vector<std::string>{"w 71+1", "w 72+1"}), g_calls);
}
