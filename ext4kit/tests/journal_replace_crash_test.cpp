// Crash consistency of work that frees space: files replaced by shorter and longer
// ones, files removed and their space taken by new files, a directory tree removed and
// made again, a file cut shorter, a file appended to, two files written at once, a file
// replaced on a full card or by more than one transaction can hold. A device that holds
// writes back dies at each of its flushes; after each crash both replays (e2fsck's and
// the kit's) must give a clean file system whose whole tree is one of the states the
// work passed through, no older than the last state whose commit was reported. A file
// open for writing is one unit: the states are those between the kit's calls, except
// while a file is open, where only a forced commit (the full card, the transaction's
// limit) may leave it part written. File data goes out as the service writes cards:
// neighbouring blocks combined into one write.
#include "journal_test_util.h"

#include "journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>

using namespace kittest;

namespace {

// What a path holds: a directory, or the first `len` bytes of pattern `seed`.
struct Node {
    bool dir = false;
    uint32_t seed = 0;
    size_t len = 0;
    bool operator==(const Node&) const = default;
};
using Tree = std::map<std::string, Node>;

// Write: the file written anew ("w"). Append: the version's next `len` bytes added at its
// end ("a"). WriteTwo: `path` and `path2` (version `seed` + 1, `len2` bytes) written
// anew, both open at once, chunks in turn; the second is written on after the first is
// closed.
enum class Op { Write, Append, WriteTwo, Remove, MkDir, RmDir, Truncate };

struct Step {
    Op op;
    const char* path;
    uint32_t seed = 0;
    size_t len = 0;
    // A commit may be forced while the file is open: what it holds after each write
    // is a state too.
    bool forced = false;
    const char* path2 = nullptr;
    size_t len2 = 0;
};

constexpr size_t kMiB = 1 << 20;

// A card made by `before` (and then, with `fill`, filled up to its last block), and
// the work that is cut by the crash, in groups that each end with a commit. With
// `transaction_blocks` the journal's limit of one transaction is that small during the
// work. `commits_in_a_file`: some crash must find a file part written (the forced
// commit does come).
struct Scenario {
    const char* name;
    uint64_t size_mb;
    std::vector<Step> before;
    bool fill;
    std::vector<std::vector<Step>> work;
    uint32_t block_size = kBs;
    uint32_t transaction_blocks = 0;
    bool commits_in_a_file = false;
};

const std::vector<Scenario>& scenarios()
{
    static const std::vector<Scenario> all = {
        // Each group frees space and then needs new space, so that without a commit in
        // between the new data could take blocks that the committed state still uses.
        // /a.bin and /big reach past the double-indirect block, so that replacing them
        // frees map blocks as well as data.
        {"Replacements",
         32,
         {{Op::MkDir, "/old"},
          {Op::MkDir, "/old/sub"},
          {Op::Write, "/a.bin", 1, 5000000},
          {Op::Write, "/big", 2, 5000000},
          {Op::Write, "/b.bin", 3, 300000},
          {Op::Write, "/c.bin", 4, 1000000},
          {Op::Write, "/old/x", 5, 50000},
          {Op::Write, "/old/sub/y", 6, 9000},
          {Op::Write, "/keep", 7, 20000}},
         false,
         {
             // A file replaced by a short one, then a new file that can take the freed
             // space.
             {{Op::Write, "/a.bin", 11, 10000}, {Op::Write, "/new.bin", 12, 3 * kMiB}},
             // A file replaced by a shorter one: the new data may land where the old lay.
             {{Op::Write, "/big", 13, 3 * kMiB}},
             // A file rewritten longer.
             {{Op::Write, "/b.bin", 14, 2 * kMiB}},
             // A file removed, its space taken by a new one.
             {{Op::Remove, "/c.bin"}, {Op::Write, "/d.bin", 15, 1500000}},
             // A tree removed and made again.
             {{Op::Remove, "/old/sub/y"},
              {Op::RmDir, "/old/sub"},
              {Op::Remove, "/old/x"},
              {Op::RmDir, "/old"},
              {Op::MkDir, "/old"},
              {Op::Write, "/old/z", 16, 40000}},
             // A file cut shorter in place, and a replaced file grown again.
             {{Op::Truncate, "/b.bin", 0, 100000}, {Op::Write, "/a.bin", 17, 4 * kMiB}},
             // A file appended to in several writes.
             {{Op::Append, "/keep", 7, 700000}},
             // Two new files open at once.
             {{Op::WriteTwo, "/p1", 18, 600000, false, "/p2", 1200000}},
         }},
        // No free block but those that the replacement itself frees: the journal
        // commits before the new data takes them.
        {"FullCard",
         16,
         {{Op::Write, "/victim", 21, 3 * kMiB}, {Op::Write, "/other", 22, 100000}},
         true,
         {
             {{Op::Write, "/victim", 23, 3 * kMiB, true}},
             {{Op::Remove, "/other"}, {Op::Write, "/n", 24, 100000, true}},
         },
         kBs,
         0,
         true},
        // A file that changes more metadata than a transaction may hold (1 KiB blocks:
        // a map block every 256 KiB), replacing one and written anew, and a new one:
        // the journal commits between two of their writes, never within one.
        {"TransactionLimit",
         24,
         {{Op::Write, "/a.bin", 41, 1 * kMiB}, {Op::Write, "/keep", 42, 30000}},
         false,
         {
             {{Op::Write, "/a.bin", 43, 3 * kMiB, true}},
             {{Op::Write, "/n.bin", 44, 2 * kMiB, true}},
         },
         1024,
         16,
         true},
    };
    return all;
}

constexpr size_t kChunk = 256 * 1024;

// The first `len` bytes of version `seed`.
const std::string& pattern_of(uint32_t seed, size_t len)
{
    static std::map<uint32_t, std::string> cache;
    std::string& p = cache[seed];
    if (p.size() < len) p = pattern(std::max(len, 2 * p.size()), seed);
    return p;
}

// A file open for writing, and what it holds so far.
struct Writer {
    ext4_file f{};
    const char* path;
    uint32_t seed;
    size_t end; // where its version ends
    bool open(const char* mode, Tree* tree)
    {
        if (ext4_fopen(&f, path, mode) != EOK) return false;
        Node& n = (*tree)[path];
        if (mode[0] == 'w') n = Node{false, seed, 0};
        return true;
    }
    bool done(const Tree& tree) const { return tree.at(path).len >= end; }
    // The next chunk.
    bool write(Tree* tree)
    {
        Node& n = (*tree)[path];
        size_t len = std::min(kChunk, end - n.len), w = 0;
        bool ok = ext4_fwrite(&f, pattern_of(seed, end).data() + n.len, len, &w) == EOK && w == len;
        n.len += w;
        return ok;
    }
    bool close() { return ext4_fclose(&f) == EOK; }
};

// Carries out one step through the kit, one kit call at a time; `after_call(tree,
// inside)` sees the tree at every point where the journal may commit: between calls
// while no file is open for writing, and, in a step that may have a commit forced in
// the middle, after each call (`inside`: a file is part written). These are all the
// states a crash can leave. False when a call failed.
template <class Observer>
bool run_step(const Step& s, Tree* tree, Observer after_call)
{
    switch (s.op) {
    case Op::MkDir:
        if (ext4_dir_mk(s.path) != EOK) return false;
        (*tree)[s.path] = Node{true};
        after_call(*tree, false);
        return true;
    case Op::RmDir:
        if (ext4_dir_rm(s.path) != EOK) return false;
        tree->erase(s.path);
        after_call(*tree, false);
        return true;
    case Op::Remove:
        if (ext4_fremove(s.path) != EOK) return false;
        tree->erase(s.path);
        after_call(*tree, false);
        return true;
    case Op::Truncate: {
        ext4_file f;
        if (ext4_fopen(&f, s.path, "r+b") != EOK) return false;
        bool ok = ext4_ftruncate(&f, s.len) == EOK;
        if (ok) (*tree)[s.path].len = s.len;
        ok = ext4_fclose(&f) == EOK && ok;
        after_call(*tree, false);
        return ok;
    }
    case Op::Write:
    case Op::Append: {
        const bool append = s.op == Op::Append;
        Writer w{{}, s.path, s.seed, append ? tree->at(s.path).len + s.len : s.len};
        if (!w.open(append ? "ab" : "wb", tree)) return false;
        bool ok = true;
        for (bool first = true; ok && (first || !w.done(*tree)); first = false) {
            if (s.forced) after_call(*tree, true);
            ok = w.write(tree);
        }
        ok = w.close() && ok;
        after_call(*tree, false);
        return ok;
    }
    case Op::WriteTwo: {
        Writer a{{}, s.path, s.seed, s.len}, b{{}, s.path2, s.seed + 1, s.len2};
        if (!a.open("wb", tree)) return false;
        bool ok = b.open("wb", tree);
        while (ok && !(a.done(*tree) && b.done(*tree))) {
            if (!a.done(*tree)) ok = a.write(tree);
            if (ok && a.done(*tree) && a.f.mp) ok = a.close();
            if (ok && !b.done(*tree)) ok = b.write(tree);
        }
        if (a.f.mp) ok = a.close() && ok;
        if (b.f.mp) ok = b.close() && ok;
        after_call(*tree, false);
        return ok;
    }
    }
    return false;
}

// The states the work passed through, and the index of the last one whose commit
// was reported.
struct History {
    std::vector<Tree> states;
    std::set<size_t> inside; // states with a file part written
    size_t durable = 0;
    bool all_done = true; // every step went through
};

// Mounts as the system does and unmounts at the end. Failures end nothing: the work
// goes on as a copy command would. Returns the flushes the device was asked for.
template <class Work>
long mounted(FileDev& dev, Work work)
{
    {
        Mount m(dev);
        if (m.rc == EOK) {
            int r = ext4_recover("/");
            if ((r == EOK || r == EXT4_ERR_NOTSUP) && ext4_journal_start("/") == EOK) {
                (void)ext4_cache_write_back("/", true);
                work();
                (void)ext4_cache_write_back("/", false);
                (void)ext4_journal_stop("/");
            }
        }
        m.umount();
    }
    return dev.flushes;
}

// Writes the version `seed` of `path` in blocks until the card is full; the length
// written.
size_t fill_with(const char* path, uint32_t seed)
{
    ext4_file f;
    if (ext4_fopen(&f, path, "wb") != EOK) return 0;
    size_t len = 0, w = kBs;
    while (w == kBs) {
        w = 0;
        (void)ext4_fwrite(&f, pattern_of(seed, len + kBs).data() + len, kBs, &w);
        len += w;
    }
    ext4_fclose(&f);
    return len;
}

// Makes the card of a scenario; the tree it holds.
Tree make_card(const std::string& img, const Scenario& sc)
{
    make_fs(img, sc.size_mb, sc.block_size);
    FileDev dev;
    Tree t;
    EXPECT_TRUE(dev.open(img));
    mounted(dev, [&] {
        for (const Step& s : sc.before) EXPECT_TRUE(run_step(s, &t, [](const Tree&, bool) {})) << s.path;
        if (!sc.fill) return;
        // A file that takes a map block can leave single blocks behind: one-block files
        // take them.
        ext4_mount_stats st{};
        for (int n = 0; ext4_mount_point_stats("/", &st) == EOK && st.free_blocks_count > 0 && n < 64; ++n) {
            std::string path = "/fill" + std::to_string(n);
            size_t len = fill_with(path.c_str(), 30 + n);
            if (len > 0) t[path] = Node{false, 30u + n, len};
        }
        EXPECT_EQ(0u, st.free_blocks_count);
    });
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
    return t;
}

struct Crash {
    long flushes_left = -1;
    FileDev::Kept kept = FileDev::Kept::None;
};

// Runs the work on the card that holds `before` over a device that holds writes back
// and dies at flush `crash.flushes_left`, keeping `crash.kept` of what was not flushed.
long run_work(const std::string& img, const Scenario& sc, const Tree& before, const Crash& crash, History* h)
{
    FileDev dev;
    // As the service writes cards: file data of neighbouring blocks in one write.
    dev.combine_bytes = 1u << 20;
    if (!dev.open(img)) return -1;
    dev.hold_writes = true;
    dev.flushes_left = crash.flushes_left;
    Tree tree = before;
    h->states = {tree};
    h->durable = 0;
    auto state = [&](const Tree& t, bool inside) {
        if (inside) h->inside.insert(h->states.size());
        h->states.push_back(t);
    };
    long flushes = mounted(dev, [&] {
        for (const std::vector<Step>& group : sc.work) {
            for (const Step& s : group)
                if (!run_step(s, &tree, state)) h->all_done = false;
            if (ext4kit::jbd2::commit(&dev.bdev) == EOK) h->durable = h->states.size() - 1;
        }
    });
    dev.forget_unflushed(crash.kept);
    return flushes;
}

// A tree as read back: directories, and file contents.
using Found = std::map<std::string, std::optional<std::string>>;

void read_with_kit(const std::string& dir, Found* out)
{
    for (const std::string& name : kit_list(dir)) {
        std::string path = (dir == "/" ? "" : dir) + "/" + name;
        if (path == "/lost+found") continue;
        ext4_stat st{};
        if (ext4_stat_path(path.c_str(), &st) != EOK) {
            (*out)[path] = std::string("(stat failed)");
            continue;
        }
        if ((st.mode & EXT4_INODE_MODE_TYPE_MASK) == EXT4_INODE_MODE_DIRECTORY) {
            (*out)[path] = std::nullopt;
            read_with_kit(path, out);
        } else {
            std::string d;
            if (kit_read(path, &d) != EOK) d = "(read failed)";
            (*out)[path] = std::move(d);
        }
    }
}

Found read_with_debugfs(const TempDir& t, const std::string& img)
{
    namespace fs = std::filesystem;
    const std::string dest = t.file("rdump");
    fs::remove_all(dest);
    fs::create_directory(dest);
    debugfs(img, "rdump / " + dest);
    Found out;
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
        std::string path = e.path().string().substr(dest.size());
        if (path.rfind("/lost+found", 0) == 0) continue;
        if (e.is_directory()) out[path] = std::nullopt;
        else out[path] = read_host(e.path().string());
    }
    return out;
}

