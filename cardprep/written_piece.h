// A piece of what the full format wrote, as it went to the card, and the
// digest that tells later whether the card still holds it.
#pragma once

#include <cstdint>
#include <span>

namespace cardprep {

// A 64-bit digest of bytes, fast enough to hash a card's worth while it is
// written; it tells lost, stale and changed data from what was meant, not a
// forger's.
std::uint64_t ContentDigest(std::span<const std::uint8_t> bytes);

// A piece as it went to the card: `count` sectors (at most a chunk) at
// partition-relative `sector`, and the digest of their bytes.
struct WrittenPiece {
  std::uint64_t sector;
  std::uint32_t count;
  std::uint64_t digest;
};

}  // namespace cardprep
