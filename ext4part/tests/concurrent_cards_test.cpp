// Several partitions, each over an image of its own and each on a thread of its
// own, created, mounted on "/", changed, listed and unmounted at the same time, as
// the service's sessions do with their cards: every file system ends up exactly as
// its own thread left it, and a card that fails on one thread leaves the others
// unharmed.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ext4part/mount_calls.h"
#include "ext4part/tests/test_support.h"
#include "protocol/copy_list_record.h"
#include "tests/faulty_block_device.h"

namespace {

using namespace ext4test;

constexpr int kCards = 4;
constexpr int kRounds = 3;

std::string Bytes(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
std::string Content(std::size_t size, std::uint32_t seed) { return Bytes(Pattern(size, seed)); }

// One card and what its thread did to it: the files it should hold (ext4 path to
// bytes), its directories, and every step that failed, in words.
class CardWork {
 public:
  CardWork(const TempDir& dir, int card) : m_dir(dir), m_card(card), m_image(dir.File(Name("card.img"))) {}

  const std::string& Image() const { return m_image; }
  const std::map<std::string, std::string>& Files() const { return m_files; }
  const std::vector<std::string>& Directories() const { return m_dirs; }
  const std::vector<std::string>& Failures() const { return m_failures; }
  const RecordingProgress& Log() const { return m_log; }

  void Create() {
    const std::int32_t rc = CreateImage(m_image, 24 * kMiB);
    if (rc != 0) Fail("CreateFileSystem", rc);
  }

  // Binds a fresh partition to the image and mounts it; false when it did not mount.
  bool Mount() {
    m_partition = OpenPartition(m_image);
    if (!m_partition) return Fail("OpenPartition failed");
    m_partition->m_pProgress = &m_log;
    return Told(m_partition->Mount(), m_log) || Fail("Mount failed");
  }
  bool Unmount() {
    const bool done = Told(m_partition->Unmount(), m_log) || Fail("Unmount failed");
    m_partition.reset();
    return done;
  }
  CExt3Partition& Partition() { return *m_partition; }

  // Round 0 makes the tree, round 1 changes it in every way a copy can, round 2
  // copies a list in through CopyToDisk (which mounts itself) and lists the tree.
  void Round(int round) {
    const std::string top = "/t" + std::to_string(m_card);
    switch (round) {
      case 0:
        MakeDirectory(top + "/a/b");
        for (std::size_t i = 0; i < kSizes.size(); ++i) Write(top + "/a/f" + std::to_string(i), kSizes[i], i, "wb");
        Write(top + "/a/b/deep", 9000, 10, "wb");
        Write(top + "/keep", 120000, 11, "wb");
        break;
      case 1:
        Write(top + "/a/f1", 250000, 20, "wb");  // replaced, larger
        Shrink(top + "/a/f4", 5000);
        Remove(top + "/a/f2");
        Staged(top + "/keep", 70000, 21, true);
        Staged(top + "/a/f3", 40000, 22, false);  // dropped: stays as it was
        Staged(top + "/new", 33000, 23, true);
        MakeDirectory(top + "/gone");
        RemoveDirectory(top + "/gone");
        break;
      default:
        break;
    }
  }

  // CopyToDisk, which mounts and unmounts on its own.
  void CopyIn() {
    const std::string list = CopyListFile();
    auto partition = OpenPartition(m_image);
    if (!partition) {
      Fail("OpenPartition failed");
      return;
    }
    partition->m_pProgress = &m_log;
    if (!Told(Ext4Commands(*partition).CopyToDisk(list.c_str()), m_log)) Fail("CopyToDisk failed");
  }

  // The records of a copy list that puts two host files below the card's top
  // folder, one of them over a file that is there already.
  std::string CopyListFile() {
    const std::string top = "/t" + std::to_string(m_card);
    std::vector<std::pair<std::string, std::string>> records;
    for (const auto& [target, seed] : {std::pair{top + "/copied/one", 30u}, std::pair{top + "/a/b/deep", 31u}}) {
      const std::string host = m_dir.File(Name(std::to_string(seed)));
      std::string bytes = Content(60000 + seed, seed + 100 * static_cast<std::uint32_t>(m_card));
      std::ofstream(host, std::ios::binary) << bytes;
      records.emplace_back(host, target);
      m_files[target] = bytes;
    }
    m_dirs.push_back(top + "/copied");
    std::vector<std::uint8_t> list(records.size() * kCopyListRecordSize);
    for (std::size_t i = 0; i < records.size(); ++i) {
      const bool encoded = EncodeCopyListRecord(
          records[i].first, records[i].second,
          std::span<std::uint8_t, kCopyListRecordSize>(list.data() + i * kCopyListRecordSize, kCopyListRecordSize));
      if (!encoded) Fail("EncodeCopyListRecord failed");
    }
    const std::string path = m_dir.File(Name("copy.list"));
    WriteFile(path, list);
    return path;
  }

  // The paths of ListTree (files only), sorted.
  std::vector<std::string> Listing() {
    const std::string path = m_dir.File(Name("listing"));
    const platform::Handle file = platform::OpenHostFile(path, platform::FileAccess::CreateAlways);
    bool writeFailed = false;
    if (!Told(Ext4Commands(*m_partition).ListTree(file, "/", false, &writeFailed), m_log) || writeFailed) {
      Fail("ListTree failed");
    }
    platform::Close(file);
    std::vector<std::string> lines;
    std::istringstream in(Bytes(ReadFile(path)));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  bool Fail(const std::string& what, int rc) { return Fail(what + ": " + std::to_string(rc)); }
  bool Fail(const std::string& what) {
    m_failures.push_back(what);
    return false;
  }

 private:
  static constexpr std::array<std::size_t, 6> kSizes{0, 1, 4095, 4096, 70000, 300000};

  std::string Name(const std::string& name) const { return "card" + std::to_string(m_card) + "-" + name; }

  void MakeDirectory(const std::string& path) {
    if (const int rc = ext4_dir_mk(path.c_str()); rc != EXT4_ERR_OK) Fail("mkdir " + path, rc);
    for (std::string p = path; p.size() > 1; p = p.substr(0, p.rfind('/'))) {
      if (std::find(m_dirs.begin(), m_dirs.end(), p) == m_dirs.end()) m_dirs.push_back(p);
    }
  }
  void RemoveDirectory(const std::string& path) {
    if (const int rc = ext4_dir_rm(path.c_str()); rc != EXT4_ERR_OK) Fail("rmdir " + path, rc);
    std::erase(m_dirs, path);
  }
  void Write(const std::string& path, std::size_t size, std::size_t seed, const char* mode) {
    const std::string bytes = Content(size, static_cast<std::uint32_t>(seed + 1000 * m_card));
    ext4_file f{};
    int rc = ext4_fopen(&f, path.c_str(), mode);
    if (rc == EXT4_ERR_OK) {
      rc = ext4_fwrite(&f, bytes.data(), bytes.size(), nullptr);
      const int closed = ext4_fclose(&f);
      if (rc == EXT4_ERR_OK) rc = closed;
    }
    if (rc != EXT4_ERR_OK) Fail("write " + path, rc);
    m_files[path] = bytes;
  }
  void Shrink(const std::string& path, std::uint64_t size) {
    ext4_file f{};
    int rc = ext4_fopen(&f, path.c_str(), "r+b");
    if (rc == EXT4_ERR_OK) {
      rc = ext4_ftruncate(&f, size);
      const int closed = ext4_fclose(&f);
      if (rc == EXT4_ERR_OK) rc = closed;
    }
    if (rc != EXT4_ERR_OK) Fail("truncate " + path, rc);
    m_files[path].resize(size);
  }
  void Remove(const std::string& path) {
    if (const int rc = ext4_fremove(path.c_str()); rc != EXT4_ERR_OK) Fail("remove " + path, rc);
    m_files.erase(path);
  }
  void Staged(const std::string& path, std::size_t size, std::size_t seed, bool keep) {
    const std::string bytes = Content(size, static_cast<std::uint32_t>(seed + 1000 * m_card));
    ext4_file f{};
    int rc = ext4_fopen_staged(&f, path.c_str());
    if (rc == EXT4_ERR_OK) {
      rc = ext4_fwrite(&f, bytes.data(), bytes.size(), nullptr);
      const int ended = keep ? ext4_fclose(&f) : ext4_fdiscard(&f, path.c_str());
      if (rc == EXT4_ERR_OK) rc = ended;
    }
    if (rc != EXT4_ERR_OK) Fail("staged " + path, rc);
    if (keep) m_files[path] = bytes;
  }

  const TempDir& m_dir;
  int m_card;
  std::string m_image;
  std::unique_ptr<CExt3Partition> m_partition;
  RecordingProgress m_log;
  std::map<std::string, std::string> m_files;
  std::vector<std::string> m_dirs;
  std::vector<std::string> m_failures;
};

// The whole work of one card's thread; `mounted` is passed by every thread once
// per round, with its card mounted (or its mount failed), so that all cards are
// mounted on "/" at once while they work.
void RunCard(CardWork& work, std::barrier<>& mounted, std::vector<std::string>* listing) {
  work.Create();
  for (int round = 0; round < kRounds; ++round) {
    const bool up = work.Mount();
    mounted.arrive_and_wait();
    if (!up) continue;
    work.Round(round);
    if (round == kRounds - 1) *listing = work.Listing();
    static_cast<void>(work.Unmount());
  }
  if (work.Failures().empty()) work.CopyIn();
}

// The image's tree as debugfs dumps it, against what its thread wrote.
void ExpectTree(const CardWork& work, const TempDir& dir, int card) {
  EXPECT_TRUE(E2fsckClean(work.Image()));
  const std::string out = dir.File("dump" + std::to_string(card));
  std::filesystem::create_directory(out);
  const CommandResult dump = RunCommand("debugfs -R " + Quote("rdump / " + out) + " " + Quote(work.Image()));
  ASSERT_EQ(dump.status, 0) << dump.output;
  std::map<std::string, std::string> files;
  std::vector<std::string> dirs;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(out)) {
    const std::string path = "/" + std::filesystem::relative(entry.path(), out).string();
    if (path.starts_with("/lost+found")) continue;
    if (entry.is_directory()) {
      dirs.push_back(path);
    } else {
      files[path] = Bytes(ReadFile(entry.path().string()));
    }
  }
  std::vector<std::string> expectedDirs = work.Directories();
  std::sort(dirs.begin(), dirs.end());
  std::sort(expectedDirs.begin(), expectedDirs.end());
  EXPECT_EQ(dirs, expectedDirs);
  EXPECT_EQ(files.size(), work.Files().size());
  for (const auto& [path, bytes] : work.Files()) {
    const auto it = files.find(path);
    EXPECT_TRUE(it != files.end() && it->second == bytes) << path << " differs or is missing";
  }
}

std::vector<std::string> Paths(const std::map<std::string, std::string>& files) {
  std::vector<std::string> paths;
  for (const auto& [path, bytes] : files) paths.push_back(path);
  return paths;
}

TEST(ConcurrentCards, FourCardsMountedOnSlashAtOnceEachEndAsTheirThreadLeftThem) {
  TempDir dir;
  std::vector<std::unique_ptr<CardWork>> cards;
  for (int i = 0; i < kCards; ++i) cards.push_back(std::make_unique<CardWork>(dir, i));
  std::vector<std::vector<std::string>> listings(kCards);
  std::barrier mounted(kCards);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCards; ++i) {
    threads.emplace_back([&, i] { RunCard(*cards[i], mounted, &listings[i]); });
  }
  for (std::thread& t : threads) t.join();

  for (int i = 0; i < kCards; ++i) {
    SCOPED_TRACE("card " + std::to_string(i));
    const CardWork& work = *cards[i];
    EXPECT_EQ(work.Failures(), std::vector<std::string>{}) << work.Log().AllLines();
    // The listing, taken before the copy list went in, shows this card's files only.
    std::vector<std::string> listed = Paths(work.Files());
    std::erase_if(listed, [](const std::string& p) { return p.find("/copied/") != std::string::npos; });
    EXPECT_EQ(listings[i], listed);
    ExpectTree(work, dir, i);
  }
}

// One card fails every write from the middle of its second round on, while the
// other cards are mounted and working: its thread sees the failure, its card is
// consistent again after the journal's replay on its next mount, and the others
// end clean and whole.
TEST(ConcurrentCards, OneFailingCardLeavesTheOthersClean) {
  TempDir dir;
  constexpr int kFailing = 2;
  std::vector<std::unique_ptr<CardWork>> cards;
  for (int i = 0; i < kCards; ++i) cards.push_back(std::make_unique<CardWork>(dir, i));
  std::vector<std::vector<std::string>> listings(kCards);
  std::barrier mounted(kCards);
  bool failingSawFailure = false;
  bool failingRemounted = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < kCards; ++i) {
    if (i != kFailing) {
      threads.emplace_back([&, i] { RunCard(*cards[i], mounted, &listings[i]); });
      continue;
    }
    threads.emplace_back([&] {
      CardWork& work = *cards[kFailing];
      work.Create();
      tavrix::testing::FaultyBlockDevice device;
      // Round 0 as the others; round 1 with the device failing halfway through.
      bool up = work.Mount();
      mounted.arrive_and_wait();
      if (up) {
        work.Round(0);
        static_cast<void>(work.Unmount());
      }
      up = work.Mount();
      if (up) device.Install(work.Partition().m_BlockDevIface);
      mounted.arrive_and_wait();
      if (up) {
        ext4_file f{};
        if (ext4_fopen(&f, "/t2/halfway", "wb") == EXT4_ERR_OK) {
          const std::string bytes = Content(200000, 7);
          size_t done = 0;
          failingSawFailure |= ext4_fwrite(&f, bytes.data(), bytes.size() / 2, &done) != EXT4_ERR_OK;
          device.FailWritesFromNow();
          failingSawFailure |= ext4_fwrite(&f, bytes.data(), bytes.size() / 2, &done) != EXT4_ERR_OK;
          failingSawFailure |= ext4_fclose(&f) != EXT4_ERR_OK;
        }
        failingSawFailure |= !Told(work.Partition().Unmount(), *work.Partition().m_pProgress);
      }
      // The last round: this thread's "/" is free again, and the mount replays
      // what the journal holds.
      failingRemounted = work.Mount();
      mounted.arrive_and_wait();
      if (failingRemounted) failingRemounted = work.Unmount();
    });
  }
  for (std::thread& t : threads) t.join();

