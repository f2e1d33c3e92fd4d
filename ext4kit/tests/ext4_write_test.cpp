// Writing today's default ext4 (extents, flex_bg, 64bit, metadata_csum) through the
// kit. Every scenario ends with e2fsck -fn clean, debugfs reading back the same tree
// and bytes, and the Linux kernel (a loop mount, as root) reading them too.
#include "test_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

using namespace kittest;

namespace {

struct Kind {
    const char* name;
    uint64_t size_mb;
    const char* mkfs; // options after -t ext4
};

const Kind kKinds[] = {
    {"csum_4k", 256, "-b 4096"},
    // 1 KiB blocks: 32 groups in two flex groups, 84 extents per tree block.
    {"csum_1k", 256, "-b 1024"},
    {"no_csum_4k", 256, "-b 4096 -O ^metadata_csum"},
    {"uninit_bg_1k", 128, "-b 1024 -O ^metadata_csum,uninit_bg"},
    {"no_flex_32bit", 128, "-b 4096 -O ^flex_bg,^64bit"},
};

using Files = std::map<std::string, std::string>;

uint64_t stat_number(const std::string& image, const std::string& label)
{
    std::string out = run("dumpe2fs -h " + shell_quote(image) + " 2>/dev/null");
    size_t p = out.find(label + ":");
    return p == std::string::npos ? 0 : std::stoull(out.substr(p + label.size() + 1));
}

class Ext4Write : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override
    {
        image_ = dir_.file("w.img");
        make_ext4(image_, GetParam().size_mb, GetParam().mkfs);
        ASSERT_TRUE(dev_.open(image_));
    }

    // e2fsck clean; debugfs and the kernel read every file as expected and list the
    // same names in every directory named.
    void Verify(const Files& files, const std::vector<std::string>& dirs = {})
    {
        std::string report;
        EXPECT_TRUE(fsck_clean(image_, &report)) << report;
        for (const auto& [path, data] : files) EXPECT_TRUE(debugfs_cat(image_, path) == data) << "debugfs " << path;
        KernelMount k(image_, true);
        if (!kernel_mounts_available()) return;
        ASSERT_TRUE(k.ok) << k.why;
        for (const auto& [path, data] : files) EXPECT_TRUE(read_host(k.path(path)) == data) << "kernel " << path;
        for (const std::string& d : dirs) {
            std::vector<std::string> names;
            for (const auto& e : std::filesystem::directory_iterator(k.path(d))) names.push_back(e.path().filename());
            std::sort(names.begin(), names.end());
            EXPECT_EQ(debugfs_list(image_, d), names) << "kernel listing " << d;
        }
    }

    TempDir dir_;
    std::string image_;
    FileDev dev_;
};

} // namespace

TEST_P(Ext4Write, PutFilesOfEverySize)
{
    Files files = {
        {"/empty", ""},
        {"/one", "1"},
        {"/a/almost", pattern(4095, 1)},
        {"/a/block", pattern(4096, 2)},
        {"/a/b/over", pattern(4097, 3)},
        {"/a/b/c/mega", pattern((1 << 20) + 3, 4)},
        {"/big", pattern(24 << 20, 5)},
    };
    {
        Mount m(dev_);
        ASSERT_EQ(EOK, m.rc);
        for (const auto& [path, data] : files) ASSERT_EQ(EOK, kit_write(path, data)) << path;
        for (const auto& [path, data] : files) {
            std::string back;
            ASSERT_EQ(EOK, kit_read(path, &back)) << path;
            EXPECT_TRUE(back == data) << path;
        }
        ext4_stat st{};
        ASSERT_EQ(EOK, ext4_stat_path("/a/b/c/mega", &st));
        EXPECT_TRUE(st.flags & EXT4_INODE_FLAG_EXTENTS);
        ASSERT_EQ(EOK, ext4_stat_path("/a/b", &st));
        EXPECT_TRUE(st.flags & EXT4_INODE_FLAG_EXTENTS);
        ASSERT_EQ(EOK, m.umount());
    }
    Verify(files, {"/", "/a", "/a/b"});
    // A large file written in one go lies in few extents: as many as the free space
    // between the packed group metadata forces, not one per write.
    std::string ex = debugfs(image_, "ex /big");
    EXPECT_LT(std::count(ex.begin(), ex.end(), '\n'), 12) << ex;
}

