#include "cardprep/written_regions.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "cardprep/card_device.h"
#include "cardprep/read_back_pieces.h"
#include "cardprep/format_error.h"
#include "cardprep/io_buffer.h"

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
// the digest).
[[gnu::always_inline]] inline void MixStripe(std::array<std::uint64_t, kLanes>& lanes, const std::uint8_t* p) {
  // Unrolled, the lanes stay in registers.
#pragma GCC unroll 8
  for (std::size_t i = 0; i < kLanes; ++i) {
    lanes[i] = Mix(lanes[i] ^ Word(p + 16 * i) ^ kPrime3, Word(p + 16 * i + 8) ^ kPrime2);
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

WrittenRegions::RegionId WrittenRegions::AddRegion(std::int32_t partition, std::uint32_t startSector,
                                                   std::uint32_t sectors, std::string what, ExpectedBytes expected) {
  m_regions.push_back({partition, startSector, sectors, std::move(what), std::move(expected), {}});
  return m_regions.size() - 1;
}

void WrittenRegions::Record(RegionId region, std::uint64_t sector, std::uint32_t count, const std::uint8_t* data) {
  std::vector<Piece>& pieces = m_regions[region].pieces;
  while (count > 0) {
    const std::uint32_t piece = std::min(count, kChunkSectors);
    pieces.push_back({sector, piece, ContentDigest({data, std::size_t{piece} * kSectorSize})});
    sector += piece;
    data += std::size_t{piece} * kSectorSize;
    count -= piece;
  }
}

void WrittenRegions::Forget(RegionId region) { m_regions[region].pieces.clear(); }

std::uint64_t WrittenRegions::RecordedSectors() const {
  std::uint64_t sectors = 0;
  for (const Region& region : m_regions) {
    for (const Piece& piece : region.pieces) sectors += piece.count;
  }
  return sectors;
}

bool WrittenRegions::Verify(CProgress& progress) const {
  const std::uint64_t total = RecordedSectors();
  ReadBackPieces readBack;
  if (!readBack) return Fail(ERR_NO_MEMORY);

  std::vector<std::unique_ptr<SectorDevice>> devices;
  std::vector<PieceOnDevice> pieces;
  std::vector<const Region*> regionOf;
  for (const Region& region : m_regions) {
    if (region.pieces.empty()) continue;
    devices.push_back(OpenCardPartition(region.partition, region.startSector, region.sectors));
    for (const Piece& piece : region.pieces) {
      pieces.push_back({devices.back().get(), &piece});
      regionOf.push_back(&region);
    }
  }

  std::uint64_t done = 0;
  const auto failure = readBack.Check(pieces, [&](const Piece& piece) {
    // A position every 16 MiB.
    done += piece.count;
    if (total != 0 && (done & 0x7FFF) < piece.count) {
      progress.SetPos(static_cast<std::int32_t>(done * 1000 / total));
    }
  });
  if (!failure) {
    progress.SetPos(1000);
    return true;
  }
  const Region& region = *regionOf[failure->index];
  const Piece& piece = *pieces[failure->index].piece;
  if (!failure->unreadable) return ReportDifference(region, piece, failure->found, progress);
  progress.Log("PHY:Verify failed: partition %d (%s): sector %llu (card sector %llu) cannot be read back\n",
               static_cast<int>(region.partition), region.what.c_str(), static_cast<unsigned long long>(piece.sector),
               static_cast<unsigned long long>(region.startSector + piece.sector));
  return Fail(ERR_WRITE);
}

bool WrittenRegions::ReportDifference(const Region& region, const Piece& piece, const std::uint8_t* found,
                                      CProgress& progress) const {
  // The piece's first sector, unless the bytes meant for it can be had again
  // to tell the sector exactly.
  std::uint64_t sector = piece.sector;
  IoBuffer meant(std::size_t{piece.count} * kSectorSize);
  if (meant && region.expected && region.expected(piece.sector, piece.count, meant.data())) {
    for (std::uint32_t s = 0; s < piece.count; ++s) {
      if (std::memcmp(found + std::size_t{s} * kSectorSize, meant.data() + std::size_t{s} * kSectorSize, kSectorSize) !=
          0) {
        sector = piece.sector + s;
        break;
      }
    }
  }
  progress.Log("PHY:Verify failed: partition %d (%s): sector %llu (card sector %llu) does not hold what was written\n",
               static_cast<int>(region.partition), region.what.c_str(), static_cast<unsigned long long>(sector),
               static_cast<unsigned long long>(region.startSector + sector));
  return Fail(ERR_WRITE);
}

}  // namespace cardprep
