// Metadata checksums: the kit's computations against the values mke2fs stored in a
// reference image, and a damaged object read as EIO (that object only).
#include "test_util.h"

#include "crc.h"
#include "csum.h"
#include "vfs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

using namespace kittest;

namespace {

uint32_t le32_at(const std::string& s, size_t off)
{
    return static_cast<uint8_t>(s[off]) | static_cast<uint8_t>(s[off + 1]) << 8 |
           static_cast<uint8_t>(s[off + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(s[off + 3])) << 24;
}

const uint8_t* bytes(const std::string& s, size_t off) { return reinterpret_cast<const uint8_t*>(s.data() + off); }

} // namespace

TEST(Crc, CheckValues)
{
    const std::string nine = "123456789";
    std::span<const uint8_t> in(bytes(nine, 0), nine.size());
    EXPECT_EQ(0x1CF96D7Cu, ext4kit::crc32c(0xFFFFFFFFu, in));
    EXPECT_EQ(0xBB3Du, ext4kit::crc16(0, in));
    // Chaining: a CRC over A then B is the CRC over A and B.
    EXPECT_EQ(ext4kit::crc32c(0xFFFFFFFFu, in), ext4kit::crc32c(ext4kit::crc32c(0xFFFFFFFFu, in.first(5)), in.subspan(5)));
    // The eight-byte steps agree with the byte-wise form for every length and start.
    std::string p = pattern(100, 3);
    for (size_t start = 0; start < 8; ++start)
        for (size_t len = 0; len + start <= p.size(); ++len) {
            uint32_t slow = 0x12345678u;
            for (size_t i = 0; i < len; ++i) slow = ext4kit::crc32c(slow, {bytes(p, start + i), 1});
            ASSERT_EQ(slow, ext4kit::crc32c(0x12345678u, {bytes(p, start), len})) << start << "+" << len;
        }
}

// Image V of the fact sheet: a fresh 8 MiB ext4 with fixed time, UUID and hash seed.
TEST(Checksums, EqualWhatMke2fsStored)
{
    TempDir t;
    std::string img = t.file("v.img");
    run("truncate -s 8M " + shell_quote(img));
    run("E2FSPROGS_FAKE_TIME=1700000000 mke2fs -q -F -t ext4 -b 4096 -U 01234567-89ab-cdef-0123-456789abcdef "
        "-E hash_seed=fedcba98-7654-3210-fedc-ba9876543210 " +
        shell_quote(img));
    const std::string d = read_host(img);
    ASSERT_EQ(size_t{8} << 20, d.size());
    FileDev dev;
    ASSERT_TRUE(dev.open(img));
    Mount m(dev, true);
    ASSERT_EQ(EOK, m.rc);
    ext4_mountpoint* mp = ext4kit::mp_find("/", nullptr);
    ASSERT_NE(nullptr, mp);
    ext4_fs* fs = &mp->fs;
    EXPECT_EQ(0x688CB585u, fs->csum_seed);

    std::string sb = d.substr(1024, 1024);
    EXPECT_EQ(0x167322D2u, le32_at(sb, 0x3FC));
    std::memset(sb.data() + 0x3FC, 0, 4);
    ext4kit::sb_seal(reinterpret_cast<uint8_t*>(sb.data()));
    EXPECT_EQ(0x167322D2u, le32_at(sb, 0x3FC));

    EXPECT_EQ(0x8906u, ext4kit::desc_csum(fs, 0, bytes(d, 4096)));
    ext4_bgroup bg{};
    ext4_bg_decode(&fs->sb, bytes(d, 4096), &bg);
    EXPECT_EQ(0x8FC9BD9Eu, ext4kit::bitmap_csum(fs, bytes(d, 2 * 4096), ext4kit::block_bitmap_bytes(fs)));
    EXPECT_EQ(0x554DD83Bu, ext4kit::bitmap_csum(fs, bytes(d, 18 * 4096), ext4kit::inode_bitmap_bytes(fs)));
    EXPECT_TRUE(ext4kit::bg_block_bitmap_ok(fs, &bg, bytes(d, 2 * 4096)));
    EXPECT_TRUE(ext4kit::bg_inode_bitmap_ok(fs, &bg, bytes(d, 18 * 4096)));

    struct {
        uint32_t ino;
        uint32_t csum;
    } inodes[] = {{2, 0x35BAE02D}, {11, 0x54CD13BC}, {8, 0x9DC6D052}, {7, 0x97A4A1EC}};
    for (auto& i : inodes) {
        std::string rec = d.substr(34 * 4096 + (i.ino - 1) * 256, 256);
        EXPECT_TRUE(ext4kit::inode_csum_ok(fs, i.ino, bytes(rec, 0))) << i.ino;
        rec[0x7C] = rec[0x7D] = rec[0x82] = rec[0x83] = 0;
        ext4kit::inode_seal(fs, i.ino, reinterpret_cast<uint8_t*>(rec.data()));
        EXPECT_EQ(i.csum, static_cast<uint32_t>(static_cast<uint8_t>(rec[0x7C]) | static_cast<uint8_t>(rec[0x7D]) << 8 |
                                                static_cast<uint8_t>(rec[0x82]) << 16 |
                                                static_cast<uint8_t>(rec[0x83]) << 24))
            << i.ino;
        rec[0x10] ^= 1;
        EXPECT_FALSE(ext4kit::inode_csum_ok(fs, i.ino, bytes(rec, 0))) << i.ino;
    }

    // Directory leaf blocks: the root's block 3 and lost+found's block 4.
    struct {
        uint32_t ino;
        uint64_t block;
        uint32_t csum;
    } leaves[] = {{2, 3, 0xAAC5C31D}, {11, 4, 0x4E30FCB9}};
    for (auto& l : leaves) {
        ext4_inode_ref ref{};
        ASSERT_EQ(EOK, ext4_fs_get_inode_ref(fs, l.ino, &ref));
        std::string blk = d.substr(l.block * 4096, 4096);
        EXPECT_EQ(l.csum, le32_at(blk, 4092));
        EXPECT_TRUE(ext4kit::dir_leaf_csum_ok(&ref, bytes(blk, 0)));
        std::memset(blk.data() + 4084, 0, 12);
        ext4kit::dir_leaf_seal(&ref, reinterpret_cast<uint8_t*>(blk.data()));
        EXPECT_TRUE(blk == d.substr(l.block * 4096, 4096)) << l.ino;
        EXPECT_EQ(EOK, ext4_fs_put_inode_ref(&ref));
    }
}

namespace {

// One object of a filled ext4 damaged by one flipped byte: reading it must give EIO,
// and everything else stays readable.
struct Damage {
    const char* name;
    const char* find; // debugfs command whose output names the block
    const char* kind; // how to read the block number out of it
    int byte;         // offset inside the block
};

const Damage kDamage[] = {
    {"inode", "imap /victim", "imap", 0x10},
    {"extent_leaf", "ex /victim", "leaf", 40},
    {"directory_leaf", "bmap /dir 1", "block", 30},
    {"index_root", "bmap /dir 0", "block", 0x30},
};

uint64_t locate(const std::string& img, const Damage& d, uint32_t* in_block)
{
    std::string out = debugfs(img, d.find);
    *in_block = static_cast<uint32_t>(d.byte);
    if (std::string(d.kind) == "imap") {
        // "located at block 34, offset 0x0b00"
        size_t p = out.find("at block ") + 3;
        size_t o = out.find("offset ");
        *in_block += static_cast<uint32_t>(std::stoul(out.substr(o + 7), nullptr, 16));
        return std::stoull(out.substr(p + 6));
    }
    if (std::string(d.kind) == "leaf") {
        // The index entry of level 0 names the first leaf in its "Physical" column.
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            unsigned lvl = 0, depth = 0;
            unsigned long long lstart = 0, lend = 0, phys = 0;
            if (std::sscanf(line.c_str(), " %u/ %u %*u/ %*u %llu - %llu %llu", &lvl, &depth, &lstart, &lend, &phys) ==
                    5 &&
                lvl == 0 && depth > 0)
                return phys;
        }
        return 0;
    }
    return std::stoull(out);
}

} // namespace

