// Files written in stages (ext4_fopen_staged): dropped, the file is as it was and the
// space it took is free again; closed, the new content is in place in the file's own
// inode; cut by a crash, even after a commit forced in the middle, the file is wholly
// old once the journal is replayed, and no block is lost.
#include "journal_test_util.h"

#include "journal.h"

#include <gtest/gtest.h>

#include <ostream>

using namespace kittest;

namespace {

struct Counts {
    uint64_t blocks = 0;
    uint32_t inodes = 0;
    bool operator==(const Counts&) const = default;
};

void PrintTo(const Counts& c, std::ostream* os) { *os << c.blocks << " free blocks, " << c.inodes << " free inodes"; }

Counts free_counts()
{
    ext4_mount_stats st{};
    EXPECT_EQ(EOK, ext4_mount_point_stats("/", &st));
    return {st.free_blocks_count, st.free_inodes_count};
}

uint32_t inode_of(const char* path)
{
    ext4_stat st{};
    return ext4_stat_path(path, &st) == EOK ? st.inode : 0;
}

int staged_write(ext4_file* f, const char* path, const std::string& data)
{
    int rc = ext4_fopen_staged(f, path);
    if (rc == EOK) rc = ext4_fwrite(f, data.data(), data.size(), nullptr);
    return rc;
}

TEST(StagedWrite, DiscardLeavesTheFileAsItWasAndItsSpaceFree)
{
    TuningScope tune(1u << 30, 3600000); // commits only when asked
    TempDir t;
    const std::string img = t.file("d.img");
    make_fs(img, 16);
    const std::string old = pattern(200000, 1), fresh = pattern(500000, 2);
    {
        Session s(img);
        ASSERT_EQ(EOK, s.rc);
        ASSERT_EQ(EOK, kit_write("/d/old", old));
        const uint32_t ino = inode_of("/d/old");
        const Counts before = free_counts();
        struct Case {
            const char* path;
            bool existed;
        };
        for (const Case& c : {Case{"/d/old", true}, Case{"/d/new", false}}) {
            SCOPED_TRACE(c.path);
            ext4_file f;
            ASSERT_EQ(EOK, staged_write(&f, c.path, fresh));
            EXPECT_LT(free_counts().blocks, before.blocks);
            ASSERT_EQ(EOK, ext4_fdiscard(&f, c.path));
            EXPECT_EQ(free_counts(), before);
            std::string back;
            if (c.existed) {
                EXPECT_EQ(EOK, kit_read(c.path, &back));
                EXPECT_TRUE(back == old);
                EXPECT_EQ(ino, inode_of(c.path));
            } else {
                EXPECT_EQ(EXT4_ERR_NOENT, kit_read(c.path, &back));
            }
        }
        ASSERT_EQ(EOK, s.close());
    }
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
    EXPECT_TRUE(debugfs_cat(img, "/d/old") == old);
}

// The new content takes the old one's place in the same inode; the nameless inode that
// carried it was never committed, so the next new file takes the number it would have
// taken without the staging.
TEST(StagedWrite, CloseReplacesTheContentInTheSameInode)
{
    TuningScope tune(1u << 30, 3600000);
    TempDir t;
    const std::string img = t.file("c.img");
    make_fs(img, 16);
    const std::string old = pattern(300000, 3), fresh = pattern(100000, 4);
    {
        Session s(img);
        ASSERT_EQ(EOK, s.rc);
        ASSERT_EQ(EOK, kit_write("/old", old));
        ASSERT_EQ(EOK, ext4kit::jbd2::commit(&s.dev.bdev));
        const uint32_t ino = inode_of("/old");
        const Counts before = free_counts();
        ext4_file f;
        ASSERT_EQ(EOK, staged_write(&f, "/old", fresh));
        const uint32_t nameless = f.inode;
        EXPECT_NE(ino, nameless);
        ASSERT_EQ(EOK, ext4_fclose(&f));
        EXPECT_EQ(ino, inode_of("/old"));
        EXPECT_EQ(before.inodes, free_counts().inodes);
        const auto blocks = [](const std::string& data) { return (data.size() + kBs - 1) / kBs; };
        EXPECT_EQ(before.blocks + blocks(old) - blocks(fresh), free_counts().blocks);
        std::string back;
        EXPECT_EQ(EOK, kit_read("/old", &back));
        EXPECT_TRUE(back == fresh);
        ASSERT_EQ(EOK, kit_write("/next", "n"));
        EXPECT_EQ(nameless, inode_of("/next"));
        ASSERT_EQ(EOK, s.close());
    }
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
    EXPECT_TRUE(debugfs_cat(img, "/old") == fresh);
    EXPECT_EQ("n", debugfs_cat(img, "/next"));
}

// A crash after a commit that came while the new content was half written: the replay
// (e2fsck's and the kit's) releases the nameless inode from the orphan list; the file
// is wholly old and every block the new content took is free.
TEST(StagedWrite, CrashAfterAForcedCommitLeavesTheOldContent)
{
    TuningScope tune(1u << 30, 3600000);
    TempDir t;
    const std::string img = t.file("x.img"), fixed = t.file("fixed.img"), replayed = t.file("replayed.img");
    make_fs(img, 16);
    const std::string old = pattern(300000, 5), fresh = pattern(400000, 6);
    Counts before;
    {
        Session s(img);
        ASSERT_EQ(EOK, s.rc);
        ASSERT_EQ(EOK, kit_write("/old", old));
        ASSERT_EQ(EOK, ext4kit::jbd2::commit(&s.dev.bdev));
        before = free_counts();
        ext4_file f;
        ASSERT_EQ(EOK, staged_write(&f, "/old", fresh));
        ASSERT_EQ(EOK, ext4kit::jbd2::commit(&s.dev.bdev));
        // The crash: the image as the forced commit left it.
        copy_image(img, fixed);
        copy_image(img, replayed);
        ASSERT_EQ(EOK, ext4_fdiscard(&f, "/old"));
        ASSERT_EQ(EOK, s.close());
    }
    int st = -1;
    run("e2fsck -fy " + shell_quote(fixed), &st);
    EXPECT_LE(st, 1);
    std::string report;
    EXPECT_TRUE(fsck_clean(fixed, &report)) << report;
    EXPECT_TRUE(debugfs_cat(fixed, "/old") == old);

    EXPECT_EQ(EOK, kit_recover(replayed));
    EXPECT_TRUE(fsck_clean(replayed, &report)) << report;
    FileDev dev;
    ASSERT_TRUE(dev.open(replayed));
    Mount m(dev);
    ASSERT_EQ(EOK, m.rc);
    EXPECT_EQ(before, free_counts());
    std::string back;
    EXPECT_EQ(EOK, kit_read("/old", &back));
    EXPECT_TRUE(back == old);
}

// What cannot be replaced is refused before anything changes.
TEST(StagedWrite, RefusesDirectoriesAndLeavesNothingBehind)
{
    TempDir t;
    const std::string img = t.file("r.img");
    make_fs(img, 16);
    {
        Session s(img);
        ASSERT_EQ(EOK, s.rc);
        ASSERT_EQ(EOK, ext4_dir_mk("/dir"));
        const Counts before = free_counts();
        ext4_file f;
        EXPECT_EQ(EXT4_ERR_ISDIR, ext4_fopen_staged(&f, "/dir"));
        EXPECT_EQ(EXT4_ERR_ISDIR, ext4_fopen_staged(&f, "/"));
        EXPECT_EQ(EXT4_ERR_INVAL, ext4_fdiscard(&f, "/dir"));
        EXPECT_EQ(before, free_counts());
        ASSERT_EQ(EOK, s.close());
    }
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
}

} // namespace
