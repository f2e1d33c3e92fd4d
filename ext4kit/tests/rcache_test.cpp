// Clean block copies beside the write-back cache: re-reads skip the device, and no
// write path (release, eviction, flush, direct runs, bytes, journal blocks, failed
// writes) can leave a copy that differs from the device.
#include "journal_log.h"
#include "rcache.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

using namespace kittest;

namespace {

constexpr uint32_t kBs = 4096;

class ReadCopies : public ::testing::Test {
protected:
    void SetUp() override
    {
        img_ = dir_.file("c.img");
        write_host(img_, pattern(1 << 20, 7)); // every block different
        ASSERT_TRUE(dev_.open(img_));
        ASSERT_EQ(EOK, ext4_block_init(&dev_.bdev));
        ext4_block_set_lb_size(&dev_.bdev, kBs);
        ASSERT_EQ(EOK, ext4_bcache_init_dynamic(&bc_, 8, kBs));
        ASSERT_EQ(EOK, ext4_block_bind_bcache(&dev_.bdev, &bc_));
    }
    void TearDown() override
    {
        ext4_bcache_fini_dynamic(&bc_);
        (void)ext4_block_fini(&dev_.bdev);
    }
    std::string on_disk(uint64_t b) { return read_host(img_).substr(b * kBs, kBs); }
    std::string kit(uint64_t lba)
    {
        ext4_block b{};
        EXPECT_EQ(EOK, ext4_block_get(&dev_.bdev, &b, lba));
        if (!b.data) return {};
        std::string s(reinterpret_cast<const char*>(b.data), kBs);
        EXPECT_EQ(EOK, ext4_block_set(&dev_.bdev, &b));
        return s;
    }
    void fill(uint64_t lba, char c)
    {
        ext4_block b{};
        ASSERT_EQ(EOK, ext4_block_get(&dev_.bdev, &b, lba));
        std::memset(b.data, c, kBs);
        ext4_bcache_set_dirty(b.buf);
        ASSERT_EQ(EOK, ext4_block_set(&dev_.bdev, &b));
    }
    // Pushes everything out of the eight write-back buffers.
    void evict()
    {
        for (uint64_t i = 0; i < 8; ++i) kit(200 + i);
    }
    TempDir dir_;
    std::string img_;
    FileDev dev_;
    ext4_bcache bc_{};
};

} // namespace

TEST_F(ReadCopies, RereadBlocksDoNotReachTheDevice)
{
    ASSERT_NE(nullptr, bc_.rcache);
    for (uint64_t b = 10; b < 14; ++b) kit(b);
    evict();
    dev_.log_io = true;
    for (uint64_t b = 10; b < 14; ++b) EXPECT_EQ(on_disk(b), kit(b)) << b;
    EXPECT_TRUE(dev_.read_log.empty());
    kit(30); // never read: the device is asked
    EXPECT_EQ(1u, dev_.read_log.size());
}