// Names what was found in the terms of the work: which version of which file.
Tree identify(const Found& found, const History& h)
{
    Tree t;
    for (const auto& [path, content] : found) {
        if (!content) {
            t[path] = Node{true};
            continue;
        }
        Node n{false, 0xFFFFFFFFu, content->size()}; // foreign data unless a version matches
        std::set<uint32_t> seeds;
        for (const Tree& s : h.states) {
            auto it = s.find(path);
            if (it != s.end() && !it->second.dir) seeds.insert(it->second.seed);
        }
        for (uint32_t seed : seeds)
            if (pattern_of(seed, content->size()).compare(0, content->size(), *content) == 0) n.seed = seed;
        t[path] = n;
    }
    return t;
}

std::string describe(const Tree& t)
{
    std::ostringstream o;
    for (const auto& [path, n] : t) {
        o << "  " << path;
        if (n.dir) o << "/";
        else if (n.seed == 0xFFFFFFFFu) o << ": " << n.len << " bytes of foreign data";
        else o << ": " << n.len << " bytes of version " << n.seed;
        o << "\n";
    }
    return o.str();
}

// The tree is one of the states, no older than the durable one; the state's index
// (the number of states when none matches).
size_t expect_a_state(const std::string& who, const Found& found, const History& h)
{
    const Tree t = identify(found, h);
    size_t match = h.states.size();
    for (size_t i = h.states.size(); i-- > 0;) {
        if (h.states[i] == t) {
            match = i;
            break;
        }
    }
    EXPECT_LT(match, h.states.size()) << who << ": the tree is none of the states the work passed through:\n"
                                      << describe(t) << "last committed state:\n"
                                      << describe(h.states[h.durable]);
    if (match < h.states.size()) {
        EXPECT_GE(match, h.durable) << who << ": state " << match << " is older than the committed state "
                                    << h.durable << ":\n" << describe(t);
    }
    return match;
}

