// Journalling while mounted: what reaches the log and the device, what a crash at any
// write leaves behind, and the empty journal after a clean stop.
#include "journal_test_util.h"

#include "journal.h"
#include "journal_format.h"

#include <gtest/gtest.h>

#include <map>

using namespace kittest;

namespace {

TEST(JournalWrite, CleanStopLeavesEmptyJournalAndCleanFileSystem)
{
    TempDir t;
    std::string img = t.file("w.img");
    make_fs(img, 64);
    const JsbView before = read_jsb(img);
    std::map<std::string, std::string> files = {
        {"/a/one", pattern(100, 1)}, {"/a/b/two", pattern(70000, 2)}, {"/big", pattern(5 << 20, 3)}};
    {
        Session s(img);
        ASSERT_EQ(EOK, s.rc);
        ASSERT_EQ(EOK, ext4_dir_mk("/a/b"));
        for (auto& [p, d] : files) ASSERT_EQ(EOK, kit_write(p, d)) << p;
        ASSERT_EQ(EOK, ext4_fremove("/a/one"));
        files.erase("/a/one");
        ASSERT_EQ(EOK, s.close());
    }
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
    for (auto& [p, d] : files) EXPECT_TRUE(debugfs_cat(img, p) == d) << p;
    EXPECT_EQ(0u, fs_incompat(img) & 0x4);
    const JsbView after = read_jsb(img);
    EXPECT_EQ(0u, after.start);
    EXPECT_TRUE(ext4kit::jbd2::tid_after(after.sequence, before.sequence)) << "no transaction was committed";
    // The log holds what was committed: a descriptor at the first log block.
    std::string first = read_block(img, journal_blocks(img).at(1));
    EXPECT_EQ(0xC03B3998u, be32_at(first, 0));
    EXPECT_EQ(before.sequence, be32_at(first, 8));
}

// The unmount reports success only once the device has made everything durable: a
// flush that fails there (or at a commit) is the caller's error, not a silent loss.
TEST(JournalWrite, FailedFlushIsAnErrorOfTheCloseThatNeededIt)
{
    TempDir t;
    std::string img = t.file("f.img");
    make_fs(img, 16);
    long flushes = 0;
    {
        Session s(img);
        ASSERT_EQ(EOK, s.rc);
        const long at_start = s.dev.flushes;
        ASSERT_EQ(EOK, kit_write("/x", pattern(9000, 7)));
        ASSERT_EQ(EOK, s.close());
        flushes = s.dev.flushes - at_start;
    }
    // After the start: the commit's two, the checkpoint's, the emptied log's and the unmount's.
    ASSERT_GE(flushes, 5);
    for (long failing : {flushes - 1, 0L}) {
        SCOPED_TRACE("flush " + std::to_string(failing) + " fails");
        make_fs(img, 16);
        Session s(img);
        ASSERT_EQ(EOK, s.rc);
        s.dev.flushes_left = failing;
        ASSERT_EQ(EOK, kit_write("/x", pattern(9000, 7)));
        EXPECT_EQ(EXT4_ERR_IO, s.close());
    }
}

// Nothing changed, nothing journalled: a listing does not touch the log.
TEST(JournalWrite, ReadOnlyWorkWritesNoTransaction)
{
    TempDir t;
    std::string img = t.file("r.img");
    make_fs(img, 16);
    const JsbView before = read_jsb(img);
    {
        Session s(img);
        ASSERT_EQ(EOK, s.rc);
        EXPECT_FALSE(kit_list("/").empty());
        ASSERT_EQ(EOK, s.close());
    }
    EXPECT_EQ(before.sequence, read_jsb(img).sequence);
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
}

// While mounted, committed work is in the log and needs_recovery is set: a copy of the
// device taken at that moment replays to a file system that holds that work, whether
// e2fsck or the kit replays it.
TEST(JournalWrite, SnapshotWhileMountedReplaysToCommittedState)
{
    TuningScope tune(1);
    TempDir t;
    std::string img = t.file("s.img"), snap = t.file("snap.img"), snap2 = t.file("snap2.img");
    make_fs(img, 64);
    std::string data = pattern(300000, 7);
    {
        Session s(img);
        ASSERT_EQ(EOK, s.rc);
        ASSERT_EQ(EOK, ext4_dir_mk("/d"));
        ASSERT_EQ(EOK, kit_write("/d/f", data));
        ASSERT_EQ(EOK, ext4kit::jbd2::commit(&s.dev.bdev));
        // Work after the last commit is not promised.
        ASSERT_EQ(EOK, kit_write("/d/later", "x"));
        copy_image(img, snap);
        copy_image(img, snap2);
        ASSERT_EQ(EOK, s.close());
    }
    EXPECT_NE(0u, fs_incompat(snap) & 0x4);
    EXPECT_NE(0u, read_jsb(snap).start);
    int st = -1;
    run("e2fsck -fy " + shell_quote(snap), &st);
    EXPECT_LE(st, 1);
    std::string report;
    EXPECT_TRUE(fsck_clean(snap, &report)) << report;
    EXPECT_TRUE(debugfs_cat(snap, "/d/f") == data);

    EXPECT_EQ(EOK, kit_recover(snap2));
    EXPECT_TRUE(fsck_clean(snap2, &report)) << report;
    FileDev dev;
    ASSERT_TRUE(dev.open(snap2));
    Mount m(dev);
    ASSERT_EQ(EOK, m.rc);
    std::string back;
    EXPECT_EQ(EOK, kit_read("/d/f", &back));
    EXPECT_TRUE(back == data);
}

// A metadata block that is freed while its copy is still in the log and then reused for
// file data is revoked: replay must not overwrite the data.
TEST(JournalWrite, FreedMetadataReusedAsDataIsRevoked)
{
    TuningScope tune(1);
    TempDir t;
    std::string img = t.file("v.img"), snap = t.file("snap.img");
    make_fs(img, 64);
    // Past the area ahead of the data where map blocks go (16 MiB).
    std::string second = pattern(20 << 20, 9);
    {
        Session s(img);
        ASSERT_EQ(EOK, s.rc);
        // A file of 13 blocks: 12 direct and one more through its indirect block,
        // which lies ahead of the data and is logged.
        ASSERT_EQ(EOK, kit_write("/f", pattern(13 * kBs, 8)));
        ASSERT_EQ(EOK, ext4kit::jbd2::commit(&s.dev.bdev));
        // Removing it frees the indirect block; a file long enough to reach it
        // takes the old indirect block as file data.
        ASSERT_EQ(EOK, ext4_fremove("/f"));
        ASSERT_EQ(EOK, kit_write("/pad", "p"));
        ASSERT_EQ(EOK, kit_write("/g", second));
        ASSERT_EQ(EOK, ext4kit::jbd2::commit(&s.dev.bdev));
        copy_image(img, snap);
        ASSERT_EQ(EOK, s.close());
    }
    EXPECT_NE(std::string::npos, debugfs(snap, "logdump").find("revoke"));
    ASSERT_EQ(EOK, kit_recover(snap));
    std::string report;
    EXPECT_TRUE(fsck_clean(snap, &report)) << report;
    EXPECT_TRUE(debugfs_cat(snap, "/g") == second);
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
    EXPECT_TRUE(debugfs_cat(img, "/g") == second);
}

// A file open for writing, in any mode but "r", is one unit for the journal: the
// commits that every operation boundary would make here wait for its close, or for
// the last close when another file is open for writing too. Each commit flushes the
// device, so the flushes tell when one came.
TEST(JournalWrite, FileOpenForWritingHoldsCommitsBackUntilItsClose)
{
    TuningScope tune(1); // otherwise every operation boundary commits
    TempDir t;
    std::string img = t.file("u.img");
    make_fs(img, 16);
    Session s(img);
    ASSERT_EQ(EOK, s.rc);
    ASSERT_EQ(EOK, kit_write("/old", pattern(50000, 1)));
    const std::string chunk = pattern(40000, 2);
    struct Case {
        const char* mode;
        const char* path;
        bool holds;
    };
    int n = 0;
    for (const Case& c : {Case{"wb", "/old", true}, Case{"w+b", "/new", true}, Case{"ab", "/old", true},
                          Case{"a+b", "/old", true}, Case{"r+b", "/old", true}, Case{"rb", "/old", false}}) {
        SCOPED_TRACE(c.mode);
        const std::string other = "/other" + std::to_string(n), dir = "/dir" + std::to_string(n++);
        ext4_file f{}, g{};
        ASSERT_EQ(EOK, ext4_fopen(&f, c.path, c.mode));
        const long at_open = s.dev.flushes;
        size_t w = 0;
        if (c.holds) {
            for (int i = 0; i < 3; ++i) ASSERT_EQ(EOK, ext4_fwrite(&f, chunk.data(), chunk.size(), &w));
        }
        ASSERT_EQ(EOK, ext4_dir_mk(dir.c_str()));
        ASSERT_EQ(EOK, ext4_fopen(&g, other.c_str(), "wb"));
        ASSERT_EQ(EOK, ext4_fwrite(&g, chunk.data(), chunk.size(), &w));
        if (!c.holds) {
            EXPECT_LT(at_open, s.dev.flushes) << "a file open for reading held a commit back";
            ASSERT_EQ(EOK, ext4_fclose(&g));
            ASSERT_EQ(EOK, ext4_fclose(&f));
            continue;
        }
        ASSERT_EQ(EOK, ext4_fclose(&f));
        ASSERT_EQ(EOK, ext4_fwrite(&g, chunk.data(), chunk.size(), &w));
        EXPECT_EQ(at_open, s.dev.flushes) << "a commit came while a file was open for writing";
        ASSERT_EQ(EOK, ext4_fclose(&g));
        EXPECT_LT(at_open, s.dev.flushes) << "the last close did not commit";
    }
    ASSERT_EQ(EOK, s.close());
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
}

// More work than the log holds: checkpoints free the log on the way.
TEST(JournalWrite, LogFillsAndIsCheckpointed)
{
    TuningScope tune(1);
    TempDir t;
    std::string img = t.file("c.img");
    make_fs(img, 64);
    std::map<std::string, std::string> files;
    {
        Session s(img);
        ASSERT_EQ(EOK, s.rc);
        for (int i = 0; i < 250; ++i) {
            std::string p = "/d" + std::to_string(i % 7) + "/file" + std::to_string(i);
            files[p] = pattern(100 + 37 * i, i);
            ASSERT_EQ(EOK, kit_write(p, files[p])) << p;
        }
        ASSERT_EQ(EOK, s.close());
    }
    // 250 commits of a few blocks each are more than a 1024-block log: after a
    // checkpoint the log starts over at its first block with a later transaction.
    EXPECT_GT(be32_at(read_block(img, journal_blocks(img).at(1)), 8), 1u);
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
    for (auto& [p, d] : files) {
        if (p.back() % 5 == 0) {
            EXPECT_TRUE(debugfs_cat(img, p) == d) << p;
        }
    }
}

// A journal stop that fails leaves the device at its last committed state; the
// unmount then writes nothing more, and the next mount replays.
TEST(JournalWrite, FailedStopKeepsCommittedState)
{
    TuningScope tune(1);
    TempDir t;
    std::string img = t.file("f.img");
    make_fs(img, 64);
    std::string data = pattern(50000, 4);
    {
        Session s(img);
        ASSERT_EQ(EOK, s.rc);
        ASSERT_EQ(EOK, kit_write("/kept", data));
        ASSERT_EQ(EOK, ext4kit::jbd2::commit(&s.dev.bdev));
        ASSERT_EQ(EOK, kit_write("/lost", "y"));
        s.dev.writes_left = 0;
        (void)ext4_cache_write_back("/", false);
        EXPECT_EQ(EXT4_ERR_IO, ext4_journal_stop("/"));
        s.dev.writes_left = -1;
        std::string before = read_host(img);
        // The changes after the last commit are lost: the unmount says so.
        EXPECT_EQ(EXT4_ERR_IO, s.m->umount());
        EXPECT_TRUE(before == read_host(img)) << "unmount wrote after a failed journal";
    }
    EXPECT_NE(0u, fs_incompat(img) & 0x4);
    EXPECT_EQ(EOK, kit_recover(img));
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
    EXPECT_TRUE(debugfs_cat(img, "/kept") == data);
}

uint32_t inode_of(const char* path)
{
    ext4_stat st{};
    return ext4_stat_path(path, &st) == EOK ? st.inode : 0;
}

// An inode freed by uncommitted work keeps its number until the commit; only when no
// other inode is free is it taken again (its record is journalled like all metadata).
TEST(JournalWrite, InodesFreedBeforeTheCommitAreTakenLast)
{
    TuningScope tune(1u << 30, 3600000); // commits only when asked
    TempDir t;
    std::string img = t.file("i.img");
    // Inodes 12 to 16 are free.
    make_fs(img, 16, kBs, "-t ext3 -O ^resize_inode,^ext_attr -b 4096 -I 256 -N 16 -m 0");
    {
        Session s(img);
        ASSERT_EQ(EOK, s.rc);
        ASSERT_EQ(EOK, kit_write("/a", "a"));
        ASSERT_EQ(EOK, kit_write("/b", "b"));
        ASSERT_EQ(EOK, ext4kit::jbd2::commit(&s.dev.bdev));
        const uint32_t a = inode_of("/a");
        ASSERT_EQ(12u, a);
        ASSERT_EQ(EOK, ext4_fremove("/a"));
        ASSERT_EQ(EOK, kit_write("/c", "c"));
        EXPECT_EQ(14u, inode_of("/c")) << "took the inode of /a before its removal was committed";
        ASSERT_EQ(EOK, ext4kit::jbd2::commit(&s.dev.bdev));
        ASSERT_EQ(EOK, kit_write("/d", "d"));
        EXPECT_EQ(a, inode_of("/d"));
        // Every inode in use; one freed: the next file takes it at once.
        ASSERT_EQ(EOK, kit_write("/e", "e"));
        ASSERT_EQ(EOK, kit_write("/f", "f"));
        ASSERT_EQ(EXT4_ERR_NOSPC, kit_write("/g", "g"));
        ASSERT_EQ(EOK, ext4kit::jbd2::commit(&s.dev.bdev));
        const uint32_t e = inode_of("/e");
        ASSERT_EQ(EOK, ext4_fremove("/e"));
        ASSERT_EQ(EOK, kit_write("/g", "g"));
        EXPECT_EQ(e, inode_of("/g"));
        ASSERT_EQ(EOK, s.close());
    }
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
    EXPECT_EQ("g", debugfs_cat(img, "/g"));
}

// Writes files of one-block writes until no block is left.
void fill_card(const std::string& prefix)
{
    const std::string block = pattern(kBs, 77);
    for (int n = 0; n < 64; ++n) {
        ext4_mount_stats st{};
        if (ext4_mount_point_stats("/", &st) != EOK || st.free_blocks_count == 0) return;
        ext4_file f;
        if (ext4_fopen(&f, (prefix + std::to_string(n)).c_str(), "wb") != EOK) return;
        size_t w = kBs;
        while (w == kBs) (void)ext4_fwrite(&f, block.data(), kBs, &w);
        ext4_fclose(&f);
    }
}

// A full card whose only free block was freed before the last commit: a write that
// needs an indirect block and a data block has no room, and says so (the block that
// the wait for freed space gives back is no reason to wait again).
TEST(JournalWrite, FullCardWriteThatCannotFitEndsInNoSpace)
{
    TuningScope tune(1u << 30, 3600000); // commits only when asked
    TempDir t;
    std::string img = t.file("n.img");
    make_fs(img, 16);
    const std::string twelve = pattern(12 * kBs, 1);
    {
        Session s(img);
        ASSERT_EQ(EOK, s.rc);
        ASSERT_EQ(EOK, kit_write("/twelve", twelve));
        ASSERT_EQ(EOK, kit_write("/one", "1"));
        fill_card("/fill");
        ext4_mount_stats st{};
        ASSERT_EQ(EOK, ext4_mount_point_stats("/", &st));
        ASSERT_EQ(0u, st.free_blocks_count);
        ASSERT_EQ(EOK, ext4kit::jbd2::commit(&s.dev.bdev));
        ASSERT_EQ(EOK, ext4_fremove("/one"));
        ext4_file f;
        ASSERT_EQ(EOK, ext4_fopen(&f, "/twelve", "ab"));
        size_t w = 1;
        EXPECT_EQ(EXT4_ERR_NOSPC, ext4_fwrite(&f, twelve.data(), kBs, &w));
        EXPECT_EQ(0u, w);
        ext4_fclose(&f);
        // The freed block is free for good now.
        EXPECT_EQ(EOK, kit_write("/small", "s"));
        ASSERT_EQ(EOK, s.close());
    }
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
    EXPECT_TRUE(twelve == debugfs_cat(img, "/twelve"));
    EXPECT_EQ("s", debugfs_cat(img, "/small"));
}

// What a session leaves in the superblock's state when the service is killed in its
// middle, and after a clean unmount: never an error that did not happen, while an
// error that did stays recorded. With the journal running the state stays as found
// (needs_recovery marks the session, as with Linux): the boot-time check of the
// controller has nothing to force. Without a journal the card is not clean until it
// is unmounted.
struct StateCase {
    const char* name;
    bool journal;
    bool errors_before;
    bool commit_before_kill;
    const char* killed; // dumpe2fs's "Filesystem state"
    bool check_forced;  // e2fsck -p of the killed card checks it in full
    const char* after;  // after a clean session
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class SessionState : public ::testing::TestWithParam<StateCase> {};

std::string fs_state(const std::string& img)
{
    std::string out = run("dumpe2fs -h " + shell_quote(img));
    size_t at = out.find("Filesystem state:");
    if (at == std::string::npos) return "?";
    size_t from = out.find_first_not_of(' ', at + 17), end = out.find('\n', at);
    return out.substr(from, end - from);
}

TEST_P(SessionState, KilledAndClean)
{
    const StateCase& c = GetParam();
    TuningScope tune(1u << 30, 3600000); // commits only when asked
    TempDir t;
    std::string img = t.file("s.img"), killed = t.file("killed.img");
    make_fs(img, 16, kBs,
            std::string("-t ") + (c.journal ? "ext3" : "ext2") + " -O ^resize_inode,^ext_attr -b 4096 -I 256 -m 0");
    if (c.errors_before) debugfs_script(img, "ssv state 3\nssv error_count 1\n");
    {
        Session s(img);
        ASSERT_EQ(EOK, s.rc);
        ASSERT_EQ(EOK, kit_write("/a", pattern(20000, 1)));
        if (c.commit_before_kill) {
            ASSERT_EQ(EOK, ext4kit::jbd2::commit(&s.dev.bdev));
            ASSERT_EQ(EOK, kit_write("/b", pattern(20000, 2)));
        }
        // What a kill leaves: every write so far, nothing more.
        copy_image(img, killed);
        ASSERT_EQ(EOK, s.close());
    }
    EXPECT_EQ(c.killed, fs_state(killed));
    int st = -1;
    std::string out = run("e2fsck -p " + shell_quote(killed), &st);
    EXPECT_LE(st, 1) << out;
    EXPECT_EQ(c.check_forced, out.find("forced") != std::string::npos) << out;
    EXPECT_EQ(c.after, fs_state(img));
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionState,
    ::testing::Values(StateCase{"JournalKilledBeforeACommit", true, false, false, "clean", false, "clean"},
                      StateCase{"JournalKilledAfterACommit", true, false, true, "clean", false, "clean"},
                      StateCase{"JournalWithErrors", true, true, true, "clean with errors", true, "clean with errors"},
                      StateCase{"NoJournal", false, false, false, "not clean", true, "clean"},
                      StateCase{"NoJournalWithErrors", false, true, false, "not clean with errors", true,
                                "clean with errors"}),
    [](const auto& i) { return std::string(i.param.name); });

} // namespace

// The writer uses the journal's own format: 64-bit tags, checksums v2 or v3. A copy
// taken while mounted must be replayed by e2fsck (which checks every checksum) to the
// committed state.
struct WriteFormat {
    const char* name;
    const char* fs_features;
    const char* jo_options;
};

class JournalWriteFormats : public ::testing::TestWithParam<WriteFormat> {};

TEST_P(JournalWriteFormats, E2fsckReplaysWhatTheKitLogged)
{
    const WriteFormat& f = GetParam();
    TuningScope tune(1);
    TempDir t;
    std::string src = t.file("src.img"), img = t.file("w.img"), snap = t.file("snap.img");
    // An empty journal of that format: made by debugfs, replayed by e2fsck.
    make_fs_with(src, 64, f.fs_features);
    write_host(t.file("a"), pattern(kBs, 1));
    debugfs_script(src, std::string("jo ") + f.jo_options + "\njw -b 10000 " + t.file("a") + "\njc\n");
    run("e2fsck -fy " + shell_quote(src));
    const uint32_t features = read_jsb(src).incompat;
    make_fs(img, 64);
    write_block(img, journal_blocks(img).at(0), read_block(src, journal_blocks(src).at(0)));
    ASSERT_EQ(0u, read_jsb(img).start);

    std::map<std::string, std::string> files = {{"/x/a", pattern(5000, 2)}, {"/x/b", pattern(200000, 3)}};
    {
        Session s(img);
        ASSERT_EQ(EOK, s.rc);
        for (auto& [p, d] : files) ASSERT_EQ(EOK, kit_write(p, d)) << p;
        // Freed metadata reused as data: a revoke record in this format too.
        ASSERT_EQ(EOK, kit_write("/f", pattern(13 * kBs, 8)));
        ASSERT_EQ(EOK, ext4kit::jbd2::commit(&s.dev.bdev));
        ASSERT_EQ(EOK, ext4_fremove("/f"));
        ASSERT_EQ(EOK, kit_write("/pad", "p"));
        // Long enough to reach the old indirect block ahead of the data.
        files["/g"] = pattern(4200 * kBs, 9);
        ASSERT_EQ(EOK, kit_write("/g", files["/g"]));
        ASSERT_EQ(EOK, ext4kit::jbd2::commit(&s.dev.bdev));
        copy_image(img, snap);
        ASSERT_EQ(EOK, s.close());
    }
    EXPECT_EQ(features | 0x1, read_jsb(snap).incompat) << "journal format changed";
    std::string dump = debugfs(snap, "logdump");
    EXPECT_EQ(std::string::npos, dump.find("checksum")) << dump.substr(0, 2000); // no checksum complaint
    EXPECT_NE(std::string::npos, dump.find("revoke"));
    int st = -1;
    std::string out = run("e2fsck -fy " + shell_quote(snap), &st);
    EXPECT_LE(st, 1) << out;
    std::string report;
    EXPECT_TRUE(fsck_clean(snap, &report)) << report;
    for (auto& [p, d] : files) EXPECT_TRUE(debugfs_cat(snap, p) == d) << p;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
}

INSTANTIATE_TEST_SUITE_P(Features, JournalWriteFormats,
                         ::testing::Values(WriteFormat{"plain", "^64bit", ""}, WriteFormat{"bit64", "64bit", ""},
                                           WriteFormat{"csum2", "^64bit,metadata_csum", "-c -v 2"},
                                           WriteFormat{"csum3", "^64bit,metadata_csum", "-c"},
                                           WriteFormat{"bit64csum3", "64bit,metadata_csum", "-c"}),
                         [](const auto& i) { return std::string(i.param.name); });

// With 1 KiB blocks the superblock is a block of its own (block 1), not part of block 0.
TEST(JournalWrite, OneKibBlocks)
{
    TuningScope tune(1);
    TempDir t;
    std::string img = t.file("k.img"), snap = t.file("snap.img");
    make_fs(img, 16, 1024);
    std::string data = pattern(300000, 11);
    {
        Session s(img);
        ASSERT_EQ(EOK, s.rc);
        ASSERT_EQ(EOK, ext4_dir_mk("/one/two"));
        ASSERT_EQ(EOK, kit_write("/one/two/f", data));
        ASSERT_EQ(EOK, ext4kit::jbd2::commit(&s.dev.bdev));
        copy_image(img, snap);
        ASSERT_EQ(EOK, s.close());
    }
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
    EXPECT_TRUE(debugfs_cat(img, "/one/two/f") == data);
    EXPECT_NE(0u, fs_incompat(snap) & 0x4);
    EXPECT_EQ(EOK, kit_recover(snap));
    EXPECT_TRUE(fsck_clean(snap, &report)) << report;
    EXPECT_TRUE(debugfs_cat(snap, "/one/two/f") == data);
}
