// The card's file-system creator: the parameters of a creation, completed by
// it, and the layout values it computed.  It decides the card's geometry and
// feature set; the kit's ext4_mkfs writes them onto a partition.
#pragma once

#include <array>
#include <cstdint>

#include "core/result.h"
#include "ext4part/ext3_partition.h"

// Parameters of the file-system creation.  0 in a field with a default means
// "compute it" (a Length of 0: the partition's); Create leaves the completed
// values here.
struct MkfsInfo {
  std::uint64_t Length = 0;
  std::uint32_t BlockSize = 4096;
  std::uint32_t BlocksPerGroup = 0;
  std::uint32_t InodesPerGroup = 0;
  std::uint32_t InodeSize = 0;
  std::uint32_t InodeCount = 0;
  std::uint32_t JournalBlocks = 0;
  std::uint16_t FeatureRoCompat = 0;
  std::uint16_t FeatureCompat = 0;
  std::uint16_t FeatureIncompat = 0;
  std::uint32_t ReservedGdtBlocks = 0;
  std::uint16_t DescSize = 0;
  // All zero: a random UUID / hash seed of the new file system's own.
  std::array<std::uint8_t, 16> Uuid{};
  std::array<std::uint8_t, 16> HashSeed{};
  bool WithJournal = true;
  char Label[17] = {};
};

// Layout values computed by the creation.
struct MkfsAux {
  std::uint32_t FirstDataBlock = 0;
  std::uint64_t TotalBlocks = 0;
  std::uint32_t InodeTableBlocks = 0;
  std::uint32_t GroupCount = 0;
  std::uint32_t DescBlocks = 0;
};

// The number a failed Create gives for a length of zero.
inline constexpr std::int32_t kMkfsZeroLength = -1;

class CCardMkfs {
 public:
  // Gives `part` a fresh, empty ext4 file system, reporting progress to its
  // sink.  A failure (ERR_EXT4_CREATE) has the format's line with the number
  // of what failed, which is also its cause: -1 for a zero length, 12 when a
  // working buffer cannot be had, 22 when the parameters cannot make a file
  // system, 5 when the system gives no random bytes for the UUID, else the
  // failing kit call's code.
  [[nodiscard]] Status Create(CExt3Partition& part);

  MkfsInfo m_Info{};
  MkfsAux m_Aux{};

 private:
  // 0, or the number of what failed.
  [[nodiscard]] std::int32_t Make(CExt3Partition& part);
};