TEST_P(Ext4Write, OverwriteTruncateAndAppend)
{
    Files files = {{"/f", pattern(6 << 20, 7)}};
    {
        Mount m(dev_);
        ASSERT_EQ(EOK, m.rc);
        ASSERT_EQ(EOK, kit_write("/f", pattern(300 * 1024, 6)));
        ASSERT_EQ(EOK, kit_write("/f", files["/f"])); // longer
        ASSERT_EQ(EOK, m.umount());
    }
    Verify(files);
    const uint64_t free_before = stat_number(image_, "Free blocks");
    {
        Mount m(dev_);
        ASSERT_EQ(EOK, m.rc);
        // Unaligned writes into the middle and across the end.
        ext4_file f;
        ASSERT_EQ(EOK, ext4_fopen(&f, "/f", "r+b"));
        std::string mid = pattern(9000, 9);
        ASSERT_EQ(EOK, ext4_fseek(&f, 5, SEEK_SET_EXT4));
        size_t n = 0;
        ASSERT_EQ(EOK, ext4_fwrite(&f, mid.data(), mid.size(), &n));
        files["/f"].replace(5, mid.size(), mid);
        // Shrink to an odd size, then grow again: the cut part reads as zeros.
        ASSERT_EQ(EOK, ext4_ftruncate(&f, 100000));
        ASSERT_EQ(EOK, ext4_ftruncate(&f, 200000));
        ext4_fclose(&f);
        files["/f"] = files["/f"].substr(0, 100000) + std::string(100000, '\0');
        ASSERT_EQ(EOK, kit_write("/f", "tail", "ab"));
        files["/f"] += "tail";
        std::string back;
        ASSERT_EQ(EOK, kit_read("/f", &back));
        EXPECT_TRUE(back == files["/f"]);
        ASSERT_EQ(EOK, m.umount());
    }
    Verify(files);
    // The freed blocks went back: the file shrank from 6 MiB to about 200 KB.
    const uint64_t bs = stat_number(image_, "Block size");
    EXPECT_GE(stat_number(image_, "Free blocks"), free_before + (5 << 20) / bs);
}

TEST_P(Ext4Write, ThousandsOfEntriesInOneDirectory)
{
    const int n = 3000;
    auto name = [](int i) { return "entry_" + std::to_string(i) + "_" + std::string(40 + i % 100, 'a' + i % 26); };
    {
        Mount m(dev_);
        ASSERT_EQ(EOK, m.rc);
        ASSERT_EQ(EOK, ext4_dir_mk("/d"));
        for (int i = 0; i < n; ++i) ASSERT_EQ(EOK, kit_write("/d/" + name(i), std::to_string(i))) << i;
        for (int i = 0; i < n; i += 2) ASSERT_EQ(EOK, ext4_fremove(("/d/" + name(i)).c_str())) << i;
        ext4_stat st{};
        for (int i = 1; i < n; i += 2) ASSERT_EQ(EOK, ext4_stat_path(("/d/" + name(i)).c_str(), &st)) << i;
        EXPECT_EQ(static_cast<size_t>(n / 2), kit_list("/d").size());
        ASSERT_EQ(EOK, m.umount());
    }
    EXPECT_EQ(static_cast<size_t>(n / 2), debugfs_list(image_, "/d").size());
    EXPECT_NE(std::string::npos, debugfs(image_, "stat /d").find("Flags: 0x81000")); // index + extents
    Verify({{"/d/" + name(17), "17"}, {"/d/" + name(n - 1), std::to_string(n - 1)}}, {"/d"});
}

