// Logs that Linux wrote and that were damaged afterwards (one checksum byte flipped):
// the kit's replay leaves the same blocks as e2fsck -E journal_only, the superblock's
// state included, so that the lost transaction is noticed by the next check.
#include "journal_test_util.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace kittest;

namespace {

// One block of the log as debugfs logdump lists it.
struct LogBlock {
    uint32_t tid;
    uint32_t type; // 1 descriptor, 2 commit, 5 revoke
    uint32_t at;   // journal block
};

std::vector<LogBlock> log_blocks(const std::string& img)
{
    std::vector<LogBlock> out;
    std::istringstream in(debugfs(img, "logdump"));
    std::string line;
    while (std::getline(in, line)) {
        LogBlock b{};
        if (std::sscanf(line.c_str(), "Found expected sequence %u, type %u (%*[^)]) at block %u", &b.tid, &b.type,
                        &b.at) == 3)
            out.push_back(b);
    }
    return out;
}

uint16_t fs_state(const std::string& img)
{
    const std::string sb = read_block(img, 0);
    return static_cast<uint16_t>(static_cast<uint8_t>(sb.at(1024 + 0x3A)) |
                                 (static_cast<uint8_t>(sb.at(1024 + 0x3B)) << 8));
}

// Three transactions Linux committed and did not yet write home for good: a copy of
// the image taken after sync while it is mounted, as a power cut would leave it.
// Empty when this process cannot loop-mount.
std::string kernel_log(const TempDir& t, std::string* why)
{
    std::string img = t.file("linux.img"), snap = t.file("snap.img"), mnt = t.file("mnt");
    make_ext4(img, 64, "-b 4096 -O metadata_csum");
    const std::string script = "set -e; mkdir -p " + shell_quote(mnt) + "; mount -o loop " + shell_quote(img) + " " +
                               shell_quote(mnt) + "; cd " + shell_quote(mnt) +
                               "; echo one > a; sync; mkdir d; echo two > d/b; sync"
                               "; head -c 20000 /dev/urandom > c; sync; cp --sparse=always " +
                               shell_quote(img) + " " + shell_quote(snap) + "; cd /; umount " + shell_quote(mnt);
    int st = -1;
    std::string out = run("bash -c " + shell_quote(script), &st);
    if (st != 0) {
        run("umount " + shell_quote(mnt));
        *why = "no loop mount here: " + out;
        return "";
    }
    return snap;
}

enum class Flip { CommitChecksum, DescriptorChecksum, FirstCopy };

struct DamageCase {
    const char* name;
    Flip flip;
    size_t transaction; // index among the committed transactions of the log
    uint16_t state;     // s_state e2fsck leaves
    const char* note;   // part of the kit's line about it
};

const DamageCase kCases[] = {
    {"middle_commit", Flip::CommitChecksum, 1, 0x3, "its commit block fails its checksum): replay stopped"},
    {"last_commit", Flip::CommitChecksum, 2, 0x3, "its commit block fails its checksum): replay stopped"},
    {"middle_descriptor", Flip::DescriptorChecksum, 1, 0x0, "descriptor block fails its checksum): nothing"},
    {"last_descriptor", Flip::DescriptorChecksum, 2, 0x0, "descriptor block fails its checksum): nothing"},
    {"middle_copy", Flip::FirstCopy, 1, 0x0, "logged copy of a block fails its checksum): that block"},
};

} // namespace

class DamagedKernelLogs : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedKernelLogs, ReplayedAndMarkedAsE2fsckDoes)
{
    const DamageCase& c = GetParam();
    if (!kernel_mounts_available()) GTEST_SKIP() << "a loop mount needs root";
    TempDir t;
    std::string why;
    std::string snap = kernel_log(t, &why);
    if (snap.empty()) GTEST_SKIP() << why;
    ASSERT_NE(0u, fs_incompat(snap) & 0x4) << "Linux left nothing to replay";
    ASSERT_EQ(0x12u, read_jsb(snap).incompat & 0x1Au) << "not a checksums v3 log";

    std::vector<LogBlock> blocks = log_blocks(snap);
    std::vector<LogBlock> descriptors, commits;
    for (const LogBlock& b : blocks) (b.type == 1 ? descriptors : commits).push_back(b);
    ASSERT_GE(commits.size(), 3u) << debugfs(snap, "logdump");
    ASSERT_GE(descriptors.size(), 3u);
    const uint32_t tid = commits[c.transaction].tid;
    ASSERT_EQ(tid, descriptors[c.transaction].tid);
    uint32_t jblock = 0;
    size_t offset = 0;
    switch (c.flip) {
    case Flip::CommitChecksum: jblock = commits[c.transaction].at, offset = 0x10; break;
    case Flip::DescriptorChecksum: jblock = descriptors[c.transaction].at, offset = kBs - 4; break;
    case Flip::FirstCopy: jblock = descriptors[c.transaction].at + 1, offset = 100; break;
    }
    const uint64_t phys = journal_blocks(snap).at(jblock);
    std::string blk = read_block(snap, phys);
    blk[offset] ^= 1;
    write_block(snap, phys, blk);

    std::string kit = t.file("kit.img"), fsck = t.file("fsck.img");
    copy_image(snap, kit);
    copy_image(snap, fsck);
    int st = -1;
    std::string out = run("e2fsck -y -E journal_only " + shell_quote(fsck) + " 2>&1", &st);
    ASSERT_EQ(0, st) << out;
    EXPECT_NE(std::string::npos, out.find(c.flip == Flip::CommitChecksum ? "was corrupt" : "checksum error")) << out;

    EXPECT_EQ(EOK, kit_recover(kit));
    const std::string note = ext4_last_replay_damage();
    EXPECT_NE(std::string::npos, note.find("journal transaction " + std::to_string(tid) + " ")) << note;
    EXPECT_NE(std::string::npos, note.find(c.note)) << note;

    EXPECT_EQ("", differs_beyond_bookkeeping(read_host(kit), read_host(fsck)));
    EXPECT_EQ(c.state, fs_state(fsck)) << "e2fsck changed how it marks a damaged log";
    EXPECT_EQ(fs_state(fsck), fs_state(kit));
    EXPECT_EQ(0u, fs_incompat(kit) & 0x4);
    EXPECT_EQ(0u, read_jsb(kit).start);
    EXPECT_EQ(read_jsb(fsck).sequence, read_jsb(kit).sequence);
    // What the next check makes of it: e2fsck -n checks it in full and does not call it
    // clean, not even without -f.
    std::string verdict = run("e2fsck -n " + shell_quote(kit) + " 2>&1", &st);
    EXPECT_EQ(std::string::npos, verdict.find(", clean,")) << verdict;
    EXPECT_NE(std::string::npos, verdict.find("Pass 5")) << verdict;
}

INSTANTIATE_TEST_SUITE_P(Flips, DamagedKernelLogs, ::testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A sound log says nothing, and the state stays clean.
TEST(DamagedKernelLogs, SoundLogLeavesNoNote)
{
    if (!kernel_mounts_available()) GTEST_SKIP() << "a loop mount needs root";
    TempDir t;
    std::string why;
    std::string snap = kernel_log(t, &why);
    if (snap.empty()) GTEST_SKIP() << why;
    ASSERT_NE(0u, fs_incompat(snap) & 0x4);
    EXPECT_EQ(EOK, kit_recover(snap));
    EXPECT_STREQ("", ext4_last_replay_damage());
    EXPECT_EQ(0x1u, fs_state(snap));
    std::string report;
    EXPECT_TRUE(fsck_clean(snap, &report)) << report;
}
