// The orphan file. A file system that Linux left with files open and deleted names
// them in its orphan file: the kit's mount releases them as e2fsck does, and refuses
// to write when the orphan file cannot be trusted. The kit's own nameless inodes go
// into the orphan file, and a crash leaves a file system that e2fsck and the kit's
// next mount agree on.
#include "journal_test_util.h"

#include "journal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

using namespace kittest;

namespace {

constexpr uint32_t kOrphanMagic = 0x0B10CA04;
const std::string kOrphanFs = "-b 4096 -O orphan_file";

std::string super_summary(const std::string& img) { return run("dumpe2fs -h " + shell_quote(img) + " 2>/dev/null"); }

bool has_feature(const std::string& img, const std::string& name)
{
    std::istringstream in(super_summary(img));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Filesystem features:", 0) != 0) continue;
        std::istringstream words(line.substr(20));
        for (std::string w; words >> w;)
            if (w == name) return true;
    }
    return false;
}

uint32_t le32_at(const std::string& s, size_t off)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[off + i]);
    return v;
}

void put_le32_at(std::string* s, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; ++i) (*s)[off + i] = static_cast<char>(v >> (8 * i));
}

// The blocks of the orphan file (inode 12, as mke2fs makes it), in order.
std::vector<uint64_t> orphan_blocks(const std::string& img)
{
    const std::string stat = debugfs(img, "stat <12>");
    const size_t at = stat.find("Size: ");
    const uint64_t size = at == std::string::npos ? 0 : std::stoull(stat.substr(at + 6));
    std::vector<uint64_t> out;
    for (uint64_t i = 0; i < size / kBs; ++i) out.push_back(std::stoull(debugfs(img, "bmap <12> " + std::to_string(i))));
    return out;
}

// The orphan file's non-zero entries, block by block.
std::vector<uint32_t> orphan_entries(const std::string& img)
{
    std::vector<uint32_t> out;
    for (uint64_t pb : orphan_blocks(img)) {
        const std::string b = read_block(img, pb);
        for (size_t off = 0; off + 8 < b.size(); off += 4)
            if (uint32_t ino = le32_at(b, off)) out.push_back(ino);
    }
    return out;
}

bool inode_in_use(const std::string& img, uint32_t ino)
{
    return debugfs(img, "testi <" + std::to_string(ino) + ">").find("marked in use") != std::string::npos;
}

// What the bitmaps say: the free counts and, group by group, the free ranges.
std::string bitmaps(const std::string& img)
{
    std::istringstream in(run("dumpe2fs " + shell_quote(img) + " 2>/dev/null"));
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.find("Free blocks: ") != std::string::npos || line.find("Free inodes: ") != std::string::npos)
            out += line + "\n";
    return out;
}

// A file system as Linux leaves it when it stops while /held is open and deleted:
// the copy is taken after a sync with the file still open (the orphan entry then
// waits in the log), or `frozen` (everything home, no log to replay). `held_ino` is
// the deleted file's inode.
bool kernel_crash_image(const TempDir& t, const std::string& crashed, const std::string& kept, bool frozen,
                        uint32_t* held_ino, std::string* why)
{
    const std::string img = t.file("live.img");
    make_ext4(img, 16, kOrphanFs);
    KernelMount km(img, false);
    if (!km.ok) {
        *why = km.why;
        return false;
    }
    write_host(km.path("/held"), pattern(300000, 7));
    write_host(km.path("/kept"), kept);
    run("sync");
    const int fd = ::open(km.path("/held").c_str(), O_RDONLY);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0 || ::unlink(km.path("/held").c_str()) != 0) {
        *why = "cannot hold /held open";
        if (fd >= 0) ::close(fd);
        return false;
    }
    *held_ino = static_cast<uint32_t>(st.st_ino);
    run("sync");
    if (frozen) run("fsfreeze -f " + shell_quote(km.dir));
    copy_image(img, crashed);
    if (frozen) run("fsfreeze -u " + shell_quote(km.dir));
    ::close(fd);
    return km.unmount();
}

// The kit's mount replays the log (when there is one to replay), releases the deleted
// file and empties the orphan file; the result is what e2fsck -fy makes of the same
// image, and clean.
class OrphanFileLeftByLinux : public ::testing::TestWithParam<bool> {};

