// Reading today's default ext4 as mke2fs, debugfs and the Linux kernel make it: the kit
// lists and reads it byte-equal to debugfs and to the files that went in.
#include "test_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>

using namespace kittest;

namespace {

struct Kind {
    const char* name;
    uint64_t size_mb;
    const char* mkfs;
};

const Kind kKinds[] = {
    {"csum_4k", 256, "-b 4096"},
    {"csum_1k", 128, "-b 1024"},
    {"no_csum_4k", 256, "-b 4096 -O ^metadata_csum"},
    {"no_flex_32bit_1k", 128, "-b 1024 -O ^flex_bg,^64bit"},
};

std::string entry_name(int i) { return "entry_with_a_moderately_long_name_" + std::to_string(i); }

// A host file of `runs` one-block runs of data with one-block holes between them:
// debugfs writes it as that many extents.
std::string fragmented(uint32_t bs, int runs)
{
    std::string s(static_cast<size_t>(2 * runs - 1) * bs, '\0');
    for (int i = 0; i < runs; ++i) s.replace(static_cast<size_t>(2 * i) * bs, bs, pattern(bs, 500 + i));
    return s;
}

class Ext4Read : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override
    {
        image_ = dir_.file("r.img");
        make_ext4(image_, GetParam().size_mb, GetParam().mkfs);
        bs_ = GetParam().mkfs[3] == '1' ? 1024 : 4096;
        sources_ = {
            {"/empty", ""},
            {"/one", "x"},
            {"/d1/f48k", pattern(48 * 1024, 1)},
            {"/d1/d2/f4m1", pattern(4 * 1024 * 1024 + 1, 2)},
            // More extents than fit in the inode and in one tree block: depth 2 with
            // 1 KiB blocks, depth 1 with 4 KiB blocks.
            {"/frag", fragmented(bs_, 500)},
        };
        std::string s = "mkdir d1\nmkdir d1/d2\nmkdir many\n";
        int k = 0;
        for (const auto& [path, data] : sources_) {
            std::string host = dir_.file("src" + std::to_string(k++));
            write_host(host, data);
            s += "write " + host + " " + path.substr(1) + "\n";
        }
        s += "symlink fast d1/d2/f4m1\nsymlink slow " + std::string(100, 'L') + "\n";
        write_host(dir_.file("e"), "");
        for (int i = 0; i < 1500; ++i) s += "write " + dir_.file("e") + " many/" + entry_name(i) + "\n";
        debugfs_script(image_, s);
        run("e2fsck -fyD " + shell_quote(image_));
        ASSERT_TRUE(dev_.open(image_));
        mount_ = std::make_unique<Mount>(dev_, true);
        ASSERT_EQ(EOK, mount_->rc);
    }
    void TearDown() override { mount_.reset(); }

    TempDir dir_;
    std::string image_;
    uint32_t bs_ = 0;
    std::map<std::string, std::string> sources_;
    FileDev dev_;
    std::unique_ptr<Mount> mount_;
};

} // namespace

TEST_P(Ext4Read, ListingsContentsAndLinksEqualDebugfs)
{
    for (const char* d : {"/", "/d1", "/d1/d2", "/many"}) {
        int rc = -1;
        auto kit = kit_list(d, &rc);
        EXPECT_EQ(EOK, rc) << d;
        EXPECT_EQ(debugfs_list(image_, d), kit) << d;
    }
    for (const auto& [path, data] : sources_) {
        std::string got;
        ASSERT_EQ(EOK, kit_read(path, &got)) << path;
        EXPECT_TRUE(got == data) << path;
        EXPECT_TRUE(got == debugfs_cat(image_, path)) << path;
    }
    ext4_stat st{};
    for (int i = 0; i < 1500; i += 7) ASSERT_EQ(EOK, ext4_stat_path(("/many/" + entry_name(i)).c_str(), &st)) << i;
    EXPECT_EQ(EXT4_ERR_NOENT, ext4_stat_path("/many/not_there", &st));
    char buf[256];
    size_t n = 0;
    ASSERT_EQ(EOK, ext4_readlink("/fast", buf, sizeof buf, &n));
    EXPECT_EQ("d1/d2/f4m1", std::string(buf, n));
    ASSERT_EQ(EOK, ext4_readlink("/slow", buf, sizeof buf, &n));
    EXPECT_EQ(std::string(100, 'L'), std::string(buf, n));
    std::string ex = debugfs(image_, "ex /frag");
    EXPECT_NE(std::string::npos, ex.find(bs_ == 1024 ? " 2/ 2 " : " 1/ 1 ")) << ex.substr(0, 400);
}