class Damaged : public ::testing::TestWithParam<Damage> {};

TEST_P(Damaged, ObjectReadsAsIoErrorOthersStayReadable)
{
    const Damage& d = GetParam();
    TempDir t;
    std::string img = t.file("d.img");
    make_ext4(img, 64, "-b 1024");
    const uint32_t bs = 1024;
    // A file of 300 extents (a tree block below the inode), a directory with an index.
    std::string frag(600 * bs, '\0');
    for (int i = 0; i < 300; ++i) frag.replace(static_cast<size_t>(2 * i) * bs, bs, pattern(bs, i));
    write_host(t.file("frag"), frag);
    write_host(t.file("other"), pattern(50000, 9));
    write_host(t.file("e"), "e");
    std::string s = "write " + t.file("frag") + " victim\nwrite " + t.file("other") + " other\nmkdir dir\n";
    for (int i = 0; i < 200; ++i) s += "write " + t.file("e") + " dir/name_" + std::to_string(i) + "\n";
    debugfs_script(img, s);
    run("e2fsck -fyD " + shell_quote(img));
    ASSERT_TRUE(fsck_clean(img));
    uint32_t off = 0;
    const uint64_t blk = locate(img, d, &off);
    ASSERT_NE(0u, blk) << debugfs(img, d.find);
    std::string b = read_host(img);
    b[blk * bs + off] ^= 0x5A;
    write_host(img, b);

    FileDev dev;
    ASSERT_TRUE(dev.open(img));
    Mount m(dev);
    ASSERT_EQ(EOK, m.rc);
    std::string got;
    if (std::string(d.name) == "inode" || std::string(d.name) == "extent_leaf") {
        EXPECT_EQ(EXT4_ERR_IO, kit_read("/victim", &got));
        EXPECT_EQ(EXT4_ERR_IO, ext4_fremove("/victim"));
    } else {
        int rc = EOK;
        kit_list("/dir", &rc);
        EXPECT_EQ(EXT4_ERR_IO, rc);
        // Names whose lookup passes the damaged block fail; with a damaged leaf the
        // names of the other leaves are still found.
        int failed = 0;
        for (int i = 0; i < 200; ++i) {
            ext4_stat st{};
            rc = ext4_stat_path(("/dir/name_" + std::to_string(i)).c_str(), &st);
            EXPECT_TRUE(rc == EOK || rc == EXT4_ERR_IO) << rc;
            failed += rc == EXT4_ERR_IO;
        }
        if (std::string(d.name) == "index_root") {
            EXPECT_EQ(200, failed);
        } else {
            EXPECT_GT(failed, 0);
            EXPECT_LT(failed, 200);
        }
    }
    ASSERT_EQ(EOK, kit_read("/other", &got));
    EXPECT_TRUE(got == pattern(50000, 9));
    EXPECT_EQ(EOK, kit_write("/fresh", "fresh"));
    EXPECT_EQ(EOK, m.umount());
    // What the kit wrote around the damage is sound: e2fsck finds only that damage.
    std::string report;
    fsck_clean(img, &report);
    EXPECT_EQ(std::string::npos, report.find("Free blocks count wrong for group")) << report;
    EXPECT_EQ("fresh", debugfs_cat(img, "/fresh"));
}

INSTANTIATE_TEST_SUITE_P(Objects, Damaged, ::testing::ValuesIn(kDamage),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Damaged, SuperblockChecksumFailsTheMount)
{
    TempDir t;
    std::string img = t.file("s.img");
    make_ext4(img, 16);
    std::string b = read_host(img);
    b[1024 + 0x78] ^= 1; // the volume name: nothing but the checksum says it changed
    write_host(img, b);
    FileDev dev;
    ASSERT_TRUE(dev.open(img));
    Mount m(dev, true);
    EXPECT_EQ(EXT4_ERR_IO, m.rc);
}
