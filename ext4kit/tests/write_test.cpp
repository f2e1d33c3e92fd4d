// Writing through the kit; every scenario ends with e2fsck -fn clean and debugfs
// reading back the same tree and bytes.
#include "test_util.h"

#include <gtest/gtest.h>

#include <map>

using namespace kittest;

namespace {

class WriteTest : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override
    {
        image_ = dir_.file("w.img");
        make_fs(image_, GetParam() == 1024 ? 64 : 128, GetParam());
        ASSERT_TRUE(dev_.open(image_));
    }
    // Unmounts, checks the file system and compares every expected file.
    void Verify(const std::map<std::string, std::string>& files)
    {
        std::string report;
        EXPECT_TRUE(fsck_clean(image_, &report)) << report;
        for (const auto& [path, data] : files) EXPECT_TRUE(debugfs_cat(image_, path) == data) << path;
    }
    TempDir dir_;
    std::string image_;
    FileDev dev_;
};

} // namespace

TEST_P(WriteTest, PutFilesAndDirectories)
{
    std::map<std::string, std::string> files = {
        {"/empty", ""},
        {"/one", "1"},
        {"/a/b/f48k", pattern(48 * 1024, 3)},
        {"/a/f4m1", pattern(4 * 1024 * 1024 + 1, 4)},
        {"/a/b/c/d/deep", pattern(777, 5)},
    };
    const ext4_timestamp now{1800000000, 0};
    ext4_clock_fix(&now);
    {
        Mount m(dev_);
        ASSERT_EQ(EOK, m.rc);
        ASSERT_EQ(EOK, ext4_dir_mk("/x/y/z"));
        ASSERT_EQ(EOK, ext4_dir_mk("/x/y/z")); // an existing directory is fine
        for (const auto& [path, data] : files) ASSERT_EQ(EOK, kit_write(path, data)) << path;
        EXPECT_EQ(EXT4_ERR_EXIST, ext4_dir_mk("/one"));
        std::string back;
        ASSERT_EQ(EOK, kit_read("/a/f4m1", &back));
        EXPECT_TRUE(back == files["/a/f4m1"]);
        ext4_stat st{};
        ASSERT_EQ(EOK, ext4_stat_path("/a/b/f48k", &st));
        EXPECT_EQ(EXT4_NEW_FILE_MODE, st.mode);
        EXPECT_EQ(0u, st.uid | st.gid);
        EXPECT_EQ(std::vector<uint32_t>(3, 1800000000u), (std::vector<uint32_t>{st.atime, st.ctime, st.mtime}));
        ASSERT_EQ(EOK, ext4_stat_path("/x/y", &st));
        EXPECT_EQ(EXT4_NEW_DIR_MODE, st.mode);
        EXPECT_EQ(3u, st.links_count);
        ASSERT_EQ(EOK, m.umount());
    }
    ext4_clock_fix(nullptr);
    Verify(files);
    EXPECT_EQ((std::vector<std::string>{"a", "empty", "lost+found", "one", "x"}), debugfs_list(image_, "/"));
    EXPECT_EQ((std::vector<std::string>{"z"}), debugfs_list(image_, "/x/y"));
    EXPECT_NE(std::string::npos, debugfs(image_, "stat /x/y/z").find("Flags: 0x1000"));
}

TEST_P(WriteTest, OverwriteShorterAndLonger)
{
    std::map<std::string, std::string> files = {{"/f", pattern(5 * 1024 * 1024 + 123, 7)}};
    {
        Mount m(dev_);
        ASSERT_EQ(EOK, m.rc);
        ASSERT_EQ(EOK, kit_write("/f", pattern(300 * 1024, 6)));
        ASSERT_EQ(EOK, kit_write("/f", files["/f"]));  // longer
        ASSERT_EQ(EOK, m.umount());
    }
    Verify(files);
    files["/f"] = pattern(10, 8);
    {
        Mount m(dev_);
        ASSERT_EQ(EOK, m.rc);
        ASSERT_EQ(EOK, kit_write("/f", files["/f"]));  // shorter: map blocks go too
        ASSERT_EQ(EOK, m.umount());
    }
    Verify(files);
    // Unaligned writes into the middle, with r+b.
    {
        Mount m(dev_);
        ASSERT_EQ(EOK, m.rc);
        ext4_file f;
        ASSERT_EQ(EOK, ext4_fopen(&f, "/f", "r+b"));
        ASSERT_EQ(EOK, ext4_fseek(&f, 5, SEEK_SET_EXT4));
        size_t n = 0;
        std::string mid = pattern(9000, 9);
        ASSERT_EQ(EOK, ext4_fwrite(&f, mid.data(), mid.size(), &n));
        EXPECT_EQ(mid.size(), n);
        ext4_fclose(&f);
        files["/f"] = files["/f"].substr(0, 5) + mid;
        ASSERT_EQ(EOK, kit_write("/f", "tail", "ab"));
        files["/f"] += "tail";
        ASSERT_EQ(EOK, m.umount());
    }
    Verify(files);
}

