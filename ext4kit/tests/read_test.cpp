// Reading file systems made by mke2fs and filled by debugfs.
#include "test_util.h"

#include <gtest/gtest.h>

#include <memory>

using namespace kittest;

namespace {

constexpr int kManyEntries = 3000;

std::string many_name(int i) { return "entry_with_a_moderately_long_name_" + std::to_string(i); }

// A symbolic link target of `n` characters that no two positions share by accident.
std::string pattern_text(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + (i * 7) % 26);
    return s;
}

// One image for the whole suite: building it takes a few seconds.
class ReadFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = std::make_unique<TempDir>();
        image_ = dir_->file("read.img");
        make_fs(image_, 96);
        write_host(dir_->file("one"), "x");
        write_host(dir_->file("empty"), "");
        write_host(dir_->file("f48k"), pattern(48 * 1024, 1));
        write_host(dir_->file("f4m1"), pattern(4 * 1024 * 1024 + 1, 2));
        // 200 MiB, sparse, data in the middle and at the end (double indirection).
        std::string big = dir_->file("big");
        run("truncate -s 200M " + shell_quote(big));
        run("printf 'middle-data' | dd of=" + shell_quote(big) + " bs=1 seek=100000000 conv=notrunc");
        run("printf 'tail' | dd of=" + shell_quote(big) + " bs=1 seek=209715196 conv=notrunc");
        std::string s;
        s += "mkdir d1\nmkdir d1/d2\nmkdir d1/d2/d3\nmkdir many\n";
        s += "write " + dir_->file("empty") + " empty\n";
        s += "write " + dir_->file("one") + " one\n";
        s += "write " + dir_->file("f48k") + " d1/f48k\n";
        s += "write " + dir_->file("f4m1") + " d1/d2/f4m1\n";
        s += "write " + big + " big\n";
        s += "symlink link d1/d2/f4m1\n";
        s += "symlink longlink " + std::string(100, 'L') + "\n";
        // The longest target kept in the inode, and the shortest kept in a block.
        s += "symlink two ab\n";
        s += "symlink fast59 " + pattern_text(59) + "\n";
        s += "symlink slow60 " + pattern_text(60) + "\n";
        for (int i = 0; i < kManyEntries; ++i) s += "write " + dir_->file("empty") + " many/" + many_name(i) + "\n";
        debugfs_script(image_, s);
        // Index every directory with more than one block.
        run("e2fsck -fyD " + shell_quote(image_));
    }
    static void TearDownTestSuite() { dir_.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE(dev_.open(image_));
        mount_ = std::make_unique<Mount>(dev_, true);
        ASSERT_EQ(EOK, mount_->rc);
    }
    void TearDown() override { mount_.reset(); }

    static std::unique_ptr<TempDir> dir_;
    static std::string image_;
    FileDev dev_;
    std::unique_ptr<Mount> mount_;
};

std::unique_ptr<TempDir> ReadFixture::dir_;
std::string ReadFixture::image_;

} // namespace

TEST_F(ReadFixture, ListingsEqualDebugfs)
{
    for (const char* d : {"/", "/d1", "/d1/d2", "/d1/d2/d3", "/many"}) {
        int rc = -1;
        auto kit = kit_list(d, &rc);
        EXPECT_EQ(EOK, rc) << d;
        EXPECT_EQ(debugfs_list(image_, d), kit) << d;
    }
    EXPECT_EQ(static_cast<size_t>(kManyEntries), kit_list("/many").size());
}

TEST_F(ReadFixture, HashedDirectoryIsIndexedAndLookupsWork)
{
    ext4_stat st{};
    ASSERT_EQ(EOK, ext4_stat_path("/many", &st));
    EXPECT_TRUE(st.flags & EXT4_INODE_FLAG_INDEX);
    for (int i = 0; i < kManyEntries; i += 7) {
        ASSERT_EQ(EOK, ext4_stat_path(("/many/" + many_name(i)).c_str(), &st)) << i;
        EXPECT_EQ(0u, st.size);
    }
    EXPECT_EQ(EXT4_ERR_NOENT, ext4_stat_path("/many/not_there", &st));
    EXPECT_EQ(EXT4_ERR_NOENT, ext4_stat_path(("/many/" + many_name(kManyEntries)).c_str(), &st));
}

TEST_F(ReadFixture, FileContentsEqualTheSources)
{
    struct {
        const char* kit;
        const char* host;
    } files[] = {{"/empty", "empty"}, {"/one", "one"}, {"/d1/f48k", "f48k"}, {"/d1/d2/f4m1", "f4m1"}};
    for (auto& f : files) {
        std::string got;
        ASSERT_EQ(EOK, kit_read(f.kit, &got)) << f.kit;
        EXPECT_EQ(read_host(dir_->file(f.host)), got) << f.kit;
    }
}