// True when a replay found a file part written.
bool check_after_crash(const TempDir& t, const std::string& img, const std::string& kit, const History& h)
{
    std::string report;
    copy_image(img, kit);

    int st = -1;
    std::string out = run("e2fsck -fy " + shell_quote(img), &st);
    EXPECT_LE(st, 1) << out;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
    bool inside = h.inside.count(expect_a_state("e2fsck", read_with_debugfs(t, img), h)) != 0;

    int rc = kit_recover(kit);
    EXPECT_TRUE(rc == EOK || rc == EXT4_ERR_NOTSUP) << rc;
    EXPECT_TRUE(fsck_clean(kit, &report)) << report;
    FileDev dev;
    EXPECT_TRUE(dev.open(kit));
    Mount m(dev, true);
    EXPECT_EQ(EOK, m.rc);
    if (m.rc != EOK) return inside;
    Found found;
    read_with_kit("/", &found);
    return h.inside.count(expect_a_state("kit", found, h)) != 0 || inside;
}

// Every flush when there are at most 2 * `ends`; else the first and last `ends` and a
// stride through the middle.
std::vector<long> crash_points(long total, long ends)
{
    std::set<long> ks;
    for (long k = 0; k < std::min(total, ends); ++k) ks.insert(k);
    for (long k = std::max(0L, total - ends); k < total; ++k) ks.insert(k);
    long stride = std::max(1L, total / (2 * ends));
    for (long k = ends; k < total; k += stride) ks.insert(k);
    return {ks.begin(), ks.end()};
}

