#include "cardprep/written_piece.h"

#include <array>
#include <bit>
#include <cstring>

namespace cardprep {

namespace {

constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87u;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Fu;
constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9u;

constexpr std::size_t kLanes = 8;
constexpr std::size_t kStripeBytes = kLanes * 16;

std::uint64_t Word(const std::uint8_t* p) {
  // Native order: the digest is only ever compared within this process.
  std::uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The 128-bit product of a and b folded to 64 bits: one multiply mixes 16
// bytes into a lane.
std::uint64_t Mix(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// Each lane takes 16 bytes of every stripe and chains them, so that where a
// byte sits matters as much as what it is (sectors that change places change
// the digest).  The product alone would forget the lane whenever a word
// cancels the multiplier (data may hold any constant, this one included), so
// the lane and both words are also added in.
[[gnu::always_inline]] inline void MixStripe(std::array<std::uint64_t, kLanes>& lanes, const std::uint8_t* p) {
  // Unrolled, the lanes stay in registers.
#pragma GCC unroll 8
  for (std::size_t i = 0; i < kLanes; ++i) {
    const std::uint64_t chained = lanes[i] ^ Word(p + 16 * i) ^ kPrime3;
    const std::uint64_t second = Word(p + 16 * i + 8);
    lanes[i] = Mix(chained, second ^ kPrime2) + std::rotl(chained, 29) + second;
  }
}

}  // namespace

std::uint64_t ContentDigest(std::span<const std::uint8_t> bytes) {
  // Eight independent lanes keep the multiplier busy.
  std::array<std::uint64_t, kLanes> lanes{};
  for (std::size_t i = 0; i < kLanes; ++i) lanes[i] = kPrime1 * (i + 1) + kPrime2;
  const std::size_t whole = bytes.size() / kStripeBytes;
  for (std::size_t s = 0; s < whole; ++s) MixStripe(lanes, bytes.data() + s * kStripeBytes);
  if (const std::size_t left = bytes.size() % kStripeBytes; left != 0) {
    // The tail padded with zeros; the length below tells it from bytes that
    // are zeros.
    std::array<std::uint8_t, kStripeBytes> tail{};
    std::memcpy(tail.data(), bytes.data() + whole * kStripeBytes, left);
    MixStripe(lanes, tail.data());
  }
  std::uint64_t h = bytes.size() ^ kPrime3;
  for (const std::uint64_t lane : lanes) h = Mix(h ^ lane, kPrime1);
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  h *= kPrime3;
  return h ^ (h >> 32);
}

}  // namespace cardprep
