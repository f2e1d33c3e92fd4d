// The partitions of a prepared card, by their entries in its DriveInfo
// record (entry 0 is the whole card).  The ext4 commands work on the data
// partition; the client's help speaks of the same numbers.
#pragma once

#include <cstddef>
#include <cstdint>

enum class CardPartition : std::int32_t {
  Whole = 0,
  Fat = 1,
  Boot = 2,
  RootA = 3,
  RootB = 4,
  RootC = 5,
  Data = 6,
  Extra = 7,
};

// The index into DriveInfo's arrays.
inline constexpr std::size_t Entry(CardPartition partition) { return static_cast<std::size_t>(partition); }
// The partition's number (as SelectPartition and the log lines take it).
inline constexpr std::int32_t PartitionNumber(CardPartition partition) { return static_cast<std::int32_t>(partition); }