TEST_F(ReadCopies, EveryWritePathKeepsTheCopiesEqualToTheDevice)
{
    const std::string run3(3 * kBs, 'R');
    const std::string bytes(300, 'B');
    const std::string jbuf(2 * kBs, 'J');
    struct Case {
        const char* name;
        std::function<void()> write;
    };
    const Case cases[] = {
        {"write-through release", [&] { fill(11, 'w'); }},
        {"write-back eviction",
         [&] {
             ASSERT_EQ(EOK, ext4_block_cache_write_back(&dev_.bdev, 1));
             fill(11, 'e');
             fill(12, 'f');
             evict();
             EXPECT_EQ(std::string(kBs, 'e'), on_disk(11));
             ASSERT_EQ(EOK, ext4_block_cache_write_back(&dev_.bdev, 0));
         }},
        {"write-back flush",
         [&] {
             ASSERT_EQ(EOK, ext4_block_cache_write_back(&dev_.bdev, 1));
             fill(12, 'g');
             ASSERT_EQ(EOK, ext4_block_cache_write_back(&dev_.bdev, 0));
         }},
        {"direct run over copies", [&] { ASSERT_EQ(EOK, ext4_blocks_set_direct(&dev_.bdev, run3.data(), 10, 3)); }},
        {"bytes across a block edge, unaligned",
         [&] { ASSERT_EQ(EOK, ext4_block_writebytes(&dev_.bdev, 11 * kBs + 4000, bytes.data(), 300)); }},
        {"journal blocks",
         [&] {
             ASSERT_EQ(EOK, ext4kit::jbd2::raw_write(&dev_.bdev, 12,
                                                      reinterpret_cast<const uint8_t*>(jbuf.data()), 2));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint64_t b = 9; b < 15; ++b) kit(b); // copies of the blocks around
        evict();
        const std::string before = on_disk(10) + on_disk(11) + on_disk(12);
        c.write();
        evict();
        EXPECT_NE(before, on_disk(10) + on_disk(11) + on_disk(12)); // the path did write
        for (uint64_t b = 9; b < 15; ++b) EXPECT_EQ(on_disk(b), kit(b)) << "block " << b;
    }
}

TEST_F(ReadCopies, AFailedWriteDropsTheCopies)
{
    kit(11);
    evict();
    dev_.writes_left = 0;
    EXPECT_EQ(EXT4_ERR_IO, ext4_block_writebytes(&dev_.bdev, 11 * kBs + 10, "zz", 2));
    dev_.writes_left = -1;
    dev_.log_io = true;
    EXPECT_EQ(on_disk(11), kit(11));
    EXPECT_EQ(1u, dev_.read_log.size()); // asked the device again
}

TEST_F(ReadCopies, RebindingToAnotherDeviceForgetsTheCopies)
{
    kit(11);
    evict();
    FileDev other;
    ASSERT_TRUE(other.open(img_));
    ASSERT_EQ(EOK, ext4_block_init(&other.bdev));
    ext4_block_set_lb_size(&other.bdev, kBs);
    ASSERT_EQ(EOK, ext4_block_bind_bcache(&other.bdev, &bc_));
    EXPECT_EQ(0u, bc_.rcache->size());
    ASSERT_EQ(EOK, ext4_block_bind_bcache(&dev_.bdev, &bc_));
    EXPECT_EQ(EOK, ext4_block_fini(&other.bdev));
}

TEST(ReadCopyStore, LeastRecentlyUsedGoesFirstWithinItsBudget)
{
    std::unique_ptr<ext4_rcache> rc(ext4_rcache::create(kBs, 16 * kBs));
    ASSERT_TRUE(rc);
    ASSERT_EQ(16u, rc->capacity());
    std::string blk(kBs, '\0');
    auto* p = reinterpret_cast<uint8_t*>(blk.data());
    for (uint64_t b = 0; b < 16; ++b) {
        std::memset(p, static_cast<int>('a' + b), kBs);
        rc->put(b, p);
    }
    EXPECT_TRUE(rc->get(0, p)); // 0 is now the most recent
    for (uint64_t b = 16; b < 20; ++b) rc->put(b, p);
    EXPECT_EQ(16u, rc->size());
    EXPECT_TRUE(rc->get(0, p));
    EXPECT_EQ(std::string(kBs, 'a'), blk);
    for (uint64_t b = 1; b < 5; ++b) EXPECT_FALSE(rc->get(b, p)) << b;
    EXPECT_TRUE(rc->get(5, p));
}

TEST(ReadCopyStore, WritesPatchOrDropOverlappingCopies)
{
    std::unique_ptr<ext4_rcache> rc(ext4_rcache::create(kBs, 16 * kBs));
    ASSERT_TRUE(rc);
    std::string blk(kBs, '.');
    auto* p = reinterpret_cast<uint8_t*>(blk.data());
    for (uint64_t b : {3u, 4u, 900u}) rc->put(b, p);
    const std::string w(10, 'W');
    rc->wrote(4 * kBs - 5, reinterpret_cast<const uint8_t*>(w.data()), 10, true);
    ASSERT_TRUE(rc->get(3, p));
    EXPECT_EQ(std::string(kBs - 5, '.') + "WWWWW", blk);
    ASSERT_TRUE(rc->get(4, p));
    EXPECT_EQ("WWWWW" + std::string(kBs - 5, '.'), blk);
    // A run longer than the store walks the copies instead of the run.
    std::string big(1000 * kBs, 'L');
    rc->wrote(0, reinterpret_cast<const uint8_t*>(big.data()), big.size(), true);
    ASSERT_TRUE(rc->get(900, p));
    EXPECT_EQ(std::string(kBs, 'L'), blk);
    rc->wrote(kBs * 3, reinterpret_cast<const uint8_t*>(big.data()), 2 * kBs, false);
    EXPECT_FALSE(rc->get(3, p));
    EXPECT_FALSE(rc->get(4, p));
    EXPECT_TRUE(rc->get(900, p));
    rc->put(5, p); // dropped slots are used again
    EXPECT_EQ(2u, rc->size());
    rc->clear();
    EXPECT_FALSE(rc->get(900, p));
}
