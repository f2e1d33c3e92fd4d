// Feature handling, journal state, the mount table, and the superblock's state and
// mount count.
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace kittest;

namespace {

uint16_t sb16(const std::string& img, size_t off)
{
    std::string s = read_host(img);
    return static_cast<uint16_t>(static_cast<uint8_t>(s[1024 + off]) | (static_cast<uint8_t>(s[1024 + off + 1]) << 8));
}

struct FeatureCase {
    const char* name;
    const char* mkfs;  // mke2fs options
    int rw;            // expected read-write mount result
    int ro;            // expected read-only mount result
    const char* refusal; // what ext4_last_refusal names when writing is refused
};

const FeatureCase kCases[] = {
    {"system", "-t ext3 -O ^resize_inode,^ext_attr -b 4096 -I 256", EOK, EOK, ""},
    {"resize_inode_ext_attr", "-t ext3 -b 4096", EOK, EOK, ""},
    {"extents", "-t ext3 -O extent -b 4096", EOK, EOK, ""},
    {"ext4", "-t ext4 -O ^metadata_csum", EOK, EOK, ""},
    {"metadata_csum", "-t ext4", EOK, EOK, ""},
    {"metadata_csum_1k", "-t ext4 -b 1024", EOK, EOK, ""},
    {"csum_seed_orphan_file", "-t ext4 -O orphan_file,metadata_csum_seed", EOK, EOK, ""},
    {"no_flex_bg", "-t ext4 -O ^flex_bg", EOK, EOK, ""},
    {"no_64bit", "-t ext4 -O ^64bit", EOK, EOK, ""},
    {"huge_file", "-t ext3 -O huge_file", EOK, EOK, ""},
    {"uninit_bg", "-t ext3 -O uninit_bg", EOK, EOK, ""},
    {"ext4_uninit_bg", "-t ext4 -O ^metadata_csum,uninit_bg", EOK, EOK, ""},
    {"dir_nlink", "-t ext3 -O dir_nlink", EOK, EOK, ""},
    {"no_journal", "-t ext2 -O dir_index", EOK, EOK, ""},
    {"ext4_no_journal", "-t ext4 -O ^has_journal", EOK, EOK, ""},
    {"meta_bg", "-t ext3 -O meta_bg,^resize_inode", EXT4_ERR_NOTSUP, EOK, "meta_bg"},
    {"inline_data", "-t ext4 -O inline_data", EXT4_ERR_NOTSUP, EOK, "inline_data"},
    {"bigalloc_1k", "-t ext4 -O bigalloc -b 1024 -C 16384", EXT4_ERR_NOTSUP, EOK, "bigalloc"},
    {"bigalloc", "-t ext4 -O bigalloc", EXT4_ERR_NOTSUP, EOK, "bigalloc"},
    {"quota", "-t ext4 -O quota", EXT4_ERR_NOTSUP, EOK, "quota"},
    {"project", "-t ext4 -O project", EXT4_ERR_NOTSUP, EOK, "project"},
    {"mmp", "-t ext4 -O mmp", EXT4_ERR_NOTSUP, EOK, "mmp"},
    {"casefold", "-t ext4 -O casefold", EXT4_ERR_NOTSUP, EOK, "casefold"},
    {"encrypt", "-t ext4 -O encrypt", EXT4_ERR_NOTSUP, EOK, "encrypt"},
    {"large_dir", "-t ext4 -O large_dir", EXT4_ERR_NOTSUP, EOK, "large_dir"},
    {"ea_inode", "-t ext4 -O ea_inode", EXT4_ERR_NOTSUP, EOK, "ea_inode"},
    {"verity", "-t ext4 -O verity", EXT4_ERR_NOTSUP, EOK, "verity"},
    {"sparse_super2", "-t ext4 -O sparse_super2", EXT4_ERR_NOTSUP, EOK, "sparse_super2"},
};

} // namespace

class Features : public ::testing::TestWithParam<FeatureCase> {};