// One block every other block: one extent each, enough of them for a tree two levels
// below the inode. Cut in the middle, then removed: every tree block goes back.
TEST_P(Ext4Write, DepthTwoTreeGrowsShrinksAndGoes)
{
    const uint64_t bs = stat_number(image_, "Block size");
    const uint64_t free_fresh = stat_number(image_, "Free blocks");
    // 4 entries in the inode, (bs - 12) / 12 per block: depth 1 holds 4 * that.
    const int extents = static_cast<int>(4 * (bs - 12) / 12) + 40;
    std::string expect(2 * extents * bs, '\0');
    {
        Mount m(dev_);
        ASSERT_EQ(EOK, m.rc);
        ext4_file f;
        ASSERT_EQ(EOK, ext4_fopen(&f, "/frag", "wb"));
        for (int i = 0; i < extents; ++i) {
            std::string blk = pattern(bs, 1000 + i);
            ASSERT_EQ(EOK, ext4_fseek(&f, static_cast<int64_t>(2 * i * bs), SEEK_SET_EXT4));
            size_t n = 0;
            ASSERT_EQ(EOK, ext4_fwrite(&f, blk.data(), blk.size(), &n));
            expect.replace(2 * i * bs, bs, blk);
        }
        ext4_fclose(&f);
        // The last block is a hole: the size reaches past the last written block.
        ASSERT_EQ(EOK, ext4_fopen(&f, "/frag", "r+b"));
        ASSERT_EQ(EOK, ext4_ftruncate(&f, expect.size()));
        ext4_fclose(&f);
        std::string back;
        ASSERT_EQ(EOK, kit_read("/frag", &back));
        EXPECT_TRUE(back == expect);
        ASSERT_EQ(EOK, m.umount());
    }
    std::string ex = debugfs(image_, "ex /frag");
    EXPECT_NE(std::string::npos, ex.find(" 2/ 2 ")) << ex.substr(0, 600);
    Verify({{"/frag", expect}});
    {
        Mount m(dev_);
        ASSERT_EQ(EOK, m.rc);
        ext4_file f;
        ASSERT_EQ(EOK, ext4_fopen(&f, "/frag", "r+b"));
        ASSERT_EQ(EOK, ext4_ftruncate(&f, expect.size() / 3));
        ext4_fclose(&f);
        ASSERT_EQ(EOK, m.umount());
    }
    expect.resize(expect.size() / 3);
    Verify({{"/frag", expect}});
    {
        Mount m(dev_);
        ASSERT_EQ(EOK, m.rc);
        ASSERT_EQ(EOK, ext4_fremove("/frag"));
        ASSERT_EQ(EOK, m.umount());
    }
    std::string report;
    EXPECT_TRUE(fsck_clean(image_, &report)) << report;
    EXPECT_EQ(free_fresh, stat_number(image_, "Free blocks"));
}

TEST_P(Ext4Write, SparseFile)
{
    const uint64_t bs = stat_number(image_, "Block size");
    std::string expect(50 << 20, '\0');
    {
        Mount m(dev_);
        ASSERT_EQ(EOK, m.rc);
        ext4_file f;
        ASSERT_EQ(EOK, ext4_fopen(&f, "/sparse", "wb"));
        for (uint64_t off : {uint64_t{0}, uint64_t{7} << 20, (uint64_t{50} << 20) - 10, uint64_t{1234567}}) {
            std::string d = pattern(10, static_cast<uint32_t>(off));
            ASSERT_EQ(EOK, ext4_fseek(&f, static_cast<int64_t>(off), SEEK_SET_EXT4));
            size_t n = 0;
            ASSERT_EQ(EOK, ext4_fwrite(&f, d.data(), d.size(), &n));
            expect.replace(off, d.size(), d);
        }
        ext4_fclose(&f);
        ext4_stat st{};
        ASSERT_EQ(EOK, ext4_stat_path("/sparse", &st));
        EXPECT_EQ(4 * bs / 512, st.blocks); // four data blocks, the tree fits the inode
        ASSERT_EQ(EOK, m.umount());
    }
    Verify({{"/sparse", expect}});
}

// Unwritten (preallocated) extents read as zeros; writing into them makes the written
// part count as data, the rest stays unwritten.
TEST_P(Ext4Write, WritesIntoUnwrittenExtents)
{
    const uint64_t bs = stat_number(image_, "Block size");
    write_host(dir_.file("seed"), pattern(3 * bs, 40));
    debugfs_script(image_, "write " + dir_.file("seed") + " pre\nfallocate /pre 3 200\nsif /pre size " +
                               std::to_string(201 * bs) + "\n");
    ASSERT_NE(std::string::npos, debugfs(image_, "ex /pre").find("Uninit")) << debugfs(image_, "ex /pre");
    std::string expect = pattern(3 * bs, 40) + std::string(198 * bs, '\0');
    {
        Mount m(dev_, true);
        ASSERT_EQ(EOK, m.rc);
        std::string back;
        ASSERT_EQ(EOK, kit_read("/pre", &back));
        EXPECT_TRUE(back == expect);
    }
    {
        Mount m(dev_);
        ASSERT_EQ(EOK, m.rc);
        ext4_file f;
        ASSERT_EQ(EOK, ext4_fopen(&f, "/pre", "r+b"));
        std::string d = pattern(5 * bs + 100, 41);
        ASSERT_EQ(EOK, ext4_fseek(&f, static_cast<int64_t>(50 * bs + 7), SEEK_SET_EXT4));
        size_t n = 0;
        ASSERT_EQ(EOK, ext4_fwrite(&f, d.data(), d.size(), &n));
        expect.replace(50 * bs + 7, d.size(), d);
        // And at the very start of the unwritten range.
        ASSERT_EQ(EOK, ext4_fseek(&f, static_cast<int64_t>(3 * bs), SEEK_SET_EXT4));
        ASSERT_EQ(EOK, ext4_fwrite(&f, d.data(), bs, &n));
        expect.replace(3 * bs, bs, d.substr(0, bs));
        ext4_fclose(&f);
        std::string back;
        ASSERT_EQ(EOK, kit_read("/pre", &back));
        EXPECT_TRUE(back == expect);
        ASSERT_EQ(EOK, m.umount());
    }
    Verify({{"/pre", expect}});
    EXPECT_NE(std::string::npos, debugfs(image_, "ex /pre").find("Uninit"));
}