TEST_P(Ext4Read, ReadsInPiecesAcrossExtentsAndHoles)
{
    const std::string& frag = sources_.at("/frag");
    ext4_file f;
    ASSERT_EQ(EOK, ext4_fopen(&f, "/frag", "rb"));
    std::string got;
    std::vector<char> buf(bs_ * 3 + 17);
    for (;;) {
        size_t n = 0;
        ASSERT_EQ(EOK, ext4_fread(&f, buf.data(), buf.size(), &n));
        if (n == 0) break;
        got.append(buf.data(), n);
    }
    ext4_fclose(&f);
    EXPECT_TRUE(got == frag);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Ext4Read, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// Writes the tree through the kernel: files of several sizes, a directory of many
// entries, a preallocated (unwritten) file, a symbolic link.
std::map<std::string, std::string> kernel_fill(const KernelMount& k)
{
    std::map<std::string, std::string> files = {
        {"/a/small", pattern(1000, 61)},
        {"/a/b/big", pattern(9 << 20, 62)},
        {"/c", pattern(200000, 63)},
    };
    std::filesystem::create_directories(k.path("/a/b"));
    std::filesystem::create_directories(k.path("/many"));
    for (const auto& [p, d] : files) write_host(k.path(p), d);
    for (int i = 0; i < 800; ++i) {
        std::string p = "/many/" + entry_name(i);
        files[p] = std::to_string(i);
        write_host(k.path(p), files[p]);
    }
    run("fallocate -l 3M " + shell_quote(k.path("/pre")));
    files["/pre"] = std::string(3 << 20, '\0');
    std::filesystem::create_symlink("a/b/big", k.path("/link"));
    // The data of every file on the device (fsync per file, which commits too), while
    // the metadata may still be only in the log.
    std::string cmd = "sync";
    for (const auto& [p, d] : files) cmd += " " + shell_quote(k.path(p));
    run(cmd);
    return files;
}

void expect_kit_reads(const std::map<std::string, std::string>& files)
{
    for (const auto& [p, d] : files) {
        std::string got;
        ASSERT_EQ(EOK, kit_read(p, &got)) << p;
        EXPECT_TRUE(got == d) << p;
    }
    EXPECT_EQ(size_t{800}, kit_list("/many").size());
    char buf[64];
    size_t n = 0;
    ASSERT_EQ(EOK, ext4_readlink("/link", buf, sizeof buf, &n));
    EXPECT_EQ("a/b/big", std::string(buf, n));
}

} // namespace

TEST(Ext4Kernel, ReadsWhatTheKernelWrote)
{
    if (!kernel_mounts_available()) GTEST_SKIP() << "loop mounts need root";
    TempDir t;
    std::string img = t.file("k.img");
    make_ext4(img, 128);
    std::map<std::string, std::string> files;
    {
        KernelMount k(img, false);
        ASSERT_TRUE(k.ok) << k.why;
        files = kernel_fill(k);
        ASSERT_TRUE(k.unmount());
    }
    FileDev dev;
    ASSERT_TRUE(dev.open(img));
    Mount m(dev, true);
    ASSERT_EQ(EOK, m.rc);
    expect_kit_reads(files);
}