// Every kind is mounted as it should be and read byte-equal to what debugfs wrote;
// every kind the kit writes takes new files, a removal and an overwrite with e2fsck
// clean and debugfs reading them back.
TEST_P(Features, MountResultAndReadBack)
{
    const FeatureCase& c = GetParam();
    TempDir t;
    std::string img = t.file("f.img");
    make_fs(img, 32, 4096, std::string(c.mkfs) + " -E nodiscard");
    std::string data = pattern(200 * 1024, 11);
    write_host(t.file("src"), data);
    debugfs_script(img, "mkdir d\nwrite " + t.file("src") + " file\n");
    const std::string fresh = pattern(300 * 1024 + 7, 12);
    FileDev dev;
    ASSERT_TRUE(dev.open(img));
    {
        Mount m(dev, false);
        EXPECT_EQ(c.rw, m.rc);
        if (m.rc == EXT4_ERR_NOTSUP) {
            EXPECT_EQ(std::string(c.refusal), ext4_last_refusal());
        }
        if (m.rc == EOK) {
            EXPECT_EQ(EOK, kit_write("/d/new", fresh));
            EXPECT_EQ(EOK, kit_write("/e/f/g", "small"));
            EXPECT_EQ(EOK, kit_write("/file", data.substr(0, 5000)));
            EXPECT_EQ(EOK, ext4_fremove("/e/f/g"));
            EXPECT_EQ(EOK, ext4_dir_rm("/e/f"));
            EXPECT_EQ(EOK, m.umount());
            std::string report;
            EXPECT_TRUE(fsck_clean(img, &report)) << report;
            EXPECT_TRUE(debugfs_cat(img, "/d/new") == fresh);
            EXPECT_TRUE(debugfs_cat(img, "/file") == data.substr(0, 5000));
            EXPECT_EQ((std::vector<std::string>{"d", "e", "file", "lost+found"}), debugfs_list(img, "/"));
            data = data.substr(0, 5000);
        }
    }
    Mount m(dev, true);
    ASSERT_EQ(c.ro, m.rc);
    if (m.rc == EOK) {
        std::string got;
        ASSERT_EQ(EOK, kit_read("/file", &got));
        EXPECT_TRUE(got == data);
        ext4_file f;
        EXPECT_EQ(EXT4_ERR_ROFS, ext4_fopen(&f, "/d/other", "wb"));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Features, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Journal, RecoverAnswersByJournalState)
{
    TempDir t;
    std::string img = t.file("j.img");
    make_fs(img, 16);
    FileDev dev;
    ASSERT_TRUE(dev.open(img));
    {
        Mount m(dev);
        ASSERT_EQ(EOK, m.rc);
        EXPECT_EQ(EOK, ext4_recover("/"));
        EXPECT_EQ(EOK, ext4_journal_start("/"));
        EXPECT_EQ(EOK, ext4_journal_stop("/"));
    }
    std::string img2 = t.file("nj.img");
    make_fs(img2, 16, 4096, "-t ext2 -O dir_index -b 4096");
    FileDev dev2;
    ASSERT_TRUE(dev2.open(img2));
    Mount m2(dev2);
    ASSERT_EQ(EOK, m2.rc);
    EXPECT_EQ(EXT4_ERR_NOTSUP, ext4_recover("/"));
    EXPECT_EQ(EOK, ext4_journal_start("/"));
}

// A journal holding a committed transaction is never used as if clean: nothing is
// read or written until it has been replayed; replay then brings the block home.
TEST(Journal, PendingTransactionIsRefusedUntilReplayed)
{
    TempDir t;
    std::string img = t.file("r.img");
    make_fs(img, 16);
    write_host(t.file("blk"), pattern(4096, 3));
    debugfs_script(img, "jo\njw -b 300 " + t.file("blk") + "\njc\n");
    ASSERT_NE(std::string::npos, debugfs(img, "stats").find("needs_recovery"));
    std::string before = read_host(img);
    FileDev dev;
    ASSERT_TRUE(dev.open(img));
    {
        Mount m(dev);
        ASSERT_EQ(EOK, m.rc);
        ext4_file f;
        ext4_dir d;
        EXPECT_EQ(EXT4_ERR_NEEDS_RECOVERY, ext4_fopen(&f, "/x", "wb"));
        EXPECT_EQ(EXT4_ERR_NEEDS_RECOVERY, ext4_fopen(&f, "/lost+found", "rb"));
        EXPECT_EQ(EXT4_ERR_NEEDS_RECOVERY, ext4_dir_open(&d, "/"));
        EXPECT_EQ(EXT4_ERR_NEEDS_RECOVERY, ext4_dir_mk("/y"));
        EXPECT_TRUE(before == read_host(img));
        EXPECT_EQ(EOK, ext4_recover("/"));
        EXPECT_EQ(EOK, m.umount());
    }
    std::string after = read_host(img);
    EXPECT_TRUE(after.substr(300 * 4096, 4096) == pattern(4096, 3));
    EXPECT_EQ(std::string::npos, debugfs(img, "stats").find("needs_recovery"));
}

TEST(MountTable, NamesAndDoubleMounts)
{
    TempDir t;
    std::string img = t.file("m.img");
    make_fs(img, 16);
    FileDev dev;
    ASSERT_TRUE(dev.open(img));
    ext4_device_unregister_all();
    EXPECT_EQ(EXT4_ERR_NAMETOOLONG, ext4_device_register(&dev.bdev, std::string(33, 'd').c_str()));
    ASSERT_EQ(EOK, ext4_device_register(&dev.bdev, std::string(32, 'd').c_str()));
    ASSERT_EQ(EOK, ext4_device_register(&dev.bdev, "dev"));
    EXPECT_EQ(EXT4_ERR_EXIST, ext4_device_register(&dev.bdev, "dev"));
    EXPECT_EQ(EXT4_ERR_NOENT, ext4_mount("nodev", "/", false));
    EXPECT_EQ(EXT4_ERR_INVAL, ext4_mount("dev", "/mnt", false));
    EXPECT_EQ(EXT4_ERR_NAMETOOLONG, ext4_mount("dev", ("/" + std::string(32, 'm') + "/").c_str(), false));
    ASSERT_EQ(EOK, ext4_mount("dev", "/", false));
    EXPECT_EQ(EXT4_ERR_BUSY, ext4_mount("dev", "/", false));
    EXPECT_EQ(1u, dev.iface.ph_refctr);
    EXPECT_EQ(EOK, ext4_umount("/"));
    EXPECT_EQ(0u, dev.iface.ph_refctr);
    EXPECT_EQ(EXT4_ERR_NOENT, ext4_umount("/"));
    // A second mount after unmounting works, under a longer name as well.
    ASSERT_EQ(EOK, ext4_mount("dev", "/mnt/", false));
    EXPECT_EQ(EOK, kit_write("/mnt/a", "a"));
    EXPECT_EQ(EXT4_ERR_NOENT, ext4_dir_mk("/other/x"));
    EXPECT_EQ(EOK, ext4_umount("/mnt/"));
    ext4_device_unregister_all();
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
}

TEST(MountTable, NoFileSystem)
{
    TempDir t;
    std::string img = t.file("z.img");
    run("truncate -s 8M " + shell_quote(img));
    FileDev dev;
    ASSERT_TRUE(dev.open(img));
    Mount m(dev);
    EXPECT_EQ(EXT4_ERR_INVAL, m.rc);
    EXPECT_EQ(0u, dev.iface.ph_refctr);
}

// Init marks the primary superblock in use (not clean, no error) and counts a mount
// in memory; fini writes it back clean with the count.
TEST(FsInit, StateAndMountCount)
{
    TempDir t;
    std::string img = t.file("s.img");
    make_fs(img, 16);
    uint16_t mnt = sb16(img, 0x34);
    FileDev dev;
    ASSERT_TRUE(dev.open(img));
    ext4_bcache bc{};
    ASSERT_EQ(EOK, ext4_block_init(&dev.bdev));
    ext4_block_set_lb_size(&dev.bdev, 4096);
    ASSERT_EQ(EOK, ext4_bcache_init_dynamic(&bc, 8, 4096));
    ASSERT_EQ(EOK, ext4_block_bind_bcache(&dev.bdev, &bc));
    ext4_fs fs{};
    ASSERT_EQ(EOK, ext4_fs_init(&fs, &dev.bdev, false));
    EXPECT_EQ(0u, sb16(img, 0x3A));
    EXPECT_EQ(mnt + 1, fs.sb.s_mnt_count);
    ASSERT_EQ(EOK, ext4_fs_fini(&fs));
    EXPECT_EQ(1u, sb16(img, 0x3A));
    EXPECT_EQ(mnt + 1, sb16(img, 0x34));
    EXPECT_EQ(EOK, ext4_bcache_fini_dynamic(&bc));
    EXPECT_EQ(EOK, ext4_block_fini(&dev.bdev));
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
}

// Groups flagged uninitialised get real bitmaps, a zeroed inode table, exact counts
// and the table-zeroed flag.
TEST(FsInit, UninitialisedGroupsAreBuilt)
{
    TempDir t;
    std::string img = t.file("u.img");
    make_fs(img, 300); // 3 groups; group 2 is short
    // Pretend groups 1 and 2 were never initialised: garbage bitmaps and inode
    // table, counts that disagree with the blocks, a superblock total that sums them.
    debugfs_script(img,
                   "set_bg 1 flags 3\nset_bg 1 free_blocks_count 7\nset_bg 1 free_inodes_count 0\n"
                   "set_bg 2 flags 3\nset_bg 2 free_blocks_count 32000\n",
                   true);
    uint64_t fb = 0, fi = 0;
    std::string stats = debugfs(img, "stats");
    for (size_t p = stats.find(" free blocks, "); p != std::string::npos; p = stats.find(" free blocks, ", p + 1)) {
        size_t b = stats.rfind(' ', p - 1);
        fb += std::stoull(stats.substr(b + 1, p - b - 1));
        fi += std::stoull(stats.substr(p + 14));
    }
    debugfs_script(img, "ssv free_blocks_count " + std::to_string(fb) + "\nssv free_inodes_count " +
                            std::to_string(fi) + "\n", true);
    {
        for (const char* g : {"1", "2"}) {
            std::string line = debugfs(img, "stats");
            size_t at = line.find(std::string("Group  ") + g + ":");
            ASSERT_NE(std::string::npos, at);
            unsigned bb = 0, ib = 0, it = 0;
            ASSERT_EQ(3, sscanf(line.c_str() + at, "Group %*u: block bitmap at %u, inode bitmap at %u, inode table at %u",
                                &bb, &ib, &it));
            for (unsigned b : {bb, ib, it, it + 5})
                run("dd if=/dev/urandom of=" + shell_quote(img) + " bs=4096 seek=" + std::to_string(b) +
                    " count=1 conv=notrunc");
        }
    }
    FileDev dev;
    ASSERT_TRUE(dev.open(img));
    ext4_bcache bc{};
    ASSERT_EQ(EOK, ext4_block_init(&dev.bdev));
    ext4_block_set_lb_size(&dev.bdev, 4096);
    ASSERT_EQ(EOK, ext4_bcache_init_dynamic(&bc, 8, 4096));
    ASSERT_EQ(EOK, ext4_block_bind_bcache(&dev.bdev, &bc));
    ASSERT_EQ(EOK, ext4_block_cache_write_back(&dev.bdev, 1));
    ext4_fs fs{};
    ASSERT_EQ(EOK, ext4_fs_init(&fs, &dev.bdev, false));
    ASSERT_EQ(3u, ext4_block_group_cnt(&fs.sb));
    // Garbage in the bitmaps and the inode table must not survive.
    for (uint32_t g = 1; g < 3; ++g) {
        ext4_block_group_ref ref{};
        ASSERT_EQ(EOK, ext4_fs_get_block_group_ref(&fs, g, &ref));
        EXPECT_EQ(EXT4_BLOCK_GROUP_ITABLE_ZEROED, ref.bg.flags);
        ASSERT_EQ(EOK, ext4_fs_put_block_group_ref(&ref));
    }
    ASSERT_EQ(EOK, ext4_fs_fini(&fs));
    ASSERT_EQ(EOK, ext4_block_cache_write_back(&dev.bdev, 0));
    EXPECT_EQ(EOK, ext4_bcache_fini_dynamic(&bc));
    EXPECT_EQ(EOK, ext4_block_fini(&dev.bdev));
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
}

// Sanity of the oracle itself: a wrong group count is reported.
TEST(Oracle, FsckSeesAWrongGroupCount)
{
    TempDir t;
    std::string img = t.file("o.img");
    make_fs(img, 16);
    EXPECT_TRUE(fsck_clean(img));
    debugfs(img, "set_bg 0 free_blocks_count 5", true);
    EXPECT_FALSE(fsck_clean(img));
}
