// Replay of journals made by debugfs, checked against what e2fsck -fy makes of a copy
// of the same image.
#include "journal_test_util.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace kittest;

namespace {

// Home blocks used by the transactions: free data blocks of a 64 MiB file system.
constexpr uint64_t kHome = 10000;
constexpr int kHomeCount = 8;

// A block whose first word is the journal magic, so that its logged copy is escaped.
std::string magic_block(uint32_t seed)
{
    std::string b = pattern(kBs, seed);
    put_be32_at(&b, 0, 0xC03B3998u);
    return b;
}

struct Images {
    TempDir t;
    std::string kit = t.file("kit.img");
    std::string fsck = t.file("fsck.img");

    // Replays `kit` through the kit and a copy through e2fsck -fy.
    void replay_both(int* kit_rc)
    {
        copy_image(kit, fsck);
        int st = -1;
        run("e2fsck -fy " + shell_quote(fsck), &st);
        EXPECT_LE(st, 1) << "e2fsck -fy failed";
        *kit_rc = kit_recover(kit);
    }

    void expect_same_home_blocks()
    {
        for (int i = 0; i < kHomeCount; ++i)
            EXPECT_TRUE(read_block(kit, kHome + i) == read_block(fsck, kHome + i)) << "block " << kHome + i;
    }

