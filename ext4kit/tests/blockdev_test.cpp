// Block device and cache: open counting, write-through and write-back, LRU eviction,
// held buffers, byte access, direct runs and their coherence with the cache.
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace kittest;

namespace {

class BlockDev : public ::testing::Test {
protected:
    void SetUp() override
    {
        img_ = dir_.file("b.img");
        run("truncate -s 1M " + shell_quote(img_));
        ASSERT_TRUE(dev_.open(img_));
        ASSERT_EQ(EOK, ext4_block_init(&dev_.bdev));
        ext4_block_set_lb_size(&dev_.bdev, 4096);
        ASSERT_EQ(EOK, ext4_bcache_init_dynamic(&bc_, 8, 4096));
        ASSERT_EQ(EOK, ext4_block_bind_bcache(&dev_.bdev, &bc_));
    }
    void TearDown() override
    {
        ext4_bcache_fini_dynamic(&bc_);
        (void)ext4_block_fini(&dev_.bdev);
    }
    std::string block_on_disk(uint64_t b) { return read_host(img_).substr(b * 4096, 4096); }
    void fill(uint64_t lba, char c)
    {
        ext4_block b{};
        ASSERT_EQ(EOK, ext4_block_get(&dev_.bdev, &b, lba));
        std::memset(b.data, c, 4096);
        ext4_bcache_set_dirty(b.buf);
        ASSERT_EQ(EOK, ext4_block_set(&dev_.bdev, &b));
    }
    TempDir dir_;
    std::string img_;
    FileDev dev_;
    ext4_bcache bc_{};
};

} // namespace

TEST_F(BlockDev, GeometryAndOpenCount)
{
    EXPECT_EQ(256u, dev_.bdev.lg_bcnt);
    EXPECT_EQ(1u, dev_.iface.ph_refctr);
    ASSERT_EQ(EOK, ext4_block_init(&dev_.bdev));
    EXPECT_EQ(2u, dev_.iface.ph_refctr);
    ASSERT_EQ(EOK, ext4_block_fini(&dev_.bdev));
    EXPECT_EQ(1u, dev_.iface.ph_refctr);
    ext4_block b{};
    EXPECT_EQ(EXT4_ERR_IO, ext4_block_get(&dev_.bdev, &b, 256));
    // A device without an owner refuses to open.
    FileDev other;
    ASSERT_TRUE(other.open(img_));
    other.iface.p_user = nullptr;
    EXPECT_EQ(EXT4_ERR_IO, ext4_block_init(&other.bdev));
}

TEST_F(BlockDev, WriteThroughAndWriteBackHolders)
{
    fill(3, 'a'); // no write-back holder: written at release
    EXPECT_EQ(std::string(4096, 'a'), block_on_disk(3));
    ASSERT_EQ(EOK, ext4_block_cache_write_back(&dev_.bdev, 1));
    ASSERT_EQ(EOK, ext4_block_cache_write_back(&dev_.bdev, 1));
    fill(3, 'b');
    EXPECT_EQ(std::string(4096, 'a'), block_on_disk(3));
    ASSERT_EQ(EOK, ext4_block_cache_write_back(&dev_.bdev, 0));
    EXPECT_EQ(std::string(4096, 'a'), block_on_disk(3)); // one holder left
    ASSERT_EQ(EOK, ext4_block_cache_write_back(&dev_.bdev, 0));
    EXPECT_EQ(std::string(4096, 'b'), block_on_disk(3));
}

TEST_F(BlockDev, LruEvictionWritesDirtyBuffersAndHeldBuffersStay)
{
    ASSERT_EQ(EOK, ext4_block_cache_write_back(&dev_.bdev, 1));
    for (uint64_t i = 0; i < 8; ++i) fill(10 + i, static_cast<char>('0' + i));
    EXPECT_EQ(std::string(4096, '\0'), block_on_disk(10));
    fill(20, 'x'); // evicts the least recently used: block 10
    EXPECT_EQ(std::string(4096, '0'), block_on_disk(10));
    EXPECT_EQ(std::string(4096, '\0'), block_on_disk(11));
    ext4_block held[8];
    for (int i = 0; i < 8; ++i) ASSERT_EQ(EOK, ext4_block_get(&dev_.bdev, &held[i], 30 + i));
    ext4_block extra{};
    EXPECT_EQ(EXT4_ERR_BUSY, ext4_block_get(&dev_.bdev, &extra, 40));
    for (auto& h : held) ASSERT_EQ(EOK, ext4_block_set(&dev_.bdev, &h));
    EXPECT_EQ(EOK, ext4_block_get(&dev_.bdev, &extra, 40));
    EXPECT_EQ(EOK, ext4_block_set(&dev_.bdev, &extra));
    ASSERT_EQ(EOK, ext4_block_cache_write_back(&dev_.bdev, 0));
    EXPECT_EQ(std::string(4096, '7'), block_on_disk(17));
    EXPECT_EQ(std::string(4096, 'x'), block_on_disk(20));
}