TEST_P(OrphanFileLeftByLinux, MountReleasesWhatWasOpen)
{
    if (!kernel_mounts_available()) GTEST_SKIP() << "loop mounts need root";
    const bool frozen = GetParam();
    TempDir t;
    const std::string crashed = t.file("crashed.img"), fixed = t.file("fixed.img"), kept = pattern(50000, 8);
    uint32_t held = 0;
    std::string why;
    ASSERT_TRUE(kernel_crash_image(t, crashed, kept, frozen, &held, &why)) << why;
    ASSERT_TRUE(has_feature(crashed, "orphan_present"));
    ASSERT_EQ(!frozen, has_feature(crashed, "needs_recovery"));
    if (frozen) {
        ASSERT_EQ(std::vector<uint32_t>{held}, orphan_entries(crashed));
    }
    copy_image(crashed, fixed);
    int st = -1;
    run("e2fsck -fy " + shell_quote(fixed), &st);
    ASSERT_LE(st, 1);
    ASSERT_FALSE(inode_in_use(fixed, held));

    {
        Session s(crashed);
        ASSERT_EQ(EOK, s.rc) << ext4_last_refusal();
        std::string back;
        EXPECT_EQ(EOK, kit_read("/kept", &back));
        EXPECT_TRUE(back == kept);
        ASSERT_EQ(EOK, s.close());
    }
    std::string report;
    EXPECT_TRUE(fsck_clean(crashed, &report)) << report;
    EXPECT_FALSE(inode_in_use(crashed, held));
    EXPECT_FALSE(has_feature(crashed, "orphan_present"));
    EXPECT_TRUE(orphan_entries(crashed).empty());
    EXPECT_EQ(bitmaps(fixed), bitmaps(crashed));
    // And the kit writes it from then on.
    {
        Session s(crashed);
        ASSERT_EQ(EOK, s.rc) << ext4_last_refusal();
        EXPECT_EQ(EOK, kit_write("/new", "after the crash"));
        ASSERT_EQ(EOK, s.close());
    }
    EXPECT_TRUE(fsck_clean(crashed, &report)) << report;
    EXPECT_EQ("after the crash", debugfs_cat(crashed, "/new"));
}

