// Crash consistency: a copy-in scenario run over a device that fails every write after
// the k-th, for k over the whole range of the scenario's writes. After each crash the
// journal is replayed (by e2fsck and by the kit) and the file system must be clean,
// with every file whose copy was committed intact and no file holding foreign data.
#include "journal_test_util.h"

#include "journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <set>

using namespace kittest;

namespace {

struct Source {
    std::string path;
    std::string data;
};

const std::vector<Source>& sources()
{
    static const std::vector<Source> s = {
        {"/etc/a.conf", pattern(300, 1)},
        {"/etc/net/b.conf", pattern(9000, 2)},
        {"/var/lib/blob", pattern(3 << 20, 3)}, // many transactions and a checkpoint
        {"/var/c", pattern(50000, 4)},
        {"/d", pattern(4096, 5)},
    };
    return s;
}

constexpr size_t kChunk = 16384;

// Where the device dies: after `writes_left` writes, or at flush number
// `flushes_left` of a device that holds writes back until a flush (and then keeps
// `kept` of the writes it held).
struct Crash {
    uint32_t combine_bytes = 0; // see FileDev
    long writes_left = -1;
    long flushes_left = -1;
    bool hold_writes = false;
    FileDev::Kept kept = FileDev::Kept::None;
};

struct Counts {
    long writes = -1;
    long flushes = -1;
};

// Copies the sources in 16 KiB writes, each file followed by a commit; `durable`
// collects the files whose commit went through. Every write opens the file anew (to
// append after the first): a file open for writing is one unit for the journal, and
// the many units make the many transactions that fill the log. Failures end nothing: the scenario goes
// on as a copy command would, and always unmounts. Returns the writes that reached
// the device and the flushes asked of it.
Counts run_scenario(const std::string& img, const Crash& crash, std::set<std::string>* durable)
{
    FileDev dev;
    dev.combine_bytes = crash.combine_bytes;
    if (!dev.open(img)) return {};
    dev.log_io = true;
    dev.writes_left = crash.writes_left;
    dev.flushes_left = crash.flushes_left;
    dev.hold_writes = crash.hold_writes;
    {
        Mount m(dev);
        if (m.rc == EOK) {
            int r = ext4_recover("/");
            if ((r == EOK || r == EXT4_ERR_NOTSUP) && ext4_journal_start("/") == EOK) {
                (void)ext4_cache_write_back("/", true);
                (void)ext4_dir_mk("/etc/net");
                (void)ext4_dir_mk("/var/lib");
                for (const Source& s : sources()) {
                    bool ok = true;
                    for (size_t off = 0; off < s.data.size() && ok; off += kChunk) {
                        ext4_file f;
                        ok = ext4_fopen(&f, s.path.c_str(), off == 0 ? "wb" : "ab") == EOK;
                        if (!ok) break;
                        size_t n = std::min<size_t>(kChunk, s.data.size() - off), w = 0;
                        ok = ext4_fwrite(&f, s.data.data() + off, n, &w) == EOK && w == n;
                        ok = ext4_fclose(&f) == EOK && ok;
                    }
                    if (ok && ext4kit::jbd2::commit(&dev.bdev) == EOK) durable->insert(s.path);
                }
                (void)ext4_cache_write_back("/", false);
                (void)ext4_journal_stop("/");
            }
        }
        m.umount();
    }
    if (crash.hold_writes) dev.forget_unflushed(crash.kept);
    return {static_cast<long>(dev.write_log.size()), dev.flushes};
}

// Every file present holds a prefix of its source (data goes before the metadata that
// points at it); durable ones hold all of it. `read` gives a file's content ("" when
// it does not exist).
template <class Reader>
void check_files(const std::set<std::string>& durable, const std::string& what, Reader read)
{
    for (const Source& s : sources()) {
        std::string got = read(s.path);
        if (durable.count(s.path)) {
            EXPECT_TRUE(got == s.data) << what << ": " << s.path << " not whole (" << got.size() << " bytes)";
        } else {
            EXPECT_TRUE(got.size() <= s.data.size() && s.data.compare(0, got.size(), got) == 0)
                << what << ": " << s.path << " holds data that was never written there";
        }
    }
}

// All sources as debugfs reads them, in one debugfs run.
void check_with_debugfs(const TempDir& t, const std::string& img, const std::set<std::string>& durable)
{
    std::string script;
    for (size_t i = 0; i < sources().size(); ++i) {
        std::string out = t.file("out" + std::to_string(i));
        std::remove(out.c_str());
        script += "dump " + sources()[i].path + " " + out + "\n";
    }
    debugfs_script(img, script, false);
    size_t i = 0;
    check_files(durable, "e2fsck", [&](const std::string&) { return read_host(t.file("out" + std::to_string(i++))); });
}

void check_with_kit(const std::string& img, const std::set<std::string>& durable)
{
    FileDev dev;
    ASSERT_TRUE(dev.open(img));
    Mount m(dev, true);
    ASSERT_EQ(EOK, m.rc);
    check_files(durable, "kit", [](const std::string& p) {
        std::string d;
        return kit_read(p, &d) == EOK ? d : std::string();
    });
}

// Both replays (e2fsck's and the kit's) reach a clean file system that holds what
// was committed.
void check_after_crash(const TempDir& t, const std::string& img, const std::string& kit,
                       const std::set<std::string>& durable)
{
    std::string report;
    copy_image(img, kit);

    int st = -1;
    run("e2fsck -fy " + shell_quote(img), &st);
    EXPECT_LE(st, 1) << "e2fsck -fy";
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
    check_with_debugfs(t, img, durable);

    // The kit's own replay gets to the same committed state without any repair;
    // a session that crashed with transactions in its journal is no error of the
    // file system once they are replayed.
    const bool logged = (fs_incompat(kit) & 0x4) != 0;
    int rc = kit_recover(kit);
    EXPECT_TRUE(rc == EOK || rc == EXT4_ERR_NOTSUP) << rc;
    EXPECT_TRUE(fsck_clean(kit, &report)) << report;
    if (logged) {
        std::string stats = debugfs(kit, "stats");
        EXPECT_NE(std::string::npos, stats.find("Filesystem state:         clean")) << stats.substr(0, 1500);
        EXPECT_EQ(std::string::npos, stats.find("with errors"));
    }
    check_with_kit(kit, durable);
}

std::vector<long> crash_points(long total, long ends = 20)
{
    // Every early and late point (mount, first commits; last checkpoint, unmount), and
    // a stride through the middle that still lands in every phase.
    std::set<long> ks;
    for (long k = 0; k < std::min(total, ends); ++k) ks.insert(k);
    for (long k = std::max(0L, total - ends); k < total; ++k) ks.insert(k);
    long stride = std::max(1L, total / (2 * ends));
    for (long k = ends; k < total; k += stride) ks.insert(k);
    return {ks.begin(), ks.end()};
}

// The system's own file system, and today's default ext4 (extents, flex_bg, 64bit,
// metadata_csum: checksums in every logged block, a log with checksums v3); and the
// system's file system written as the service writes cards, file data combined into
// larger writes.
struct FsKind {
    const char* name;
    bool ext4;
    uint32_t combine_bytes = 0;
};

void PrintTo(const FsKind& k, std::ostream* os) { *os << k.name; }

void make_kind(const FsKind& k, const std::string& img)
{
    if (k.ext4) make_ext4(img, 32, "-b 4096");
    else make_fs(img, 32);
}

class JournalCrash : public ::testing::TestWithParam<FsKind> {};

TEST_P(JournalCrash, EveryPhaseOfACopyIn)
{
    TuningScope tune(1); // commit at every operation boundary

    TempDir t;
    std::string pristine = t.file("pristine.img"), img = t.file("c.img"), kit = t.file("k.img");
    make_kind(GetParam(), pristine);
    copy_image(pristine, img);
    std::set<std::string> all;
    Crash whole;
    whole.combine_bytes = GetParam().combine_bytes;
    const long total = run_scenario(img, whole, &all).writes;
    ASSERT_EQ(sources().size(), all.size());
    std::string report;
    ASSERT_TRUE(fsck_clean(img, &report)) << report;
    check_with_kit(img, all);
    // The scenario must have filled the log at least once: after a checkpoint the log
    // starts over at its first block with a later transaction.
    ASSERT_GT(be32_at(read_block(img, journal_blocks(img).at(1)), 8), 1u) << "no checkpoint on the way";

    for (long k : crash_points(total)) {
        SCOPED_TRACE("crash after write " + std::to_string(k) + " of " + std::to_string(total));
        copy_image(pristine, img);
        std::set<std::string> durable;
        Crash crash;
        crash.combine_bytes = GetParam().combine_bytes;
        crash.writes_left = k;
        run_scenario(img, crash, &durable);
        check_after_crash(t, img, kit, durable);
        if (HasFailure()) break;
    }
}

// A device that holds writes back (an image file in the page cache, a card with a
// write cache) keeps, at a crash, what was flushed and any part of what was not.
// The journal's flushes must make every outcome a committed state.
TEST_P(JournalCrash, EveryFlushOfADeviceThatHoldsWritesBack)
{
    TuningScope tune(1);

    TempDir t;
    std::string pristine = t.file("pristine.img"), img = t.file("c.img"), kit = t.file("k.img");
    make_kind(GetParam(), pristine);
    copy_image(pristine, img);
    std::set<std::string> all;
    Crash whole;
    whole.combine_bytes = GetParam().combine_bytes;
    whole.hold_writes = true;
    const long flushes = run_scenario(img, whole, &all).flushes;
    ASSERT_EQ(sources().size(), all.size());
    // Two per commit at least, and the unmount's.
    ASSERT_GT(flushes, static_cast<long>(2 * sources().size()));
    std::string report;
    ASSERT_TRUE(fsck_clean(img, &report)) << report;
    check_with_kit(img, all);

    for (FileDev::Kept kept : {FileDev::Kept::None, FileDev::Kept::LastOnly, FileDev::Kept::AllButFirst}) {
        for (long k : crash_points(flushes, 8)) {
            SCOPED_TRACE("dies at flush " + std::to_string(k) + " of " + std::to_string(flushes) + ", keeping " +
                         (kept == FileDev::Kept::None ? "none" : kept == FileDev::Kept::LastOnly ? "the last" : "all but the first") +
                         " of the unflushed writes");
            copy_image(pristine, img);
            std::set<std::string> durable;
            Crash crash;
            crash.combine_bytes = GetParam().combine_bytes;
            crash.hold_writes = true;
            crash.flushes_left = k;
            crash.kept = kept;
            run_scenario(img, crash, &durable);
            check_after_crash(t, img, kit, durable);
            if (HasFailure()) break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, JournalCrash,
                         ::testing::Values(FsKind{"system", false}, FsKind{"ext4_metadata_csum", true},
                                           FsKind{"system_combined_writes", false, 1u << 20}),
                         [](const auto& i) { return std::string(i.param.name); });

} // namespace
