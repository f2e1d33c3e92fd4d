// mkfs: a fresh file system through the system's own creator, and the
// geometry it computed.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>

#include "ext4part/ext3_partition.h"
#include "tools/tavrix-ext4/commands.h"

namespace tavrix_ext4 {
namespace {

[[nodiscard]] int Usage(const char* why) {
  std::fprintf(stderr, "tavrix-ext4: mkfs: %s\nusage: mkfs [--size BYTES] [--label L] [--no-journal]\n", why);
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

void PrintGeometry(const CExt3Partition& part) {
  const MkfsInfo& info = part.m_MkfsInfo;
  const MkfsAux& aux = part.m_MkfsAux;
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
  std::printf("Features: compat 0x%04X incompat 0x%04X ro_compat 0x%04X\n", info.FeatureCompat,
              info.FeatureIncompat, info.FeatureRoCompat);
  std::printf("Label: %s\n", info.Label);
  std::printf("SuperblockBackups:");
  for (std::uint32_t g = 1; g < aux.GroupCount; ++g) {
    if (ext4_sb_sparse(g))
      std::printf(" %" PRIu64, aux.FirstDataBlock + std::uint64_t{g} * info.BlocksPerGroup);
  }
  std::printf("\n");
}

}  // namespace

int RunMkfs(const ImageLocation& image, const Args& args) {
  std::optional<std::uint64_t> size;
  std::string label;
  bool journal = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--size" && i + 1 < args.size()) {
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

  CExt3Partition part;
  std::string error;
  if (!BindForCreate(image, size, part, &error)) {
    std::fprintf(stderr, "tavrix-ext4: %s\n", error.c_str());
    return 1;
  }
  part.m_MkfsInfo.WithJournal = journal;
  std::memcpy(part.m_MkfsInfo.Label, label.data(), label.size());
  const std::int32_t rc = part.CreateFileSystem();
  if (rc != 0) {
    const std::string why = rc == kMkfsZeroLength ? std::string("the file-system length is zero") : KitError(rc);
    std::fprintf(stderr, "tavrix-ext4: mkfs %s: %s\n", image.path.c_str(), why.c_str());
    return 1;
  }
  PrintGeometry(part);
  return 0;
}

}  // namespace tavrix_ext4
