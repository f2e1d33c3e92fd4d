// Seeded mutations of the metadata of a small image: the kit must answer with error
// codes, never crash, hang or touch memory outside its buffers (run under ASan).
#include "test_util.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>

using namespace kittest;

namespace {

constexpr uint32_t kBs = 1024;

// Walks the tree, reads files, then writes a little: every result is allowed, only
// the process surviving matters.
void exercise(int depth, const std::string& dir, int& budget)
{
    if (depth > 6 || budget <= 0) return;
    ext4_dir d;
    if (ext4_dir_open(&d, dir.c_str()) != EOK) return;
    std::vector<std::pair<std::string, uint8_t>> entries;
    while (const ext4_direntry* e = ext4_dir_entry_next(&d)) {
        if (--budget <= 0) break;
        std::string n(reinterpret_cast<const char*>(e->name), e->name_length);
        if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos) continue;
        entries.emplace_back(n, e->inode_type);
    }
    ext4_dir_close(&d);
    std::vector<char> buf(64 * 1024);
    for (auto& [n, type] : entries) {
        std::string p = dir + (dir.back() == '/' ? "" : "/") + n;
        ext4_stat st{};
        (void)ext4_stat_path(p.c_str(), &st);
        if (type == EXT4_DE_DIR) {
            exercise(depth + 1, p, budget);
        } else if (type == EXT4_DE_SYMLINK) {
            char t[128];
            size_t c = 0;
            (void)ext4_readlink(p.c_str(), t, sizeof t, &c);
        } else {
            ext4_file f;
            if (ext4_fopen(&f, p.c_str(), "rb") == EOK) {
                size_t c = 0;
                for (int i = 0; i < 8 && ext4_fread(&f, buf.data(), buf.size(), &c) == EOK && c; ++i) {
                }
                ext4_fclose(&f);
            }
        }
    }
}

void write_some(uint32_t seed)
{
    std::string data = pattern(20000 + seed % 50000, seed);
    kit_write("/d1/new" + std::to_string(seed % 7), data);
    kit_write("/fresh/dir/file", data);
    (void)ext4_dir_mk("/newdir/sub");
    for (int i = 0; i < 20; ++i) kit_write("/many/extra" + std::to_string(i), "x");
    (void)ext4_fremove("/d1/f3");
    (void)ext4_fremove("/many/name_with_some_length_5");
    (void)ext4_dir_rm("/d1/d2/d3");
    (void)ext4_dir_rm("/newdir/sub");
    ext4_file f;
    if (ext4_fopen(&f, "/d1/f2", "r+b") == EOK) {
        (void)ext4_fseek(&f, 3000, SEEK_SET_EXT4);
        size_t n = 0;
        (void)ext4_fwrite(&f, data.data(), 5000, &n);
        (void)ext4_ftruncate(&f, 100);
        ext4_fclose(&f);
    }
}

} // namespace

// The system's own file system, and today's default ext4 with metadata_csum (where
// most mutations meet a checksum, and some land in its uncovered bytes).
class Fuzz : public ::testing::TestWithParam<bool> {};

TEST_P(Fuzz, MutatedMetadataNeverCrashes)
{
    TempDir t;
    std::string img = t.file("fz.img");
    if (GetParam()) make_ext4(img, 4, "-b 1024");
    else make_fs(img, 4, kBs);
    write_host(t.file("a"), pattern(3000, 1));
    write_host(t.file("b"), pattern(300 * 1024, 2));
    std::string s = "mkdir d1\nmkdir d1/d2\nmkdir d1/d2/d3\nmkdir many\n";
    s += "write " + t.file("a") + " d1/f1\nwrite " + t.file("b") + " d1/f2\nwrite " + t.file("a") + " d1/f3\n";
    s += "symlink d1/ln " + std::string(80, 'y') + "\nsymlink d1/short abc\n";
    for (int i = 0; i < 120; ++i) s += "write " + t.file("a") + " many/name_with_some_length_" + std::to_string(i) + "\n";
    debugfs_script(img, s);
    run("e2fsck -fyD " + shell_quote(img));
    ASSERT_TRUE(fsck_clean(img));
    const std::string pristine = read_host(img);

    // Blocks holding file data are left alone; every other non-zero block is metadata.
    std::set<uint64_t> data_blocks;
    for (const char* f : {"/d1/f1", "/d1/f2", "/d1/f3", "/many/name_with_some_length_0"}) {
        std::istringstream in(debugfs(img, std::string("blocks ") + f));
        uint64_t b;
        while (in >> b) data_blocks.insert(b);
    }
    std::vector<uint64_t> meta;
    for (uint64_t b = 0; b < pristine.size() / kBs; ++b) {
        if (data_blocks.count(b)) continue;
        if (pristine.find_first_not_of('\0', b * kBs) < (b + 1) * kBs) meta.push_back(b);
    }
    ASSERT_GT(meta.size(), 10u);

    std::mt19937 rng(20240601);
    int mounted = 0;
    for (int iter = 0; iter < 300; ++iter) {
        std::string work = pristine;
        int muts = 1 + static_cast<int>(rng() % 6);
        for (int k = 0; k < muts; ++k) {
            uint64_t b = meta[rng() % meta.size()];
            size_t off = b * kBs + rng() % kBs;
            switch (rng() % 3) {
            case 0: work[off] = static_cast<char>(rng()); break;
            case 1: work[off] ^= static_cast<char>(1u << (rng() % 8)); break;
            default: work[off] = static_cast<char>((rng() % 2) ? 0xFF : 0x00); break;
            }
        }
        write_host(img, work);
        FileDev dev;
        ASSERT_TRUE(dev.open(img));
        {
            Mount m(dev, iter % 5 == 0);
            if (m.rc == EOK) {
                ++mounted;
                int budget = 2000;
                exercise(0, "/", budget);
                if (iter % 5 != 0) write_some(static_cast<uint32_t>(iter));
                budget = 2000;
                exercise(0, "/", budget);
            }
        }
        EXPECT_EQ(0u, dev.iface.ph_refctr) << iter;
    }
    EXPECT_GT(mounted, 100);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Fuzz, ::testing::Values(false, true),
                         [](const auto& i) { return std::string(i.param ? "ext4_metadata_csum" : "system"); });
