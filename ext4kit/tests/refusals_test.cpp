// What the kit refuses, how it says so, and that a refusal leaves the file system as
// it was; and a removal that used to leak blocks.
#include "journal_test_util.h"

#include <gtest/gtest.h>

using namespace kittest;

namespace {

uint64_t free_blocks(const std::string& img)
{
    std::string out = run("dumpe2fs -h " + shell_quote(img) + " 2>/dev/null");
    size_t p = out.find("Free blocks:");
    return p == std::string::npos ? 0 : std::stoull(out.substr(p + 12));
}

} // namespace

// A file mapped by an extent tree on a file system without the extent feature (the
// flag set on the inode only): removing it frees the blocks the tree maps, instead of
// freeing the inode alone and leaking them.
TEST(Refusals, RemovingAnExtentMappedInodeFreesItsBlocks)
{
    TempDir t;
    std::string img = t.file("x.img");
    make_fs(img, 32);
    const uint64_t fresh = free_blocks(img);
    std::string frag(400 * 4096, '\0');
    for (int i = 0; i < 200; ++i) frag.replace(static_cast<size_t>(2 * i) * 4096, 4096, pattern(4096, i));
    write_host(t.file("frag"), frag);
    debugfs_script(img, "feature extent\nwrite " + t.file("frag") + " frag\nfeature -extent\n");
    ASSERT_NE(std::string::npos, debugfs(img, "stat /frag").find("EXTENTS"));
    ASSERT_EQ(std::string::npos, debugfs(img, "features").find("extent"));
    FileDev dev;
    ASSERT_TRUE(dev.open(img));
    {
        Mount m(dev);
        ASSERT_EQ(EOK, m.rc);
        std::string got;
        ASSERT_EQ(EOK, kit_read("/frag", &got));
        EXPECT_TRUE(got == frag);
        EXPECT_EQ(EOK, ext4_fremove("/frag"));
        EXPECT_EQ(EOK, m.umount());
    }
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
    EXPECT_EQ(fresh, free_blocks(img));
}

// The journal lives on another device: not written (ENOTSUP, named), read when nothing
// waits in it, and never read through stale metadata when something does.
TEST(Refusals, ExternalJournal)
{
    TempDir t;
    std::string img = t.file("e.img");
    make_ext4(img, 32, "-O ^has_journal");
    debugfs_script(img, "feature has_journal\nssv journal_inum 0\nssv journal_dev 0x0801\n"
                        "ssv journal_uuid 11111111-2222-3333-4444-555555555555\n");
    const std::string before = read_host(img);
    FileDev dev;
    ASSERT_TRUE(dev.open(img));
    {
        Mount m(dev);
        EXPECT_EQ(EXT4_ERR_NOTSUP, m.rc);
        EXPECT_EQ(std::string("external journal"), ext4_last_refusal());
    }
    {
        Mount m(dev, true);
        ASSERT_EQ(EOK, m.rc);
        EXPECT_EQ(EXT4_ERR_NOTSUP, ext4_recover("/"));
        EXPECT_EQ((std::vector<std::string>{"lost+found"}), kit_list("/"));
    }
    EXPECT_TRUE(before == read_host(img));
    debugfs_script(img, "feature needs_recovery\n");
    ASSERT_NE(0u, fs_incompat(img) & 0x4);
    {
        Mount m(dev, true);
        ASSERT_EQ(EOK, m.rc);
        EXPECT_EQ(EXT4_ERR_ROFS, ext4_recover("/"));
        int rc = EOK;
        kit_list("/", &rc);
        EXPECT_EQ(EXT4_ERR_NEEDS_RECOVERY, rc);
    }
}

// A journal with version 1 commit checksums and a transaction in it: the kit neither
// replays it nor starts journalling over it, and says why.
TEST(Refusals, JournalWithVersionOneChecksumsAndAPendingReplay)
{
    TempDir t;
    std::string img = t.file("v1.img");
    make_fs(img, 16);
    write_host(t.file("a"), pattern(kBs, 1));
    debugfs_script(img, "jo -c\njw -b 3000 " + t.file("a") + "\njc\n");
    ASSERT_NE(0u, read_jsb(img).compat & 0x1);
    const std::string before = read_host(img);
    FileDev dev;
    ASSERT_TRUE(dev.open(img));
    {
        Mount m(dev);
        ASSERT_EQ(EOK, m.rc);
        EXPECT_EQ(EXT4_ERR_NOTSUP, ext4_recover("/"));
        EXPECT_EQ(EXT4_ERR_NOTSUP, ext4_journal_start("/"));
        EXPECT_NE(std::string::npos, std::string(ext4_last_refusal()).find("journal_checksum"));
    }
    EXPECT_TRUE(before == read_host(img));
}
