// Logs that Linux wrote and that were damaged afterwards (one checksum byte flipped):
// the kit's replay leaves the same blocks as e2fsck -E journal_only, the superblock's
// state included, so that the lost transaction is noticed by the next check.
#include "journal_format.h"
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

// Three transactions, each ended by sync.
const char* const kThreeWrites = "echo one > a; sync; mkdir d; echo two > d/b; sync; head -c 20000 /dev/urandom > c; sync";
// The same, the second one a removal of a directory Linux logged: it revokes its blocks.
const char* const kRemoval = "mkdir d; for i in $(seq 1 200); do echo $i > d/file_with_a_long_name_$i; done; sync"
                             "; rm -rf d; sync; echo x > e; sync";

// Transactions Linux committed and did not yet write home for good: a copy of the
// image taken after sync while it is mounted, as a power cut would leave it. Empty
// when this process cannot loop-mount.
std::string kernel_log(const TempDir& t, const std::string& work, std::string* why)
{
    std::string img = t.file("linux.img"), snap = t.file("snap.img"), mnt = t.file("mnt");
    make_ext4(img, 64, "-b 4096 -O metadata_csum");
    const std::string script = "set -e; mkdir -p " + shell_quote(mnt) + "; mount -o loop " + shell_quote(img) + " " +
                               shell_quote(mnt) + "; cd " + shell_quote(mnt) + "; " + work + "; cp --sparse=always " +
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

// StaleDescriptor: a descriptor that fails its checksum, its commit older than the one
// before it, as blocks left over from an earlier use of the log are.
enum class Flip { CommitChecksum, DescriptorChecksum, RevokeChecksum, FirstCopy, StaleDescriptor };

struct DamageCase {
    const char* name;
    const char* work; // what Linux does on the mounted file system
    Flip flip;
    size_t transaction; // index among the committed transactions of the log
    uint16_t state;     // s_state e2fsck leaves
    const char* note;   // part of the kit's line about it ("": the log is sound)
};

const DamageCase kCases[] = {
    {"middle_commit", kThreeWrites, Flip::CommitChecksum, 1, 0x3, "its commit block fails its checksum): replay stopped"},
    {"last_commit", kThreeWrites, Flip::CommitChecksum, 2, 0x3, "its commit block fails its checksum): replay stopped"},
    {"middle_descriptor", kThreeWrites, Flip::DescriptorChecksum, 1, 0x0, "descriptor block fails its checksum): nothing"},
    {"last_descriptor", kThreeWrites, Flip::DescriptorChecksum, 2, 0x0, "descriptor block fails its checksum): nothing"},
    {"middle_copy", kThreeWrites, Flip::FirstCopy, 1, 0x0, "logged copy of a block fails its checksum): that block"},
    {"stale_descriptor", kThreeWrites, Flip::StaleDescriptor, 1, 0x1, ""},
    {"revoke", kRemoval, Flip::RevokeChecksum, 1, 0x0, "revoke block fails its checksum): nothing"},
};

} // namespace

class DamagedKernelLogs : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedKernelLogs, ReplayedAndMarkedAsE2fsckDoes)
{
    const DamageCase& c = GetParam();
    if (!kernel_mounts_available()) GTEST_SKIP() << "a loop mount needs root";
    TempDir t;
    std::string why;
    std::string snap = kernel_log(t, c.work, &why);
    if (snap.empty()) GTEST_SKIP() << why;
    ASSERT_NE(0u, fs_incompat(snap) & 0x4) << "Linux left nothing to replay";
    ASSERT_EQ(0x12u, read_jsb(snap).incompat & 0x1Au) << "not a checksums v3 log";