// A copy of the image taken while the kernel has it mounted: transactions committed
// to the log (checksums v3, 64-bit tags) but not yet written home. The kit's replay
// gives the same blocks as e2fsck's, and then the files.
TEST(Ext4Kernel, ReplaysALogTheKernelLeft)
{
    if (!kernel_mounts_available()) GTEST_SKIP() << "loop mounts need root";
    TempDir t;
    std::string img = t.file("k.img"), snap = t.file("snap.img"), fsck = t.file("fsck.img");
    // A log long enough for a commit per file without a checkpoint.
    make_ext4(img, 256, "-b 4096 -J size=64");
    std::map<std::string, std::string> files;
    {
        KernelMount k(img, false);
        ASSERT_TRUE(k.ok) << k.why;
        run("mount -o remount,commit=1 " + shell_quote(k.dir));
        files = kernel_fill(k);
        // Past a commit, well before the kernel writes the metadata home.
        run("sleep 2.5");
        run("cp --sparse=always " + shell_quote(img) + " " + shell_quote(snap));
        ASSERT_TRUE(k.unmount());
    }
    ASSERT_NE(std::string::npos, debugfs(snap, "logdump").find("commit block")) << "no log in the copy";
    run("cp --sparse=always " + shell_quote(snap) + " " + shell_quote(fsck));
    int st = -1;
    run("e2fsck -E journal_only -y " + shell_quote(fsck), &st);
    ASSERT_EQ(0, st);
    {
        FileDev dev;
        ASSERT_TRUE(dev.open(snap));
        Mount m(dev);
        ASSERT_EQ(EOK, m.rc);
        ASSERT_EQ(EOK, ext4_recover("/"));
        ASSERT_EQ(EOK, m.umount());
    }
    // Block for block the same, but for the superblock's own bookkeeping.
    EXPECT_EQ("", differs_beyond_bookkeeping(read_host(snap), read_host(fsck)));
    std::string report;
    EXPECT_TRUE(fsck_clean(snap, &report)) << report;
    FileDev dev;
    ASSERT_TRUE(dev.open(snap));
    Mount m(dev, true);
    ASSERT_EQ(EOK, m.rc);
    expect_kit_reads(files);
}

// inline_data (read only): small files and directories kept in their inodes, as
// debugfs and the kernel write them, read byte-equal through a read-only mount.
TEST(Ext4Inline, ReadsInlineFilesAndDirectories)
{
    TempDir t;
    std::string img = t.file("in.img");
    make_ext4(img, 32, "-b 1024 -O inline_data");
    std::map<std::string, std::string> files = {
        {"/d/tiny", "short"}, {"/d/sixty", pattern(60, 1)}, {"/d/more", pattern(100, 2)}, {"/big", pattern(9000, 3)}};
    std::string s = "mkdir d\n";
    int k = 0;
    for (const auto& [p, data] : files) {
        write_host(t.file("s" + std::to_string(k)), data);
        s += "write " + t.file("s" + std::to_string(k++)) + " " + p.substr(1) + "\n";
    }
    debugfs_script(img, s);
    ASSERT_NE(std::string::npos, debugfs(img, "stat /d/more").find("system.data"));
    if (kernel_mounts_available()) {
        KernelMount km(img, false);
        ASSERT_TRUE(km.ok) << km.why;
        std::filesystem::create_directories(km.path("/k/e"));
        for (int i = 0; i < 4; ++i) {
            files["/k/n" + std::to_string(i)] = pattern(20 + 30 * i, 10 + i);
            write_host(km.path("/k/n" + std::to_string(i)), files["/k/n" + std::to_string(i)]);
        }
        ASSERT_TRUE(km.unmount());
        ASSERT_NE(std::string::npos, debugfs(img, "stat /k").find("Size of inline data"));
    }
    std::string report;
    ASSERT_TRUE(fsck_clean(img, &report)) << report;
    FileDev dev;
    ASSERT_TRUE(dev.open(img));
    Mount m(dev, true);
    ASSERT_EQ(EOK, m.rc);
    for (const auto& [p, data] : files) {
        std::string got;
        ASSERT_EQ(EOK, kit_read(p, &got)) << p;
        EXPECT_TRUE(got == data) << p;
    }
    for (const char* d : {"/", "/d", "/k", "/k/e"}) {
        if (std::string(d).rfind("/k", 0) == 0 && !kernel_mounts_available()) continue;
        int rc = -1;
        EXPECT_EQ(debugfs_list(img, d), kit_list(d, &rc)) << d;
        EXPECT_EQ(EOK, rc) << d;
    }
    ext4_stat st{};
    EXPECT_EQ(EXT4_ERR_NOENT, ext4_stat_path("/d/none", &st));
}
