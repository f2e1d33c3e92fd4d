// Time stamps of what the kit creates and changes, read back by the kernel (stat on a
// loop mount) and debugfs: the encoding of seconds, nanoseconds and the epoch bits past
// 2038, and which times each change moves. The kit's clock is fixed, so each step
// knows the time it must find.
#include "test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace kittest;

// Found by argument lookup, so beside the kit's type.
static bool operator==(const ext4_timestamp& a, const ext4_timestamp& b) { return a.sec == b.sec && a.nsec == b.nsec; }
static std::ostream& operator<<(std::ostream& o, const ext4_timestamp& t) { return o << t.sec << "." << t.nsec; }

namespace {

constexpr ext4_timestamp kMade{1800000000, 123456789};
constexpr ext4_timestamp kLater{1800000500, 5};

// Fixes the kit's clock for a scope.
struct FixedClock {
    explicit FixedClock(ext4_timestamp t) { ext4_clock_fix(&t); }
    void set(ext4_timestamp t) { ext4_clock_fix(&t); }
    ~FixedClock() { ext4_clock_fix(nullptr); }
};

struct Times {
    ext4_timestamp atime, mtime, ctime;
};

// The kernel's view of a path's times.
bool kernel_times(const KernelMount& k, const std::string& path, Times* out)
{
    struct stat st {};
    if (lstat(k.path(path).c_str(), &st) != 0) return false;
    auto conv = [](const timespec& ts) { return ext4_timestamp{ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec)}; };
    *out = {conv(st.st_atim), conv(st.st_mtim), conv(st.st_ctim)};
    return true;
}

// debugfs's "crtime: 0x<sec>:<extra>" word, or "" when the inode shows none.
std::string debugfs_crtime(const std::string& image, const std::string& path)
{
    const std::string out = debugfs(image, "stat " + path);
    const size_t p = out.find("crtime: 0x");
    return p == std::string::npos ? "" : out.substr(p + 8, out.find(' ', p + 8) - p - 8);
}

struct EncodingCase {
    const char* name;
    const char* mkfs;
    ext4_timestamp at;
    ext4_timestamp seen; // what the kernel reads back
    const char* crtime;  // debugfs' raw crtime, "" where the inode has no room for it
};

const EncodingCase kEncodings[] = {
    {"today", "", {1800000000, 123456789}, {1800000000, 123456789}, "0x6b49d200:1d6f3454"},
    // The first second the signed 32-bit field cannot hold: epoch bit 1.
    {"past_2038", "", {0x80000000ll, 7}, {0x80000000ll, 7}, "0x80000000:0000001d"},
    {"past_2106", "", {0x100000005ll, 0}, {0x100000005ll, 0}, "0x00000005:00000001"},
    {"before_1970", "", {-86400, 500}, {-86400, 500}, "0xfffeae80:000007d0"},
    // 128-byte inodes keep seconds only, within the signed range.
    {"small_inode_today", "-I 128", {1800000000, 123456789}, {1800000000, 0}, ""},
    {"small_inode_past_2038", "-I 128", {0x80000000ll, 7}, {0x7FFFFFFFll, 0}, ""},
};

class TimeEncoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(TimeEncoding, KernelReadsWhatTheClockSaid)
{
    const EncodingCase& c = GetParam();
    TempDir t;
    const std::string img = t.file("t.img");
    make_ext4(img, 16, c.mkfs);
    {
        FixedClock clock(c.at);
        FileDev dev;
        ASSERT_TRUE(dev.open(img));
        Mount m(dev);
        ASSERT_EQ(EOK, m.rc);
        ASSERT_EQ(EOK, kit_write("/d/f", "data"));
        ASSERT_EQ(EOK, m.umount());
    }
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
    EXPECT_EQ(c.crtime, debugfs_crtime(img, "/d/f"));
    EXPECT_EQ(c.crtime, debugfs_crtime(img, "/d"));
    if (!kernel_mounts_available()) GTEST_SKIP() << "the kernel's view needs root";
    KernelMount k(img, true);
    ASSERT_TRUE(k.ok) << k.why;
    for (const char* path : {"/d/f", "/d"}) {
        Times got{};
        ASSERT_TRUE(kernel_times(k, path, &got)) << path;
        EXPECT_EQ(c.seen, got.atime) << path;
        EXPECT_EQ(c.seen, got.mtime) << path;
        EXPECT_EQ(c.seen, got.ctime) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Dates, TimeEncoding, ::testing::ValuesIn(kEncodings),
                         [](const auto& info) { return std::string(info.param.name); });

// Which times a change moves: made at kMade, changed at kLater.
class TimeUpdates : public ::testing::Test {
protected:
    void SetUp() override
    {
        img_ = dir_.file("u.img");
        make_ext4(img_, 16);
        FixedClock clock(kMade);
        Kit([] {
            ASSERT_EQ(EOK, kit_write("/dir/kept", "kept"));
            ASSERT_EQ(EOK, kit_write("/dir/gone", "gone"));
            ASSERT_EQ(EOK, kit_write("/dir/written", "old"));
            ASSERT_EQ(EOK, kit_write("/dir/cut", "longer content"));
            ASSERT_EQ(EOK, ext4_dir_mk("/dir/sub"));
        });
    }