TEST_F(ReadFixture, SparseBigFileThroughDoubleIndirection)
{
    ext4_file f;
    ASSERT_EQ(EOK, ext4_fopen(&f, "/big", "rb"));
    EXPECT_EQ(200ull * 1024 * 1024, ext4_fsize(&f));
    char buf[16] = {};
    size_t n = 0;
    ASSERT_EQ(EOK, ext4_fseek(&f, 100000000 - 2, SEEK_SET_EXT4));
    ASSERT_EQ(EOK, ext4_fread(&f, buf, 15, &n));
    EXPECT_EQ(15u, n);
    EXPECT_EQ(std::string("\0\0middle-data\0\0", 15), std::string(buf, 15));
    ASSERT_EQ(EOK, ext4_fseek(&f, -6, SEEK_END_EXT4));
    ASSERT_EQ(EOK, ext4_fread(&f, buf, 16, &n));
    EXPECT_EQ(6u, n);
    EXPECT_EQ(std::string("\0\0tail", 6), std::string(buf, 6));
    ASSERT_EQ(EOK, ext4_fread(&f, buf, 16, &n));
    EXPECT_EQ(0u, n);
    ext4_fclose(&f);
    // The whole file equals the source, read in 1 MiB chunks.
    std::string src = read_host(dir_->file("big"));
    ASSERT_EQ(EOK, ext4_fopen(&f, "/big", "rb"));
    std::string chunk(1 << 20, '\0');
    size_t off = 0;
    for (;;) {
        ASSERT_EQ(EOK, ext4_fread(&f, chunk.data(), chunk.size(), &n));
        if (n == 0) break;
        ASSERT_EQ(0, src.compare(off, n, chunk, 0, n)) << off;
        off += n;
    }
    EXPECT_EQ(src.size(), off);
    ext4_fclose(&f);
}

TEST_F(ReadFixture, SymlinksAreReadNotFollowed)
{
    char buf[256];
    size_t n = 0;
    ASSERT_EQ(EOK, ext4_readlink("/link", buf, sizeof buf, &n));
    EXPECT_EQ("d1/d2/f4m1", std::string(buf, n));
    ASSERT_EQ(EOK, ext4_readlink("/longlink", buf, sizeof buf, &n));
    EXPECT_EQ(std::string(100, 'L'), std::string(buf, n));
    ext4_dir d;
    ASSERT_EQ(EOK, ext4_dir_open(&d, "/"));
    bool seen = false;
    while (const ext4_direntry* e = ext4_dir_entry_next(&d))
        if (std::string(reinterpret_cast<const char*>(e->name)) == "link") {
            seen = true;
            EXPECT_EQ(EXT4_DE_SYMLINK, e->inode_type);
        }
    ext4_dir_close(&d);
    EXPECT_TRUE(seen);
}

// Read as a file, a link gives its target text, whether the target is kept in the
// inode or in a block of its own; also in pieces from any position.
TEST_F(ReadFixture, SymlinksReadAsFilesGiveTheirTarget)
{
    const std::pair<const char*, std::string> links[] = {{"/two", "ab"},
                                                         {"/link", "d1/d2/f4m1"},
                                                         {"/fast59", pattern_text(59)},
                                                         {"/slow60", pattern_text(60)},
                                                         {"/longlink", std::string(100, 'L')}};
    for (const auto& [path, target] : links) {
        std::string whole;
        ASSERT_EQ(EOK, kit_read(path, &whole)) << path;
        EXPECT_EQ(target, whole) << path;
        ext4_file f;
        ASSERT_EQ(EOK, ext4_fopen(&f, path, "rb")) << path;
        ASSERT_EQ(EOK, ext4_fseek(&f, 1, SEEK_SET_EXT4));
        std::string pieces;
        char buf[3];
        size_t n = 0;
        while (ext4_fread(&f, buf, sizeof buf, &n) == EOK && n > 0) pieces.append(buf, n);
        ext4_fclose(&f);
        EXPECT_EQ(target.substr(1), pieces) << path;
    }
}

TEST_F(ReadFixture, PathErrors)
{
    ext4_file f;
    ext4_dir d;
    EXPECT_EQ(EXT4_ERR_NOENT, ext4_fopen(&f, "/nope", "rb"));
    EXPECT_EQ(EXT4_ERR_ISDIR, ext4_fopen(&f, "/d1", "rb"));
    EXPECT_EQ(EXT4_ERR_NOTDIR, ext4_fopen(&f, "/one/x", "rb"));
    EXPECT_EQ(EXT4_ERR_NOTDIR, ext4_dir_open(&d, "/one"));
    EXPECT_EQ(EXT4_ERR_NOENT, ext4_fopen(&f, "relative", "rb"));
    EXPECT_EQ(EXT4_ERR_NAMETOOLONG, ext4_fopen(&f, ("/" + std::string(256, 'n')).c_str(), "rb"));
    // A read-only mount refuses writes.
    EXPECT_EQ(EXT4_ERR_ROFS, ext4_fopen(&f, "/newfile", "wb"));
    EXPECT_EQ(EXT4_ERR_ROFS, ext4_dir_mk("/newdir"));
    // Trailing slashes name the directory itself.
    EXPECT_EQ(EOK, ext4_dir_open(&d, "/d1/d2/"));
    ext4_dir_close(&d);
}

// 1 KiB blocks: 3000 entries give the index a second level.
TEST(ReadSmallBlocks, TwoLevelIndexLookups)
{
    TempDir t;
    std::string img = t.file("k1.img");
    make_fs(img, 128, 1024);
    write_host(t.file("e"), "");
    std::string s = "mkdir many\n";
    for (int i = 0; i < kManyEntries; ++i) s += "write " + t.file("e") + " many/" + many_name(i) + "\n";
    debugfs_script(img, s);
    run("e2fsck -fyD " + shell_quote(img));
    ASSERT_NE(std::string::npos, debugfs(img, "htree many").find("Indirect levels: 1"));
    FileDev dev;
    ASSERT_TRUE(dev.open(img));
    Mount m(dev, true);
    ASSERT_EQ(EOK, m.rc);
    ext4_stat st{};
    for (int i = 0; i < kManyEntries; ++i)
        ASSERT_EQ(EOK, ext4_stat_path(("/many/" + many_name(i)).c_str(), &st)) << i;
    EXPECT_EQ(static_cast<size_t>(kManyEntries), kit_list("/many").size());
}