TEST_F(BlockDev, BytesAndDirectRunsStayCoherentWithTheCache)
{
    ASSERT_EQ(EOK, ext4_block_cache_write_back(&dev_.bdev, 1));
    fill(5, 'c');
    // Bytes written past the cache reach the cached copy too.
    ASSERT_EQ(EOK, ext4_block_writebytes(&dev_.bdev, 5 * 4096 + 100, "HELLO", 5));
    char got[8] = {};
    ASSERT_EQ(EOK, ext4_block_readbytes(&dev_.bdev, 5 * 4096 + 99, got, 7));
    EXPECT_EQ(std::string("cHELLOc"), std::string(got, 7));
    // A direct write over a dirty cached block wins over the stale copy.
    std::string run4(4 * 4096, 'd');
    dev_.log_io = true;
    ASSERT_EQ(EOK, ext4_blocks_set_direct(&dev_.bdev, run4.data(), 4, 4));
    ASSERT_EQ(1u, dev_.write_log.size());
    EXPECT_EQ(32u, dev_.write_log[0].first);
    EXPECT_EQ(32u, dev_.write_log[0].second);
    ASSERT_EQ(EOK, ext4_block_cache_write_back(&dev_.bdev, 0));
    EXPECT_EQ(std::string(4096, 'd'), block_on_disk(5));
    // A direct read sees dirty cached data.
    ASSERT_EQ(EOK, ext4_block_cache_write_back(&dev_.bdev, 1));
    fill(9, 'e');
    std::string back(2 * 4096, '\0');
    ASSERT_EQ(EOK, ext4_blocks_get_direct(&dev_.bdev, back.data(), 8, 2));
    EXPECT_EQ(std::string(4096, 'e'), back.substr(4096));
    EXPECT_EQ(EXT4_ERR_IO, ext4_blocks_get_direct(&dev_.bdev, back.data(), 255, 2));
    EXPECT_EQ(EXT4_ERR_IO, ext4_block_writebytes(&dev_.bdev, 1024 * 1024 - 2, "xyz", 3));
    ASSERT_EQ(EOK, ext4_block_cache_write_back(&dev_.bdev, 0));
}

TEST_F(BlockDev, DeviceErrorsReachTheCaller)
{
    dev_.writes_left = 0;
    ext4_block b{};
    ASSERT_EQ(EOK, ext4_block_get(&dev_.bdev, &b, 1));
    ext4_bcache_set_dirty(b.buf);
    EXPECT_EQ(EXT4_ERR_IO, ext4_block_set(&dev_.bdev, &b));
    EXPECT_EQ(EXT4_ERR_IO, ext4_block_cache_flush(&dev_.bdev));
    dev_.writes_left = -1;
    EXPECT_EQ(EOK, ext4_block_cache_flush(&dev_.bdev));
}

// File data goes to the device in long runs: a 4 MiB file needs a handful of
// device writes, not one per block.
TEST(FileData, WrittenAndReadInContiguousRuns)
{
    TempDir t;
    std::string img = t.file("r.img");
    make_fs(img, 64);
    FileDev dev;
    ASSERT_TRUE(dev.open(img));
    Mount m(dev);
    ASSERT_EQ(EOK, m.rc);
    ASSERT_EQ(EOK, ext4_cache_write_back("/", true));
    std::string data = pattern(4 << 20, 1);
    dev.log_io = true;
    ext4_file f;
    ASSERT_EQ(EOK, ext4_fopen(&f, "/big", "wb"));
    size_t n = 0;
    ASSERT_EQ(EOK, ext4_fwrite(&f, data.data(), data.size(), &n));
    ext4_fclose(&f);
    uint64_t big_sectors = 0;
    size_t big_calls = 0;
    for (auto& w : dev.write_log)
        if (w.second >= 64) big_sectors += w.second, ++big_calls;
    EXPECT_EQ(data.size() / 512, big_sectors);
    EXPECT_LE(big_calls, 3u);
    dev.read_log.clear();
    std::string back;
    ASSERT_EQ(EOK, kit_read("/big", &back));
    EXPECT_TRUE(back == data);
    size_t big_reads = 0;
    for (auto& r : dev.read_log)
        if (r.second >= 64) ++big_reads;
    EXPECT_LE(big_reads, 5u); // four 1 MiB reads, one split where the map block sits
    ASSERT_EQ(EOK, ext4_cache_write_back("/", false));
}

TEST_F(BlockDev, CacheFlushWritesNeighboursInOneRun)
{
    ASSERT_EQ(EOK, ext4_block_cache_write_back(&dev_.bdev, 1));
    // Dirtied out of order; 10 to 12 are neighbours, 7 and 20 stand alone.
    for (uint64_t lba : {12, 20, 10, 7, 11}) fill(lba, static_cast<char>('a' + lba));
    dev_.log_io = true;
    ASSERT_EQ(EOK, ext4_block_cache_flush(&dev_.bdev));
    const std::vector<std::pair<uint64_t, uint32_t>> expected = {{7 * 8, 8}, {10 * 8, 24}, {20 * 8, 8}};
    EXPECT_EQ(expected, dev_.write_log);
    for (uint64_t lba : {7, 10, 11, 12, 20}) EXPECT_EQ(std::string(4096, static_cast<char>('a' + lba)), block_on_disk(lba));
    // Nothing is dirty any more.
    dev_.write_log.clear();
    ASSERT_EQ(EOK, ext4_block_cache_write_back(&dev_.bdev, 0));
    EXPECT_TRUE(dev_.write_log.empty());
}
