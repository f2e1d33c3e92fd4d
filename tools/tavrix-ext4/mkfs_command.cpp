// mkfs: a fresh file system through the system's own creator, and the
// geometry it computed.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "ext4part/card_mkfs.h"
#include "ext4part/ext3_partition.h"
#include "platform/platform.h"
#include "tools/tavrix-ext4/commands.h"

namespace tavrix_ext4 {
namespace {

[[nodiscard]] int Usage(const char* why) {
  std::fprintf(stderr,
               "tavrix-ext4: mkfs: %s\nusage: mkfs [--size BYTES] [--label L] [--no-journal]\n"
               "       mkfs --features ext4 [--size BYTES] [--label L] [--no-journal] [--block-size N]\n",
               why);
  return 2;
}

[[nodiscard]] bool ParseBytes(const std::string& text, std::uint64_t* value) {
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

void PrintGeometry(const CCardMkfs& mkfs) {
  const MkfsInfo& info = mkfs.m_Info;
  const MkfsAux& aux = mkfs.m_Aux;
  std::printf("Length: %" PRIu64 "\n", info.Length);
  std::printf("BlockSize: %" PRIu32 "\n", info.BlockSize);
  std::printf("TotalBlocks: %" PRIu64 "\n", aux.TotalBlocks);
  std::printf("GroupCount: %" PRIu32 "\n", aux.GroupCount);
  std::printf("BlocksPerGroup: %" PRIu32 "\n", info.BlocksPerGroup);
  std::printf("InodesPerGroup: %" PRIu32 "\n", info.InodesPerGroup);
  std::printf("Inodes: %" PRIu64 "\n", std::uint64_t{info.InodesPerGroup} * aux.GroupCount);
  std::printf("InodeCount: %" PRIu32 "\n", info.InodeCount);
  std::printf("InodeSize: %" PRIu32 "\n", info.InodeSize);
  std::printf("InodeTableBlocks: %" PRIu32 "\n", aux.InodeTableBlocks);
  std::printf("DescBlocks: %" PRIu32 "\n", aux.DescBlocks);
  std::printf("JournalBlocks: %" PRIu32 "\n", info.WithJournal ? info.JournalBlocks : 0);
  std::printf("Features: compat 0x%04X incompat 0x%04X ro_compat 0x%04X\n", info.FeatureCompat, info.FeatureIncompat,
              info.FeatureRoCompat);
  std::printf("Label: %s\n", info.Label);
  std::printf("SuperblockBackups:");
  for (std::uint32_t g = 1; g < aux.GroupCount; ++g) {
    if (ext4_sb_sparse(g)) std::printf(" %" PRIu64, aux.FirstDataBlock + std::uint64_t{g} * info.BlocksPerGroup);
  }
  std::printf("\n");
}

// Today's default ext4 through the kit's own creator; a fresh UUID and hash seed.
int RunMkfsExt4(const ImageLocation& image, std::optional<std::uint64_t> size, const std::string& label, bool journal,
                std::uint32_t blockSize) {
  CExt3Partition part;
  std::string error;
  if (!BindForCreate(image, size, part, &error)) {
    std::fprintf(stderr, "tavrix-ext4: %s\n", error.c_str());
    return 1;
  }
  ext4_mkfs_info info{};
  info.block_size = blockSize;
  info.no_journal = !journal;
  if (!platform::RandomBytes(info.uuid, sizeof info.uuid) ||
      !platform::RandomBytes(info.hash_seed, sizeof info.hash_seed)) {
    std::fprintf(stderr, "tavrix-ext4: mkfs %s: the system gives no random bytes for the UUID\n", image.path.c_str());
    return 1;
  }
  info.uuid[6] = static_cast<std::uint8_t>((info.uuid[6] & 0x0F) | 0x40);  // version 4
  info.uuid[8] = static_cast<std::uint8_t>((info.uuid[8] & 0x3F) | 0x80);  // variant
  std::memcpy(info.label, label.data(), label.size());
  const int rc = ext4_mkfs(&part.m_BlockDev, &info);
  if (rc != EXT4_ERR_OK) {
    std::fprintf(stderr, "tavrix-ext4: mkfs %s: %s\n", image.path.c_str(), KitError(rc).c_str());
    return 1;
  }
  std::printf("Length: %" PRIu64 "\n", info.length);
  std::printf("BlockSize: %" PRIu32 "\n", info.block_size);
  std::printf("TotalBlocks: %" PRIu64 "\n", info.length / info.block_size);
  std::printf("JournalBlocks: %" PRIu32 "\n", info.journal_blocks);
  std::printf("Features: ext4 (extent, flex_bg, 64bit, metadata_csum, huge_file, dir_nlink, extra_isize)\n");
  std::printf("Label: %s\n", info.label);
  return 0;
}

}  // namespace

int RunMkfs(const ImageLocation& image, const Args& args) {
  std::optional<std::uint64_t> size;
  std::string label;
  bool journal = true;
  bool ext4 = false;
  std::uint32_t blockSize = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--features" && i + 1 < args.size()) {
      if (args[++i] != "ext4") return Usage("--features takes ext4");
      ext4 = true;
    } else if (a == "--block-size" && i + 1 < args.size()) {
      std::uint64_t v = 0;
      if (!ParseBytes(args[++i], &v) || v > 65536) return Usage("--block-size takes 1024, 2048, 4096 ...");
      blockSize = static_cast<std::uint32_t>(v);
    } else if (a == "--size" && i + 1 < args.size()) {
      std::uint64_t v = 0;
      if (!ParseBytes(args[++i], &v)) return Usage("--size takes a number of bytes");
      size = v;
    } else if (a == "--label" && i + 1 < args.size()) {
      label = args[++i];
      if (label.size() > 16) return Usage("a label has at most 16 bytes");
    } else if (a == "--no-journal") {
      journal = false;
    } else {
      return Usage(("unknown argument " + a).c_str());
    }
  }

  if (ext4) return RunMkfsExt4(image, size, label, journal, blockSize);
  if (blockSize != 0) return Usage("--block-size goes with --features ext4");

  CExt3Partition part;
  std::string error;
  if (!BindForCreate(image, size, part, &error)) {
    std::fprintf(stderr, "tavrix-ext4: %s\n", error.c_str());
    return 1;
  }
  CCardMkfs mkfs;
  mkfs.m_Info.WithJournal = journal;
  std::memcpy(mkfs.m_Info.Label, label.data(), label.size());
  if (const Status made = mkfs.Create(part); !made) {
    const std::int32_t rc = made.failure().cause;
    const std::string why = rc == kMkfsZeroLength ? std::string("the file-system length is zero") : KitError(rc);
    std::fprintf(stderr, "tavrix-ext4: mkfs %s: %s\n", image.path.c_str(), why.c_str());
    return 1;
  }
  PrintGeometry(mkfs);
  return 0;
}

}  // namespace tavrix_ext4