TEST_P(WriteTest, ManyEntriesSplitLeavesAndGrowASecondLevel)
{
    // Long names fill leaves fast: with 1 KiB blocks the root fills and a second
    // index level appears.
    const int n = GetParam() == 1024 ? 1500 : 2500;
    auto name = [](int i) { return "n" + std::to_string(i) + "_" + std::string(150 + i % 90, 'a' + i % 26); };
    {
        Mount m(dev_);
        ASSERT_EQ(EOK, m.rc);
        ASSERT_EQ(EOK, ext4_dir_mk("/big"));
        for (int i = 0; i < n; ++i) ASSERT_EQ(EOK, kit_write("/big/" + name(i), std::to_string(i))) << i;
        ext4_stat st{};
        for (int i = 0; i < n; i += 3) ASSERT_EQ(EOK, ext4_stat_path(("/big/" + name(i)).c_str(), &st)) << i;
        EXPECT_EQ(static_cast<size_t>(n), kit_list("/big").size());
        ASSERT_EQ(EOK, m.umount());
    }
    std::string report;
    EXPECT_TRUE(fsck_clean(image_, &report)) << report;
    auto names = debugfs_list(image_, "/big");
    EXPECT_EQ(static_cast<size_t>(n), names.size());
    EXPECT_EQ("17", debugfs_cat(image_, "/big/" + name(17)));
    if (GetParam() == 1024) {
        EXPECT_NE(std::string::npos, debugfs(image_, "htree /big").find("Indirect levels: 1"));
    }
}

TEST_P(WriteTest, RemoveFilesAndDirectories)
{
    {
        Mount m(dev_);
        ASSERT_EQ(EOK, m.rc);
        ASSERT_EQ(EOK, kit_write("/d/e/f", pattern(6 * 1024 * 1024, 1)));
        ASSERT_EQ(EOK, kit_write("/d/g", "g"));
        for (int i = 0; i < 300; ++i) ASSERT_EQ(EOK, kit_write("/d/h" + std::to_string(i), "h"));
        EXPECT_EQ(EXT4_ERR_NOTEMPTY, ext4_dir_rm("/d/e"));
        EXPECT_EQ(EXT4_ERR_ISDIR, ext4_fremove("/d/e"));
        EXPECT_EQ(EXT4_ERR_NOTDIR, ext4_dir_rm("/d/g"));
        ASSERT_EQ(EOK, ext4_fremove("/d/e/f"));
        ASSERT_EQ(EOK, ext4_dir_rm("/d/e"));
        for (int i = 0; i < 300; i += 2) ASSERT_EQ(EOK, ext4_fremove(("/d/h" + std::to_string(i)).c_str()));
        EXPECT_EQ(EXT4_ERR_NOENT, ext4_fremove("/d/e/f"));
        ASSERT_EQ(EOK, kit_write("/d/after", "after"));
        ASSERT_EQ(EOK, m.umount());
    }
    std::string report;
    EXPECT_TRUE(fsck_clean(image_, &report)) << report;
    auto names = debugfs_list(image_, "/d");
    EXPECT_EQ(152u, names.size());
    EXPECT_EQ("after", debugfs_cat(image_, "/d/after"));
    EXPECT_EQ("h", debugfs_cat(image_, "/d/h299"));
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, WriteTest, ::testing::Values(1024u, 2048u, 4096u),
                         [](const auto& info) { return std::to_string(info.param); });

// Free-space exhaustion gives ENOSPC and leaves a consistent file system.
TEST(WriteLimits, FullFileSystemReportsNoSpace)
{
    TempDir t;
    std::string img = t.file("full.img");
    make_fs(img, 8);
    FileDev dev;
    ASSERT_TRUE(dev.open(img));
    {
        Mount m(dev);
        ASSERT_EQ(EOK, m.rc);
        ext4_file f;
        ASSERT_EQ(EOK, ext4_fopen(&f, "/fill", "wb"));
        std::string chunk = pattern(1 << 20, 2);
        int rc = EOK;
        size_t total = 0;
        for (int i = 0; i < 20 && rc == EOK; ++i) {
            size_t n = 0;
            rc = ext4_fwrite(&f, chunk.data(), chunk.size(), &n);
            total += n;
        }
        EXPECT_EQ(EXT4_ERR_NOSPC, rc);
        EXPECT_EQ(total, ext4_fsize(&f));
        ext4_fclose(&f);
        ASSERT_EQ(EOK, m.umount());
    }
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
}