INSTANTIATE_TEST_SUITE_P(Copies, OrphanFileLeftByLinux, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Frozen" : "AfterSync"); });

// An orphan file that fails its checks names nothing the kit would release: the mount
// refuses to write (naming the damage), frees no inode, and the file system still reads.
struct Damage {
    const char* name;
    size_t offset; // from the held file's entry, or from the end of its block
    bool from_end;
    uint32_t xor_with;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class OrphanFileDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(OrphanFileDamage, NothingIsReleasedAndNothingWritten)
{
    if (!kernel_mounts_available()) GTEST_SKIP() << "loop mounts need root";
    const Damage& d = GetParam();
    TempDir t;
    const std::string crashed = t.file("crashed.img"), kept = pattern(50000, 9);
    uint32_t held = 0;
    std::string why;
    // Frozen: no log whose replay would bring the block back.
    ASSERT_TRUE(kernel_crash_image(t, crashed, kept, true, &held, &why)) << why;
    ASSERT_FALSE(has_feature(crashed, "needs_recovery"));
    ASSERT_EQ(std::vector<uint32_t>{held}, orphan_entries(crashed));
    // The block that holds the entry (Linux spreads entries over the blocks).
    uint64_t pb = 0;
    std::string blk;
    size_t entry = 0;
    for (uint64_t b : orphan_blocks(crashed)) {
        blk = read_block(crashed, b);
        for (size_t off = 0; off + 8 < kBs && pb == 0; off += 4)
            if (le32_at(blk, off) == held) {
                pb = b;
                entry = off;
            }
        if (pb) break;
    }
    ASSERT_NE(0u, pb);
    ASSERT_EQ(kOrphanMagic, le32_at(blk, kBs - 8));
    const size_t at = d.from_end ? kBs - d.offset : entry + d.offset;
    put_le32_at(&blk, at, le32_at(blk, at) ^ d.xor_with);
    write_block(crashed, pb, blk);
    const std::string before = read_host(crashed);

    {
        Session s(crashed);
        EXPECT_EQ(EXT4_ERR_NOTSUP, s.rc);
        EXPECT_NE(std::string::npos, std::string(ext4_last_refusal()).find("orphan file")) << ext4_last_refusal();
    }
    EXPECT_EQ("", differs_beyond_bookkeeping(before, read_host(crashed)));
    EXPECT_TRUE(inode_in_use(crashed, held));
    FileDev dev;
    ASSERT_TRUE(dev.open(crashed));
    Mount m(dev, true);
    ASSERT_EQ(EOK, m.rc);
    std::string back;
    EXPECT_EQ(EOK, kit_read("/kept", &back));
    EXPECT_TRUE(back == kept);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, OrphanFileDamage,
    ::testing::Values(Damage{"WrongChecksum", 4, true, 0x1},
                      Damage{"WrongMagic", 8, true, 0x100},
                      // An entry changed without its checksum: it might name a live file.
                      Damage{"EntryChangedBehindTheChecksum", 0, false, 0x3}),
    [](const auto& info) { return std::string(info.param.name); });

// A file written in stages whose system stops before the close: its nameless inode
// waits in the orphan file (not on the classic list). The device dies at each of its
// flushes in turn; whatever it kept, e2fsck -fy and the kit's next mount agree on the
// bitmaps, both leave a clean file system, the nameless inode free and the old content.
struct Staged {
    long flushes = 0;
    uint32_t nameless = 0;
};

Staged stop_while_staged(const std::string& img, long flushes_left, const std::string& old, const std::string& fresh)
{
    Staged out;
    FileDev dev;
    dev.hold_writes = true;
    dev.flushes_left = flushes_left;
    if (!dev.open(img)) return out;
    {
        Mount m(dev);
        if (m.rc == EOK && ext4_recover("/") == EOK && ext4_journal_start("/") == EOK) {
            (void)ext4_cache_write_back("/", true);
            ext4_file f;
            if (kit_write("/old", old) == EOK && ext4kit::jbd2::commit(&dev.bdev) == EOK &&
                ext4_fopen_staged(&f, "/old") == EOK) {
                out.nameless = f.inode;
                (void)ext4_fwrite(&f, fresh.data(), fresh.size(), nullptr);
                (void)ext4kit::jbd2::commit(&dev.bdev);
                // Never closed: the system stops with the file open.
            }
            (void)ext4_cache_write_back("/", false);
            (void)ext4_journal_stop("/");
        }
        m.umount();
    }
    dev.forget_unflushed(FileDev::Kept::None);
    out.flushes = dev.flushes;
    return out;
}

void check_released(const TempDir& t, const std::string& img, uint32_t nameless, const std::string& old)
{
    const std::string fixed = t.file("fixed.img");
    copy_image(img, fixed);
    int st = -1;
    run("e2fsck -fy " + shell_quote(fixed), &st);
    EXPECT_LE(st, 1);
    std::string report;
    EXPECT_TRUE(fsck_clean(fixed, &report)) << report;
    EXPECT_EQ(EOK, kit_recover(img));
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
    EXPECT_FALSE(has_feature(img, "orphan_present"));
    EXPECT_TRUE(orphan_entries(img).empty());
    if (nameless) {
        EXPECT_FALSE(inode_in_use(img, nameless));
    }
    const std::string back = debugfs_cat(img, "/old");
    EXPECT_TRUE(back.empty() || back == old) << back.size() << " bytes";
    EXPECT_EQ(bitmaps(fixed), bitmaps(img));
}

TEST(OrphanFile, StagedFileCutByACrashIsReleasedByTheNextMount)
{
    TuningScope tune(1u << 30, 3600000); // commits only when asked
    TempDir t;
    const std::string pristine = t.file("pristine.img"), img = t.file("s.img");
    make_ext4(pristine, 16, kOrphanFs);
    const std::string old = pattern(120000, 10), fresh = pattern(200000, 11);

    copy_image(pristine, img);
    const Staged whole = stop_while_staged(img, -1, old, fresh);
    ASSERT_NE(0u, whole.nameless);
    EXPECT_TRUE(has_feature(img, "orphan_present"));
    EXPECT_EQ(std::vector<uint32_t>{whole.nameless}, orphan_entries(img));
    EXPECT_EQ(std::string::npos, super_summary(img).find("First orphan inode"));
    check_released(t, img, whole.nameless, old);

    for (long k = 0; k < whole.flushes && !HasFailure(); ++k) {
        SCOPED_TRACE("dies at flush " + std::to_string(k) + " of " + std::to_string(whole.flushes));
        copy_image(pristine, img);
        const Staged cut = stop_while_staged(img, k, old, fresh);
        check_released(t, img, cut.nameless, old);
    }
}

// Closed or dropped, a staged file leaves the orphan file empty and orphan_present
// clear, and the file system clean.
TEST(OrphanFile, StagedFileLeavesNoEntryBehind)
{
    TempDir t;
    const std::string img = t.file("c.img");
    make_ext4(img, 16, kOrphanFs);
    {
        Session s(img);
        ASSERT_EQ(EOK, s.rc);
        ASSERT_EQ(EOK, kit_write("/a", "a"));
        ASSERT_EQ(EOK, kit_write("/b", "b"));
        ext4_file kept, dropped;
        ASSERT_EQ(EOK, ext4_fopen_staged(&kept, "/a"));
        ASSERT_EQ(EOK, ext4_fopen_staged(&dropped, "/b"));
        ASSERT_EQ(EOK, ext4_fwrite(&kept, "new a", 5, nullptr));
        // Stopping the journal writes everything home, where the image shows it.
        ASSERT_EQ(EOK, ext4_journal_stop("/"));
        EXPECT_EQ((std::vector<uint32_t>{kept.inode, dropped.inode}), orphan_entries(img));
        EXPECT_TRUE(has_feature(img, "orphan_present"));
        ASSERT_EQ(EOK, ext4_journal_start("/"));
        ASSERT_EQ(EOK, ext4_fclose(&kept));
        ASSERT_EQ(EOK, ext4_journal_stop("/"));
        EXPECT_EQ(std::vector<uint32_t>{dropped.inode}, orphan_entries(img));
        EXPECT_TRUE(has_feature(img, "orphan_present")) << "one entry is left";
        ASSERT_EQ(EOK, ext4_journal_start("/"));
        ASSERT_EQ(EOK, ext4_fdiscard(&dropped, "/b"));
        ASSERT_EQ(EOK, s.close());
    }
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
    EXPECT_FALSE(has_feature(img, "orphan_present"));
    EXPECT_TRUE(orphan_entries(img).empty());
    EXPECT_EQ("new a", debugfs_cat(img, "/a"));
    EXPECT_EQ("b", debugfs_cat(img, "/b"));
}

} // namespace