    void expect_clean_after_replay()
    {
        std::string report;
        EXPECT_TRUE(fsck_clean(kit, &report)) << report;
        EXPECT_EQ(0u, fs_incompat(kit) & 0x4) << "needs_recovery left set";
        JsbView a = read_jsb(kit), b = read_jsb(fsck);
        EXPECT_EQ(0u, a.start);
        EXPECT_EQ(b.sequence, a.sequence);
    }
};

// The transactions: T1 writes two blocks (the second escaped), T2 overwrites the first
// and writes a third, T3 revokes the third, T4 is left uncommitted.
std::string transactions(const TempDir& t)
{
    write_host(t.file("a"), pattern(kBs, 1) + magic_block(2));
    write_host(t.file("b"), pattern(kBs, 3) + pattern(kBs, 4));
    write_host(t.file("c"), pattern(kBs, 5));
    std::string h = std::to_string(kHome);
    return "jo\njw -b " + h + "," + std::to_string(kHome + 1) + " " + t.file("a") + "\njc\n" +
           "jo\njw -b " + h + "," + std::to_string(kHome + 2) + " " + t.file("b") + "\njc\n" +
           "jo\njw -r " + std::to_string(kHome + 2) + "\njc\n" +
           "jo\njw -b " + std::to_string(kHome + 3) + " -c " + t.file("c") + "\njc\n";
}

TEST(JournalReplay, CommittedTransactionsAsE2fsckReplaysThem)
{
    Images im;
    make_fs(im.kit, 64);
    debugfs_script(im.kit, transactions(im.t));
    ASSERT_NE(0u, fs_incompat(im.kit) & 0x4);
    int rc = -1;
    im.replay_both(&rc);
    EXPECT_EQ(EOK, rc);
    im.expect_same_home_blocks();
    im.expect_clean_after_replay();
    // What the transactions say, independently of e2fsck.
    EXPECT_TRUE(read_block(im.kit, kHome) == pattern(kBs, 3));
    EXPECT_TRUE(read_block(im.kit, kHome + 1) == magic_block(2));
    EXPECT_TRUE(read_block(im.kit, kHome + 2) == std::string(kBs, '\0')) << "revoked block was replayed";
    EXPECT_TRUE(read_block(im.kit, kHome + 3) == std::string(kBs, '\0')) << "uncommitted block was replayed";
}

// Journal formats that Linux writes: 64-bit tags, checksums v2 and v3. debugfs writes
// them only on file systems with those features, so the log is made there and moved
// into a file system of the system's kind.
struct Format {
    const char* name;
    const char* fs_features;
    const char* jo_options;
    uint32_t expect_incompat; // journal incompat bits besides revoke
};

class JournalFormats : public ::testing::TestWithParam<Format> {};

TEST_P(JournalFormats, ReplayedAsE2fsckDoes)
{
    const Format& f = GetParam();
    Images im;
    std::string src = im.t.file("src.img");
    make_fs_with(src, 64, f.fs_features);
    std::string script = transactions(im.t);
    for (size_t p = 0; (p = script.find("jo\n", p)) != std::string::npos; p += 3)
        script.replace(p, 3, std::string("jo ") + f.jo_options + "\n");
    debugfs_script(src, script);
    ASSERT_EQ(f.expect_incompat | 0x1, read_jsb(src).incompat);
    make_fs(im.kit, 64);
    transplant_journal(src, im.kit);
    int rc = -1;
    im.replay_both(&rc);
    EXPECT_EQ(EOK, rc);
    im.expect_same_home_blocks();
    im.expect_clean_after_replay();
    EXPECT_TRUE(read_block(im.kit, kHome) == pattern(kBs, 3));
    EXPECT_TRUE(read_block(im.kit, kHome + 1) == magic_block(2));
}

INSTANTIATE_TEST_SUITE_P(Features, JournalFormats,
                         ::testing::Values(Format{"bit64", "64bit", "", 0x2},
                                           Format{"csum3", "^64bit,metadata_csum", "-c", 0x10},
                                           Format{"csum2", "^64bit,metadata_csum", "-c -v 2", 0x8},
                                           Format{"bit64csum3", "64bit,metadata_csum", "-c", 0x12}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(JournalReplay, LogThatWrapsAroundTheEnd)
{
    Images im;
    std::string src = im.t.file("src.img");
    make_fs(src, 64);
    // Three transactions of 40 blocks each; moved so that the log starts 50 blocks
    // before its end, the second transaction crosses the end.
    std::string data;
    for (int i = 0; i < 40; ++i) data += i % 7 == 0 ? magic_block(100 + i) : pattern(kBs, 100 + i);
    write_host(im.t.file("d"), data);
    std::string script;
    for (int tr = 0; tr < 3; ++tr)
        script += "jo\njw -b " + std::to_string(12000 + 40 * tr) + "-" + std::to_string(12000 + 40 * tr + 39) +
                  " " + im.t.file("d") + "\njc\n";
    script += "jo\njw -r 12085\njc\n";
    debugfs_script(src, script);
    make_fs(im.kit, 64);
    const uint32_t maxlen = static_cast<uint32_t>(journal_blocks(im.kit).size());
    ASSERT_GT(maxlen, 100u);
    transplant_journal(src, im.kit, maxlen - 50);
    int rc = -1;
    im.replay_both(&rc);
    EXPECT_EQ(EOK, rc);
    for (int i = 0; i < 120; ++i) {
        std::string want = i == 85 ? std::string(kBs, '\0')
                                   : (i % 40) % 7 == 0 ? magic_block(100 + i % 40) : pattern(kBs, 100 + i % 40);
        EXPECT_TRUE(read_block(im.fsck, 12000 + i) == want) << "e2fsck, block " << 12000 + i;
        EXPECT_TRUE(read_block(im.kit, 12000 + i) == want) << "kit, block " << 12000 + i;
    }
    im.expect_clean_after_replay();
}

TEST(JournalReplay, CrashDuringReplayThenReplayAgain)
{
    Images im;
    make_fs(im.kit, 64);
    debugfs_script(im.kit, transactions(im.t));
    std::string pristine = im.t.file("pristine.img");
    copy_image(im.kit, pristine);
    copy_image(im.kit, im.fsck);
    run("e2fsck -fy " + shell_quote(im.fsck));
    // Fail the device after k writes, for every k until replay goes through whole.
    bool completed = false;
    for (long k = 0; k < 40 && !completed; ++k) {
        copy_image(pristine, im.kit);
        int rc = kit_recover(im.kit, k);
        completed = rc == EOK;
        if (!completed) {
            EXPECT_EQ(EXT4_ERR_IO, rc) << "k=" << k;
        }
        EXPECT_EQ(EOK, kit_recover(im.kit)) << "second replay, k=" << k;
        im.expect_same_home_blocks();
        im.expect_clean_after_replay();
    }
    EXPECT_TRUE(completed);
}

TEST(JournalReplay, LogWithoutNeedsRecoveryIsDroppedNotReplayed)
{
    Images im;
    make_fs(im.kit, 64);
    debugfs_script(im.kit, transactions(im.t));
    set_fs_incompat(im.kit, fs_incompat(im.kit) & ~0x4u);
    ASSERT_NE(0u, read_jsb(im.kit).start);
    EXPECT_EQ(EOK, kit_recover(im.kit));
    EXPECT_EQ(0u, read_jsb(im.kit).start);
    EXPECT_TRUE(read_block(im.kit, kHome) == std::string(kBs, '\0'));
    std::string report;
    EXPECT_TRUE(fsck_clean(im.kit, &report)) << report;
}

// As e2fsck: the damaged copy stays in the log, everything else is replayed, and the
// file system is marked not clean so that a full check follows.
TEST(JournalReplay, DamagedCopyIsNotWrittenAndFileSystemMarkedNotClean)
{
    Images im;
    std::string src = im.t.file("src.img");
    make_fs_with(src, 64, "^64bit,metadata_csum");
    write_host(im.t.file("a"), pattern(kBs, 1) + pattern(kBs, 2));
    debugfs_script(src, "jo -c\njw -b 10000,10001 " + im.t.file("a") + "\njc\n");
    make_fs(im.kit, 64);
    transplant_journal(src, im.kit);
    // Journal block 3 is the copy of 10001 (1: descriptor, 2: 10000).
    uint64_t b = journal_blocks(im.kit).at(3);
    std::string copy = read_block(im.kit, b);
    copy[100] ^= 1;
    write_block(im.kit, b, copy);
    copy_image(im.kit, im.fsck);
    EXPECT_EQ(EOK, kit_recover(im.kit));
    EXPECT_TRUE(read_block(im.kit, 10000) == pattern(kBs, 1));
    EXPECT_TRUE(read_block(im.kit, 10001) == std::string(kBs, '\0'));
    EXPECT_NE(std::string::npos, std::string(ext4_last_replay_damage()).find("logged copy")) << ext4_last_replay_damage();
    const uint8_t state = static_cast<uint8_t>(read_block(im.kit, 0).at(1024 + 0x3A));
    EXPECT_EQ(0, state & EXT4_SUPERBLOCK_STATE_VALID_FS) << "the next check must be a full one";
    int st = -1;
    run("e2fsck -y -E journal_only " + shell_quote(im.fsck), &st);
    EXPECT_EQ("", differs_beyond_bookkeeping(read_host(im.kit), read_host(im.fsck)));
    EXPECT_EQ(read_block(im.fsck, 0).at(1024 + 0x3A), read_block(im.kit, 0).at(1024 + 0x3A));
}

// Journals the kit does not understand are refused before anything is written.
struct Refusal {
    const char* name;
    size_t jsb_offset; // 0: leave the journal superblock alone
    uint32_t value;
    const char* jo_options;
};

class JournalRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(JournalRefusals, NotSupportedAndUntouched)
{
    const Refusal& r = GetParam();
    TempDir t;
    std::string img = t.file("r.img");
    make_fs(img, 16);
    write_host(t.file("a"), pattern(kBs, 1));
    debugfs_script(img, std::string("jo ") + r.jo_options + "\njw -b 3000 " + t.file("a") + "\njc\n");
    if (r.jsb_offset) patch_jsb(img, r.jsb_offset, r.value);
    std::string before = read_host(img);
    FileDev dev;
    ASSERT_TRUE(dev.open(img));
    {
        Mount m(dev);
        ASSERT_EQ(EOK, m.rc);
        EXPECT_EQ(EXT4_ERR_NOTSUP, ext4_recover("/"));
        // Journalling cannot start over a log that was not replayed.
        EXPECT_NE(EOK, ext4_journal_start("/"));
        EXPECT_EQ(EXT4_ERR_NEEDS_RECOVERY, ext4_dir_mk("/d"));
    }
    EXPECT_TRUE(before == read_host(img));
}

INSTANTIATE_TEST_SUITE_P(Features, JournalRefusals,
                         ::testing::Values(Refusal{"checksum_v1", 0, 0, "-c"},
                                           Refusal{"fast_commit", 0x28, 0x20, ""},
                                           Refusal{"async_commit", 0x28, 0x4, ""},
                                           Refusal{"unknown_incompat", 0x28, 0x100, ""},
                                           Refusal{"ro_compat", 0x2C, 0x1, ""},
                                           Refusal{"unknown_compat", 0x24, 0x80, ""}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(JournalReplay, FileSystemWithoutJournal)
{
    TempDir t;
    std::string img = t.file("n.img");
    make_fs(img, 16, kBs, "-t ext2 -O ^resize_inode,^ext_attr -b 4096 -I 256 -m 0 -E nodiscard,lazy_itable_init=0");
    FileDev dev;
    ASSERT_TRUE(dev.open(img));
    Mount m(dev);
    ASSERT_EQ(EOK, m.rc);
    EXPECT_EQ(EXT4_ERR_NOTSUP, ext4_recover("/"));
    EXPECT_EQ(EOK, ext4_journal_start("/"));
    EXPECT_EQ(EOK, kit_write("/f", "hello"));
    EXPECT_EQ(EOK, ext4_journal_stop("/"));
    EXPECT_EQ(EOK, m.umount());
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
    EXPECT_EQ("hello", debugfs_cat(img, "/f"));
}

// Orphan lists as a crashed Linux leaves them (made here with debugfs): /held was
// deleted while open (inode 12), /cut was being cut to 5000 bytes (inode 13). The
// mount's recovery releases them; e2fsck -fn then finds nothing, the list is empty and
// the other files are untouched.
struct OrphanCase {
    const char* name;
    const char* script; // after /held, /cut and /keep are written
    bool held_gone;
    bool cut_short;
};

void PrintTo(const OrphanCase& c, std::ostream* os) { *os << c.name; }

class OrphanLists : public ::testing::TestWithParam<OrphanCase> {};

TEST_P(OrphanLists, ReleasedByTheMount)
{
    const OrphanCase& c = GetParam();
    TempDir t;
    std::string img = t.file("o.img");
    make_fs(img, 32);
    const std::string data = pattern(200000, 1), keep = pattern(10000, 2);
    write_host(t.file("data"), data);
    write_host(t.file("keep"), keep);
    debugfs_script(img, "write " + t.file("data") + " held\nwrite " + t.file("data") + " cut\nwrite " +
                            t.file("keep") + " keep\n" + c.script);
    ASSERT_NE(std::string::npos, debugfs(img, "stat /cut").find("Inode: 13"));
    std::string report;
    ASSERT_FALSE(fsck_clean(img, &report)) << "nothing to release";

    EXPECT_EQ(EOK, kit_recover(img));
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
    EXPECT_EQ(std::string::npos, run("dumpe2fs -h " + shell_quote(img)).find("First orphan inode"));
    EXPECT_EQ(c.cut_short ? data.substr(0, 5000) : data, debugfs_cat(img, "/cut"));
    if (!c.held_gone) {
        EXPECT_TRUE(data == debugfs_cat(img, "/held"));
    }
    EXPECT_TRUE(keep == debugfs_cat(img, "/keep"));
    const std::string held = debugfs(img, "stat <12>");
    EXPECT_EQ(c.held_gone, held.find("Links: 0") != std::string::npos) << held;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OrphanLists,
    ::testing::Values(
        OrphanCase{"DeletedWhileOpen", "unlink /held\nsif <12> links_count 0\nssv last_orphan 12\n", true, false},
        OrphanCase{"CutWhileOpen", "sif /cut size 5000\nssv last_orphan 13\n", false, true},
        OrphanCase{"Both", "unlink /held\nsif <12> links_count 0\nsif <12> dtime 13\nsif /cut size 5000\nssv last_orphan 12\n",
                   true, true},
        // Lists that lead nowhere end where they stop making sense.
        OrphanCase{"LoopsBackToItself", "unlink /held\nsif <12> links_count 0\nsif <12> dtime 12\nssv last_orphan 12\n",
                   true, false},
        OrphanCase{"LinksPastTheLastInode",
                   "unlink /held\nsif <12> links_count 0\nsif <12> dtime 999999\nssv last_orphan 12\n", true, false}),
    [](const auto& i) { return std::string(i.param.name); });

// A journal that does not keep the superblock's free counts exact (Linux's does not):
// after the replay they are those of the group descriptors.
TEST(JournalReplay, FreeCountsAfterAReplayAreTheGroupsSums)
{
    TempDir t;
    std::string img = t.file("f.img");
    make_fs(img, 32);
    debugfs_script(img, "ssv free_blocks_count 10\nssv free_inodes_count 10\nfeature needs_recovery\n");
    std::string report;
    ASSERT_FALSE(fsck_clean(img, &report));
    EXPECT_EQ(EOK, kit_recover(img));
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
}

// A card that Linux left while files were open and deleted: the kit's replay and
// release give what e2fsck -fn calls clean. Needs root for the loop mount.
TEST(JournalReplay, CardLinuxLeftWithOpenDeletedFiles)
{
    if (geteuid() != 0) GTEST_SKIP() << "a loop mount needs root";
    TempDir t;
    std::string img = t.file("l.img"), crashed = t.file("crashed.img"), mnt = t.file("mnt");
    make_fs(img, 64);
    // The copy taken after sync while the files are held open is what a power cut
    // would leave: committed transactions in the log, the orphan list in them.
    const std::string script =
        "set -e; mkdir -p " + shell_quote(mnt) + "; mount -o loop " + shell_quote(img) + " " + shell_quote(mnt) +
        "; cd " + shell_quote(mnt) +
        "; head -c 3000000 /dev/urandom > held; head -c 300000 /dev/urandom > kept; mkdir d"
        "; head -c 50000 /dev/urandom > d/held2; sync"
        "; sleep 60 < held & a=$!; sleep 60 < d/held2 & b=$!"
        "; rm held d/held2; echo more > d/new; sync; cp --sparse=always " +
        shell_quote(img) + " " + shell_quote(crashed) + "; kill $a $b; wait; cd /; umount " + shell_quote(mnt);
    int st = -1;
    std::string out = run("bash -c " + shell_quote(script), &st);
    if (st != 0) {
        run("umount " + shell_quote(mnt));
        GTEST_SKIP() << "no loop mount here: " << out;
    }
    ASSERT_NE(std::string::npos, run("dumpe2fs -h " + shell_quote(crashed)).find("needs_recovery"));
    std::string report;
    ASSERT_FALSE(fsck_clean(crashed, &report)) << "the copy holds no orphans";
    EXPECT_EQ(EOK, kit_recover(crashed));
    EXPECT_TRUE(fsck_clean(crashed, &report)) << report;
    EXPECT_EQ("more\n", debugfs_cat(crashed, "/d/new"));
}

TEST(JournalReplay, NothingPendingLeavesJournalAlone)
{
    TempDir t;
    std::string img = t.file("c.img");
    make_fs(img, 16);
    JsbView before = read_jsb(img);
    EXPECT_EQ(EOK, kit_recover(img));
    JsbView after = read_jsb(img);
    EXPECT_EQ(before.sequence, after.sequence);
    EXPECT_EQ(0u, after.start);
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
}

} // namespace
