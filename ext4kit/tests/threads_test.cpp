// Several threads, each with a card of its own, use the kit at the same time under
// the same device name and mount point: each thread sees only what it registered
// and mounted, and each file system ends up as its own thread left it.
#include "journal_test_util.h"

#include <gtest/gtest.h>

#include <array>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

using namespace kittest;

namespace {

constexpr int kThreads = 4;

// What one thread saw while its card was mounted, checked once all have ended.
struct Seen {
    int mount = -1;
    int write = -1;
    int mkdir = -1;
    int staged = -1;
    int remove = -1;
    std::string read;
    std::vector<std::string> root;
    std::vector<std::string> dir;
    int close = -1;
};

std::string own(int thread, int n) { return pattern(50000 + 4096 * thread + n, 100 * thread + n); }

int staged_replace(const char* path, const std::string& data)
{
    ext4_file f;
    int rc = ext4_fopen_staged(&f, path);
    if (rc == EOK) {
        rc = ext4_fwrite(&f, data.data(), data.size(), nullptr);
        const int closed = ext4_fclose(&f);
        if (rc == EOK) rc = closed;
    }
    return rc;
}

} // namespace

// Every thread mounts its own image on "/" as "kitdev"; all four are mounted at once
// before any of them works, and each works while the others do.
TEST(KitThreads, EachThreadMountsItsOwnCardOnTheSameNames)
{
    TempDir t;
    std::array<std::string, kThreads> images;
    for (int i = 0; i < kThreads; ++i) {
        images[i] = t.file("card" + std::to_string(i) + ".img");
        make_fs(images[i], 16);
    }
    std::array<Seen, kThreads> seen;
    std::barrier all_mounted(kThreads);
    std::barrier all_worked(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            Seen& s = seen[i];
            Session session(images[i]);
            s.mount = session.rc;
            all_mounted.arrive_and_wait();
            const std::string dir = "/d" + std::to_string(i);
            if (s.mount == EOK) {
                s.write = kit_write("/mine", own(i, 0));
                s.mkdir = ext4_dir_mk(dir.c_str());
                if (s.mkdir == EOK && s.write == EOK) s.write = kit_write(dir + "/gone", own(i, 1));
                s.staged = staged_replace("/mine", own(i, 2));
                s.remove = ext4_fremove((dir + "/gone").c_str());
                (void)kit_read("/mine", &s.read);
                s.root = kit_list("/");
                s.dir = kit_list(dir);
            }
            all_worked.arrive_and_wait();
            s.close = session.close();
        });
    }
    for (std::thread& th : threads) th.join();

    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE("thread " + std::to_string(i));
        const Seen& s = seen[i];
        EXPECT_EQ(EOK, s.mount);
        EXPECT_EQ(EOK, s.write);
        EXPECT_EQ(EOK, s.mkdir);
        EXPECT_EQ(EOK, s.staged);
        EXPECT_EQ(EOK, s.remove);
        EXPECT_TRUE(s.read == own(i, 2));
        EXPECT_EQ(s.root, (std::vector<std::string>{"d" + std::to_string(i), "lost+found", "mine"}));
        EXPECT_TRUE(s.dir.empty());
        EXPECT_EQ(EOK, s.close);
        std::string report;
        EXPECT_TRUE(fsck_clean(images[i], &report)) << report;
        EXPECT_TRUE(debugfs_cat(images[i], "/mine") == own(i, 2));
        EXPECT_EQ(debugfs_list(images[i], "/"), (std::vector<std::string>{"d" + std::to_string(i), "lost+found", "mine"}));
    }
}

// Each thread reads back the refusal that it met, not the one another thread met
// meanwhile; both are about features the kit does not know, whose names the kit
// writes out itself.
TEST(KitThreads, EachThreadReadsItsOwnRefusal)
{
    TempDir t;
    // Beside filetype (0x2), which the file system has.
    const std::array<const char*, 2> bits{"0x20000000", "0x40000000"};
    std::array<std::string, 2> images;
    for (size_t i = 0; i < images.size(); ++i) {
        images[i] = t.file("refused" + std::to_string(i) + ".img");
        make_fs(images[i], 8);
        debugfs(images[i], "ssv feature_incompat " + std::to_string(std::stoul(bits[i], nullptr, 16) | 0x2), true);
    }
    std::array<int, 2> rc{-1, -1};
    std::array<std::string, 2> why;
    std::barrier both_refused(2);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < images.size(); ++i) {
        threads.emplace_back([&, i] {
            FileDev dev;
            rc[i] = dev.open(images[i]) ? Mount(dev).rc : -1;
            both_refused.arrive_and_wait();
            why[i] = ext4_last_refusal();
        });
    }
    for (std::thread& th : threads) th.join();
    for (size_t i = 0; i < images.size(); ++i) {
        EXPECT_EQ(EXT4_ERR_NOTSUP, rc[i]);
        EXPECT_EQ(std::string("unknown incompat feature ") + bits[i], why[i]);
    }
    // This thread refused nothing.
    EXPECT_STREQ("", ext4_last_refusal());
}
