// File data goes to the device in as few writes as the allocation allows: a file
// written at once is one run (its map blocks ahead of it, its short last block
// with it), on block-mapped and on extent-mapped files; a short last block
// that overwrites part of an old one keeps the old bytes past it.
#include "test_util.h"

#include <gtest/gtest.h>

using namespace kittest;

namespace {

struct Layout {
    const char* name;
    bool extents;
};

class WriteRuns : public ::testing::TestWithParam<Layout> {
protected:
    void SetUp() override
    {
        img_ = dir_.file("w.img");
        if (GetParam().extents) make_ext4(img_, 64, "-b 4096");
        else make_fs(img_, 64);
        ASSERT_TRUE(dev_.open(img_));
    }
    TempDir dir_;
    std::string img_;
    FileDev dev_;
};

TEST_P(WriteRuns, AFileWrittenAtOnceIsOneDeviceWrite)
{
    // 12 whole blocks and a short 13th: a block-mapped file needs its first
    // indirect block for the last one.
    const std::string data = pattern(12 * 4096 + 1000, 1);
    std::vector<std::pair<uint64_t, uint32_t>> writes;
    {
        Mount m(dev_);
        ASSERT_EQ(EOK, m.rc);
        dev_.log_io = true;
        ASSERT_EQ(EOK, kit_write("/f", data));
        writes = dev_.write_log;
        dev_.log_io = false;
    }
    // Where the data lies, as debugfs sees it: 13 blocks in a row (a block map's
    // indirect block is elsewhere).
    const uint64_t first_block = std::stoull(debugfs(img_, "bmap /f 0"));
    const uint64_t last_block = std::stoull(debugfs(img_, "bmap /f 12"));
    ASSERT_EQ(first_block + 12, last_block);
    const uint64_t first = first_block * 8, end = (last_block + 1) * 8;
    int touching = 0;
    for (const auto& [sector, count] : writes)
        if (sector < end && sector + count > first) {
            ++touching;
            EXPECT_EQ(first, sector);
            EXPECT_EQ(13u * 8, count);
        }
    EXPECT_EQ(1, touching);
    EXPECT_EQ(data, debugfs_cat(img_, "/f"));
    std::string report;
    EXPECT_TRUE(fsck_clean(img_, &report)) << report;
}

TEST_P(WriteRuns, AShortLastBlockKeepsWhatFollowsItInTheFile)
{
    const std::string old = pattern(8 * 4096, 2);
    const std::string patch = pattern(2 * 4096 + 100, 3);
    {
        Mount m(dev_);
        ASSERT_EQ(EOK, m.rc);
        ASSERT_EQ(EOK, kit_write("/f", old));
        ext4_file f{};
        ASSERT_EQ(EOK, ext4_fopen(&f, "/f", "r+b"));
        ASSERT_EQ(EOK, ext4_fseek(&f, 4096, SEEK_SET_EXT4));
        size_t done = 0;
        ASSERT_EQ(EOK, ext4_fwrite(&f, patch.data(), patch.size(), &done));
        EXPECT_EQ(patch.size(), done);
        ASSERT_EQ(EOK, ext4_fclose(&f));
    }
    std::string expected = old;
    expected.replace(4096, patch.size(), patch);
    EXPECT_EQ(expected, debugfs_cat(img_, "/f"));
    std::string report;
    EXPECT_TRUE(fsck_clean(img_, &report)) << report;
}

// Block maps: files written one after the other lie in one run of data, and their
// indirect blocks in another, which the checkpoint writes home at once.
TEST(WriteRunsBlockMaps, FilesInARowAndTheirMapBlocksInAnother)
{
    TempDir dir;
    const std::string img = dir.file("m.img");
    make_fs(img, 64);
    FileDev dev;
    ASSERT_TRUE(dev.open(img));
    constexpr int kFiles = 8;
    {
        // Mounted as the service mounts a card: journalled, with write-back caching.
        Mount m(dev);
        ASSERT_EQ(EOK, m.rc);
        ASSERT_EQ(EOK, ext4_journal_start("/"));
        ASSERT_EQ(EOK, ext4_cache_write_back("/", true));
        dev.log_io = true;
        for (int i = 0; i < kFiles; ++i)
            ASSERT_EQ(EOK, kit_write("/f" + std::to_string(i), pattern(12 * 4096 + 500, 10 + i)));
        ASSERT_EQ(EOK, ext4_cache_write_back("/", false));
        ASSERT_EQ(EOK, ext4_journal_stop("/"));
    }
    std::vector<uint64_t> map_blocks;
    uint64_t next_data = 0;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "/f" + std::to_string(i);
        const uint64_t first = std::stoull(debugfs(img, "bmap " + name + " 0"));
        const uint64_t last = std::stoull(debugfs(img, "bmap " + name + " 12"));
        EXPECT_EQ(first + 12, last) << name;
        if (i > 0) {
            EXPECT_EQ(next_data, first) << name;
        }
        next_data = last + 1;
        const std::string stat = debugfs(img, "stat " + name);
        const size_t at = stat.find("(IND):");
        ASSERT_NE(std::string::npos, at) << stat;
        map_blocks.push_back(std::stoull(stat.substr(at + 6)));
    }
    for (int i = 1; i < kFiles; ++i) EXPECT_EQ(map_blocks[0] + i, map_blocks[i]);
    // The map blocks went home in one write.
    int touching = 0;
    const uint64_t first = map_blocks.front() * 8, end = (map_blocks.back() + 1) * 8;
    for (const auto& [sector, count] : dev.write_log)
        if (sector < end && sector + count > first) ++touching;
    EXPECT_EQ(1, touching);
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
}

INSTANTIATE_TEST_SUITE_P(Layouts, WriteRuns,
                         ::testing::Values(Layout{"BlockMaps", false}, Layout{"Extents", true}),
                         [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

} // namespace