// When the journal commits: at the end of every group only (the work of a copy
// list between two commits), or at every operation boundary. Where the device dies:
// at every flush, or at the first and last `ends` and a stride through the rest; it
// keeps none of the writes it held, or also (`every_kept`) the last only, or all but
// the first.
struct Policy {
    const char* name;
    uint32_t commit_blocks;
    uint32_t interval_ms;
    long ends;
    bool every_kept;
};

void PrintTo(const Scenario& sc, std::ostream* os) { *os << sc.name; }
void PrintTo(const Policy& p, std::ostream* os) { *os << p.name; }

const Policy kAfterEachGroup{"AfterEachGroup", 1u << 30, 3600000, 1000, true};
const Policy kAtEveryOperation{"AtEveryOperation", 1, 0, 6, false};

class ReplacingFiles : public ::testing::TestWithParam<std::tuple<Scenario, Policy>> {};

TEST_P(ReplacingFiles, EveryOutcomeOfACrashIsAState)
{
    const auto& [sc, p] = GetParam();
    TuningScope tune(p.commit_blocks, p.interval_ms);

    TempDir t;
    std::string pristine = t.file("pristine.img"), img = t.file("c.img"), kit = t.file("k.img");
    const Tree before = make_card(pristine, sc);
    if (HasFailure()) return;
    ext4kit::jbd2::Tuning limited = ext4kit::jbd2::tuning();
    limited.transaction_blocks = sc.transaction_blocks;
    ext4kit::jbd2::set_tuning(limited); // TuningScope puts it back

    copy_image(pristine, img);
    History whole;
    const long flushes = run_work(img, sc, before, Crash{}, &whole);
    ASSERT_TRUE(whole.all_done) << "the work did not go through";
    ASSERT_EQ(whole.states.size() - 1, whole.durable) << "the last state was not committed";
    {
        std::string report;
        ASSERT_TRUE(fsck_clean(img, &report)) << report;
        FileDev dev;
        ASSERT_TRUE(dev.open(img));
        Mount m(dev, true);
        ASSERT_EQ(EOK, m.rc);
        Found found;
        read_with_kit("/", &found);
        EXPECT_TRUE(whole.states.back() == identify(found, whole)) << describe(identify(found, whole));
    }

    bool part_written = false;
    for (FileDev::Kept kept : {FileDev::Kept::None, FileDev::Kept::LastOnly, FileDev::Kept::AllButFirst}) {
        if (kept != FileDev::Kept::None && !p.every_kept) break;
        for (long k : crash_points(flushes, p.ends)) {
            SCOPED_TRACE("dies at flush " + std::to_string(k) + " of " + std::to_string(flushes) + ", keeping " +
                         (kept == FileDev::Kept::None ? "none" : kept == FileDev::Kept::LastOnly ? "the last" : "all but the first") +
                         " of the unflushed writes");
            copy_image(pristine, img);
            History h;
            run_work(img, sc, before, Crash{k, kept}, &h);
            part_written = check_after_crash(t, img, kit, h) || part_written;
            if (HasFailure()) return;
        }
    }
    if (sc.commits_in_a_file) {
        EXPECT_TRUE(part_written) << "no crash found a file part written";
    }
}

INSTANTIATE_TEST_SUITE_P(Commits, ReplacingFiles,
                         ::testing::Values(std::make_tuple(scenarios()[0], kAfterEachGroup),
                                           std::make_tuple(scenarios()[0], kAtEveryOperation),
                                           std::make_tuple(scenarios()[1], kAfterEachGroup),
                                           std::make_tuple(scenarios()[2], kAtEveryOperation)),
                         [](const auto& i) {
                             return std::string(std::get<0>(i.param).name) + std::get<1>(i.param).name;
                         });

} // namespace