// Removing everything gives back every block and inode the files took, tree and
// directory blocks included.
TEST_P(Ext4Write, RemovingEverythingRestoresTheFreeCounts)
{
    const uint64_t blocks = stat_number(image_, "Free blocks"), inodes = stat_number(image_, "Free inodes");
    {
        Mount m(dev_);
        ASSERT_EQ(EOK, m.rc);
        for (int i = 0; i < 30; ++i)
            ASSERT_EQ(EOK, kit_write("/t/d" + std::to_string(i % 4) + "/f" + std::to_string(i), pattern(i * 7777, i)));
        ASSERT_EQ(EOK, m.umount());
    }
    Verify({{"/t/d1/f5", pattern(5 * 7777, 5)}});
    {
        Mount m(dev_);
        ASSERT_EQ(EOK, m.rc);
        for (int i = 0; i < 30; ++i)
            ASSERT_EQ(EOK, ext4_fremove(("/t/d" + std::to_string(i % 4) + "/f" + std::to_string(i)).c_str()));
        for (int d = 0; d < 4; ++d) ASSERT_EQ(EOK, ext4_dir_rm(("/t/d" + std::to_string(d)).c_str()));
        ASSERT_EQ(EOK, ext4_dir_rm("/t"));
        ASSERT_EQ(EOK, m.umount());
    }
    std::string report;
    EXPECT_TRUE(fsck_clean(image_, &report)) << report;
    EXPECT_EQ(blocks, stat_number(image_, "Free blocks"));
    EXPECT_EQ(inodes, stat_number(image_, "Free inodes"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, Ext4Write, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// dir_nlink: a directory past 65,000 links counts 1 ("too many to count"), which
// e2fsck and the kernel accept; removing a subdirectory leaves it at 1.
TEST(Ext4WriteLinks, DirectoryPastTheLinkLimit)
{
    TempDir t;
    std::string img = t.file("n.img");
    make_ext4(img, 300, "-b 1024 -N 70000 -O ^has_journal");
    const int n = 65010;
    FileDev dev;
    ASSERT_TRUE(dev.open(img));
    {
        Mount m(dev);
        ASSERT_EQ(EOK, m.rc);
        ASSERT_EQ(EOK, ext4_cache_write_back("/", true));
        ASSERT_EQ(EOK, ext4_dir_mk("/p"));
        ext4_stat st{};
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(EOK, ext4_dir_mk(("/p/d" + std::to_string(i)).c_str())) << i;
            if (i == 64997) {
                ASSERT_EQ(EOK, ext4_stat_path("/p", &st));
                EXPECT_EQ(65000u, st.links_count); // counted up to the limit
            }
        }
        ASSERT_EQ(EOK, ext4_stat_path("/p", &st));
        EXPECT_EQ(1u, st.links_count);
        ASSERT_EQ(EOK, ext4_dir_rm("/p/d17"));
        ASSERT_EQ(EOK, ext4_stat_path("/p", &st));
        EXPECT_EQ(1u, st.links_count);
        ASSERT_EQ(EOK, ext4_cache_write_back("/", false));
        ASSERT_EQ(EOK, m.umount());
    }
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
    KernelMount k(img, true);
    if (!kernel_mounts_available()) return;
    ASSERT_TRUE(k.ok) << k.why;
    size_t count = 0;
    for (const auto& e : std::filesystem::directory_iterator(k.path("/p"))) count += e.is_directory();
    EXPECT_EQ(static_cast<size_t>(n - 1), count);
}
