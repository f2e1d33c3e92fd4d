// What the full format wrote to the card, kept so that it can be read back:
// a digest of every piece of at most 1 MiB as it went to the card.  Keeping
// digests instead of re-reading the sources makes the read-back cost one read
// of the written bytes (compressed images are not unpacked again); the
// sources are read again only to name the first differing sector once a
// digest differs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "cardprep/written_piece.h"
#include "core/progress.h"

namespace cardprep {

struct Card;

// The bytes meant for `count` sectors at partition-relative `sector`; false
// when they cannot be had again.
using ExpectedBytes = std::function<bool(std::uint64_t sector, std::uint32_t count, std::uint8_t* out)>;

class WrittenRegions {
 public:
  using RegionId = std::size_t;

  // A partition (its number, where it starts on the card and its length in
  // sectors) that writes are recorded for; `what` names it in the log line.
  RegionId AddRegion(std::int32_t partition, std::uint32_t startSector, std::uint32_t sectors, std::string what,
                     ExpectedBytes expected);
  // Records a write that went through: `count` sectors of `data` at
  // partition-relative `sector`.
  void Record(RegionId region, std::uint64_t sector, std::uint32_t count, const std::uint8_t* data);
  // Where one of several copies of the same bytes went.
  struct Copy {
    RegionId region;
    std::uint64_t sector;
  };
  // Records the same `count` sectors of `data` written at every one of
  // `copies` (an image's copies), hashing them once.
  void RecordCopies(std::span<const Copy> copies, std::uint32_t count, const std::uint8_t* data);
  // Drops what was recorded for `region` (a copy that is done again).
  void Forget(RegionId region);

  std::uint64_t RecordedSectors() const;

  // Reads every recorded piece back from the card (through OpenCardPartition)
  // and compares it; positions 0 to 1000 go to the card's sink.  Fails with
  // ERR_WRITE and a line naming the partition and the first sector, in
  // region order, that differs or cannot be read.  Reading overlaps hashing
  // on a second thread (joined before this returns).
  [[nodiscard]] Status Verify(Card& card) const;

 private:
  using Piece = WrittenPiece;
  struct Region {
    std::int32_t partition;
    std::uint32_t startSector;
    std::uint32_t sectors;
    std::string what;
    ExpectedBytes expected;
    std::vector<Piece> pieces;
  };
  [[nodiscard]] static Failure Difference(const Region& region, const Piece& piece, const std::uint8_t* found);
  std::vector<Region> m_regions;
};

}  // namespace cardprep