  EXPECT_TRUE(failingSawFailure) << cards[kFailing]->Log().AllLines();
  EXPECT_TRUE(failingRemounted) << cards[kFailing]->Log().AllLines();
  EXPECT_TRUE(E2fsckClean(cards[kFailing]->Image()));
  for (int i = 0; i < kCards; ++i) {
    if (i == kFailing) continue;
    SCOPED_TRACE("card " + std::to_string(i));
    const CardWork& work = *cards[i];
    EXPECT_EQ(work.Failures(), std::vector<std::string>{}) << work.Log().AllLines();
    ExpectTree(work, dir, i);
  }
}

// A thread whose unmount fails with "/" still held keeps that stale mount point to
// itself: another thread's mount neither sees it nor touches that partition's
// device, and the next mount on the thread that left it releases it.
thread_local bool t_failNextUmount = false;
thread_local int t_umountCalls = 0;

int UmountThatMayFail(const char* mountPoint) {
  ++t_umountCalls;
  if (t_failNextUmount) {
    t_failNextUmount = false;
    return EXT4_ERR_IO;  // and "/" stays mounted, as a kit might leave it
  }
  return ext4_umount(mountPoint);
}

TEST(ConcurrentCards, AStaleMountPointStaysWithItsThread) {
  TempDir dir;
  const std::string imageA = dir.File("a.img"), imageB = dir.File("b.img");
  ASSERT_EQ(CreateImage(imageA, 16 * kMiB), 0);
  ASSERT_EQ(CreateImage(imageB, 16 * kMiB), 0);
  const ext4part::MountCalls saved = ext4part::g_MountCalls;
  ext4part::g_MountCalls.umount = &UmountThatMayFail;

  std::barrier stale(2), done(2);
  bool staleLeft = false, remounted = false, mountedB = false, unmountedB = false;
  int umountCallsOfMountB = -1;
  std::thread a([&] {
    auto partition = OpenPartition(imageA);
    staleLeft = partition && partition->Mount().ok();
    if (staleLeft) {
      t_failNextUmount = true;
      staleLeft = !partition->Unmount().ok() && partition->m_BlockDevIface.ph_refctr != 0;
    }
    stale.arrive_and_wait();
    done.arrive_and_wait();
    remounted = partition && partition->Mount().ok() && partition->Unmount().ok();
  });
  std::thread b([&] {
    stale.arrive_and_wait();
    auto partition = OpenPartition(imageB);
    t_umountCalls = 0;
    mountedB = partition && partition->Mount().ok();
    umountCallsOfMountB = t_umountCalls;
    unmountedB = mountedB && partition->Unmount().ok();
    done.arrive_and_wait();
  });
  a.join();
  b.join();
  ext4part::g_MountCalls = saved;

  ASSERT_TRUE(staleLeft);
  EXPECT_TRUE(mountedB);
  EXPECT_EQ(umountCallsOfMountB, 0);
  EXPECT_TRUE(unmountedB);
  EXPECT_TRUE(remounted);
  EXPECT_TRUE(E2fsckClean(imageA));
  EXPECT_TRUE(E2fsckClean(imageB));
}

}  // namespace