    std::vector<LogBlock> blocks = log_blocks(snap);
    std::vector<LogBlock> descriptors, commits, revokes;
    for (const LogBlock& b : blocks) (b.type == 1 ? descriptors : b.type == 2 ? commits : revokes).push_back(b);
    ASSERT_GE(commits.size(), 3u) << debugfs(snap, "logdump");
    ASSERT_GE(descriptors.size(), 3u);
    // Linux puts a removal's revoke block into whichever transaction its timing
    // makes (under load a later one): the damaged transaction is the one that holds it.
    const bool byRevoke = c.flip == Flip::RevokeChecksum;
    if (byRevoke) {
        ASSERT_FALSE(revokes.empty()) << debugfs(snap, "logdump");
    }
    const uint32_t tid = byRevoke ? revokes[0].tid : commits[c.transaction].tid;
    if (!byRevoke) {
        ASSERT_EQ(tid, descriptors[c.transaction].tid);
    }
    uint32_t jblock = 0;
    size_t offset = 0;
    switch (c.flip) {
    case Flip::CommitChecksum: jblock = commits[c.transaction].at, offset = 0x10; break;
    case Flip::DescriptorChecksum: jblock = descriptors[c.transaction].at, offset = kBs - 4; break;
    case Flip::RevokeChecksum: jblock = revokes[0].at, offset = kBs - 4; break;
    case Flip::FirstCopy: jblock = descriptors[c.transaction].at + 1, offset = 100; break;
    case Flip::StaleDescriptor: {
        jblock = descriptors[c.transaction].at, offset = kBs - 4;
        const uint64_t commit_at = journal_blocks(snap).at(commits[c.transaction].at);
        std::string commit = read_block(snap, commit_at);
        ext4kit::jbd2::Super jsb;
        ext4kit::jbd2::super_decode(reinterpret_cast<const uint8_t*>(read_block(snap, journal_blocks(snap).at(0)).data()),
                                    &jsb);
        put_be32_at(&commit, 0x30, 0);
        put_be32_at(&commit, 0x34, 1); // second 1 of 1970
        const auto* raw = reinterpret_cast<const uint8_t*>(commit.data());
        put_be32_at(&commit, 0x10,
                    ext4kit::jbd2::block_checksum(ext4kit::jbd2::csum_seed(jsb), std::span(raw, commit.size()), 0x10));
        write_block(snap, commit_at, commit);
        break;
    }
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
    const bool damaged = *c.note != '\0';
    const char* e2fsck_says = c.flip == Flip::CommitChecksum ? "was corrupt" : "checksum error";
    EXPECT_EQ(damaged, out.find(e2fsck_says) != std::string::npos) << out;

    EXPECT_EQ(EOK, kit_recover(kit));
    const std::string note = ext4_last_replay_damage();
    if (damaged) {
        EXPECT_NE(std::string::npos, note.find("journal transaction " + std::to_string(tid) + " ")) << note;
        EXPECT_NE(std::string::npos, note.find(c.note)) << note;
    } else {
        EXPECT_EQ("", note);
    }

    EXPECT_EQ("", differs_beyond_bookkeeping(read_host(kit), read_host(fsck)));
    EXPECT_EQ(c.state, fs_state(fsck)) << "e2fsck changed how it marks a damaged log";
    EXPECT_EQ(fs_state(fsck), fs_state(kit));
    EXPECT_EQ(0u, fs_incompat(kit) & 0x4);
    EXPECT_EQ(0u, read_jsb(kit).start);
    EXPECT_EQ(read_jsb(fsck).sequence, read_jsb(kit).sequence);
    // What the next check makes of it: after damage e2fsck -n checks it in full and
    // does not call it clean, not even without -f.
    std::string verdict = run("e2fsck -n " + shell_quote(kit) + " 2>&1", &st);
    EXPECT_EQ(damaged, verdict.find(": clean,") == std::string::npos) << verdict;
    EXPECT_EQ(damaged, verdict.find("Pass 5") != std::string::npos) << verdict;
}

INSTANTIATE_TEST_SUITE_P(Flips, DamagedKernelLogs, ::testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A sound log says nothing, and the state stays clean.
TEST(DamagedKernelLogs, SoundLogLeavesNoNote)
{
    if (!kernel_mounts_available()) GTEST_SKIP() << "a loop mount needs root";
    TempDir t;
    std::string why;
    std::string snap = kernel_log(t, kRemoval, &why);
    if (snap.empty()) GTEST_SKIP() << why;
    ASSERT_NE(0u, fs_incompat(snap) & 0x4);
    EXPECT_EQ(EOK, kit_recover(snap));
    EXPECT_STREQ("", ext4_last_replay_damage());
    EXPECT_EQ(0x1u, fs_state(snap));
    std::string report;
    EXPECT_TRUE(fsck_clean(snap, &report)) << report;
}