    template <class F>
    void Kit(F steps)
    {
        FileDev dev;
        ASSERT_TRUE(dev.open(img_));
        Mount m(dev);
        ASSERT_EQ(EOK, m.rc);
        steps();
        ASSERT_EQ(EOK, m.umount());
    }

    // Each path's (atime, mtime, ctime) as the kernel reads them.
    void Expect(const std::vector<std::pair<std::string, Times>>& want)
    {
        std::string report;
        EXPECT_TRUE(fsck_clean(img_, &report)) << report;
        if (!kernel_mounts_available()) GTEST_SKIP() << "the kernel's view needs root";
        KernelMount k(img_, true);
        ASSERT_TRUE(k.ok) << k.why;
        for (const auto& [path, w] : want) {
            Times got{};
            ASSERT_TRUE(kernel_times(k, path, &got)) << path;
            EXPECT_EQ(w.atime, got.atime) << path << " atime";
            EXPECT_EQ(w.mtime, got.mtime) << path << " mtime";
            EXPECT_EQ(w.ctime, got.ctime) << path << " ctime";
        }
    }

    TempDir dir_;
    std::string img_;
};

TEST_F(TimeUpdates, ChangesMoveTheTimesAFileSystemMoves)
{
    FixedClock clock(kLater);
    Kit([] {
        ASSERT_EQ(EOK, ext4_fremove("/dir/gone"));
        ASSERT_EQ(EOK, kit_write("/dir/written", "new", "ab"));
        ext4_file f{};
        ASSERT_EQ(EOK, ext4_fopen(&f, "/dir/cut", "r+b"));
        ASSERT_EQ(EOK, ext4_ftruncate(&f, 3));
        ASSERT_EQ(EOK, ext4_fclose(&f));
        ASSERT_EQ(EOK, ext4_dir_mk("/dir/sub/new"));
        std::string data;
        ASSERT_EQ(EOK, kit_read("/dir/kept", &data)); // reading moves no time
    });
    const Times made{kMade, kMade, kMade}, changed{kMade, kLater, kLater};
    Expect({{"/dir", changed},
            {"/dir/kept", made},
            {"/dir/written", changed},
            {"/dir/cut", changed},
            {"/dir/sub", changed},
            {"/dir/sub/new", {kLater, kLater, kLater}}});
}

TEST_F(TimeUpdates, ReplacingAFileMovesItsTimesAndNotItsFolders)
{
    FixedClock clock(kLater);
    Kit([] {
        ASSERT_EQ(EOK, kit_write("/dir/written", "rewritten"));
        ext4_file f{};
        ASSERT_EQ(EOK, ext4_fopen_staged(&f, "/dir/cut"));
        size_t n = 0;
        ASSERT_EQ(EOK, ext4_fwrite(&f, "staged", 6, &n));
        ASSERT_EQ(EOK, ext4_fclose(&f));
    });
    const Times changed{kMade, kLater, kLater};
    Expect({{"/dir", {kMade, kMade, kMade}}, {"/dir/written", changed}, {"/dir/cut", changed}});
}

TEST_F(TimeUpdates, RemovingOneOfTwoNamesChangesTheFilesCtime)
{
    if (!kernel_mounts_available()) GTEST_SKIP() << "the second name is the kernel's: needs root";
    {
        KernelMount k(img_, false);
        ASSERT_TRUE(k.ok) << k.why;
        ASSERT_EQ(0, link(k.path("/dir/kept").c_str(), k.path("/second").c_str()));
        ASSERT_TRUE(k.unmount());
    }
    // The kernel stamped the link with the host's time; the kit's removal comes later.
    const ext4_timestamp removal{ext4_clock_now().sec + 1000, 0};
    FixedClock clock(removal);
    Kit([] { ASSERT_EQ(EOK, ext4_fremove("/second")); });
    KernelMount k(img_, true);
    ASSERT_TRUE(k.ok) << k.why;
    Times got{};
    ASSERT_TRUE(kernel_times(k, "/dir/kept", &got));
    EXPECT_EQ(removal, got.ctime);
    EXPECT_EQ(kMade, got.mtime);
}

} // namespace
