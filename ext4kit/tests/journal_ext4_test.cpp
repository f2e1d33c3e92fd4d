// Replay of the logs that debugfs writes on today's default ext4 itself (checksums v2
// and v3, 64-bit block numbers, 1 KiB and 4 KiB blocks): the kit's replay leaves the
// same blocks as e2fsck -E journal_only.
#include "journal_test_util.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace kittest;

namespace {

struct LogKind {
    const char* name;
    const char* mkfs;     // options after -t ext4
    const char* jo;       // debugfs "jo" options
    uint32_t incompat;    // journal features expected besides revoke
};

const LogKind kLogs[] = {
    {"csum3_64bit", "-b 4096", "-c", 0x12},
    {"csum2_64bit", "-b 4096", "-c -v 2", 0x0A},
    {"csum3_32bit_1k", "-b 1024 -O ^64bit", "-c", 0x10},
    {"bit64_no_csum", "-b 4096 -O ^metadata_csum", "", 0x02},
};

// The journal superblock's incompat word, for any block size.
uint32_t jsb_incompat(const std::string& img, uint32_t bs)
{
    return be32_at(read_block(img, journal_blocks(img).at(0), bs), 0x28);
}

} // namespace

class Ext4Logs : public ::testing::TestWithParam<LogKind> {};

TEST_P(Ext4Logs, ReplayedAsE2fsckReplaysThem)
{
    const LogKind& k = GetParam();
    TempDir t;
    std::string img = t.file("kit.img"), fsck = t.file("fsck.img");
    make_ext4(img, 64, k.mkfs);
    const uint32_t bs = std::string(k.mkfs).find("1024") != std::string::npos ? 1024 : 4096;
    // Free blocks for the transactions to write home.
    std::istringstream in(debugfs(img, "ffb 4 3000"));
    std::string word;
    std::vector<uint64_t> home;
    while (in >> word)
        if (std::isdigit(static_cast<unsigned char>(word[0]))) home.push_back(std::stoull(word));
    ASSERT_EQ(4u, home.size());
    std::string magic = pattern(bs, 2);
    magic.replace(0, 4, "\xC0\x3B\x39\x98", 4); // escaped in the log
    write_host(t.file("a"), pattern(bs, 1) + magic);
    write_host(t.file("b"), pattern(bs, 3) + pattern(bs, 4));
    write_host(t.file("c"), pattern(bs, 5));
    auto h = [&](int i) { return std::to_string(home[i]); };
    const std::string jo = std::string("jo ") + k.jo + "\n";
    debugfs_script(img, jo + "jw -b " + h(0) + "," + h(1) + " " + t.file("a") + "\njc\n" + jo + "jw -b " + h(0) +
                            "," + h(2) + " " + t.file("b") + "\njc\n" + jo + "jw -r " + h(2) + "\njc\n" + jo +
                            "jw -b " + h(3) + " -c " + t.file("c") + "\njc\n");
    ASSERT_EQ(k.incompat | 0x1, jsb_incompat(img, bs));
    ASSERT_NE(0u, fs_incompat(img) & 0x4);
    copy_image(img, fsck);
    int st = -1;
    run("e2fsck -E journal_only -y " + shell_quote(fsck), &st);
    ASSERT_EQ(0, st);
    EXPECT_EQ(EOK, kit_recover(img));
    EXPECT_EQ("", differs_beyond_bookkeeping(read_host(img), read_host(fsck)));
    EXPECT_TRUE(read_block(img, home[0], bs) == pattern(bs, 3));
    EXPECT_TRUE(read_block(img, home[1], bs) == magic);
    EXPECT_TRUE(read_block(img, home[2], bs) == std::string(bs, '\0')) << "revoked block was replayed";
    EXPECT_TRUE(read_block(img, home[3], bs) == std::string(bs, '\0')) << "uncommitted block was replayed";
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
    // And the file system is writable afterwards, the log in the same format.
    FileDev dev;
    ASSERT_TRUE(dev.open(img));
    {
        Mount m(dev);
        ASSERT_EQ(EOK, m.rc);
        ASSERT_EQ(EOK, ext4_journal_start("/"));
        ASSERT_EQ(EOK, kit_write("/after", pattern(70000, 6)));
        ASSERT_EQ(EOK, ext4_journal_stop("/"));
        ASSERT_EQ(EOK, m.umount());
    }
    EXPECT_EQ(k.incompat | 0x1, jsb_incompat(img, bs));
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
    EXPECT_TRUE(debugfs_cat(img, "/after") == pattern(70000, 6));
}

INSTANTIATE_TEST_SUITE_P(Kinds, Ext4Logs, ::testing::ValuesIn(kLogs),
                         [](const auto& i) { return std::string(i.param.name); });

// A metadata_csum file system whose journal mke2fs left without features gets the
// format Linux gives it at mount: checksums v3 (and 64-bit block numbers with 64bit),
// which e2fsck checks when it replays a copy taken while mounted.
TEST(Ext4Logs, FreshJournalTakesChecksumsVersionThree)
{
    TuningScope tune(1);
    TempDir t;
    std::string img = t.file("f.img"), snap = t.file("snap.img");
    make_ext4(img, 64, "-b 4096");
    ASSERT_EQ(0u, read_jsb(img).incompat);
    FileDev dev;
    ASSERT_TRUE(dev.open(img));
    {
        Mount m(dev);
        ASSERT_EQ(EOK, m.rc);
        ASSERT_EQ(EOK, ext4_recover("/"));
        ASSERT_EQ(EOK, ext4_journal_start("/"));
        ASSERT_EQ(EOK, kit_write("/d/f", pattern(300000, 7)));
        ASSERT_EQ(EOK, ext4kit::jbd2::commit(&dev.bdev));
        copy_image(img, snap);
        ASSERT_EQ(EOK, ext4_journal_stop("/"));
        ASSERT_EQ(EOK, m.umount());
    }
    EXPECT_EQ(0x12u, read_jsb(snap).incompat & 0x1Au);
    std::string dump = debugfs(snap, "logdump");
    EXPECT_NE(std::string::npos, dump.find("commit block")) << dump.substr(0, 1000);
    int st = -1;
    std::string out = run("e2fsck -fy " + shell_quote(snap), &st);
    EXPECT_LE(st, 1) << out;
    std::string report;
    EXPECT_TRUE(fsck_clean(snap, &report)) << report;
    EXPECT_TRUE(debugfs_cat(snap, "/d/f") == pattern(300000, 7));
}
