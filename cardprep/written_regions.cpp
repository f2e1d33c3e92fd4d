#include "cardprep/written_regions.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "cardprep/card_device.h"
#include "cardprep/digest_check_thread.h"
#include "cardprep/format_error.h"
#include "cardprep/io_buffer.h"

namespace cardprep {

namespace {

constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87u;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Fu;
constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9u;

std::uint64_t Word(const std::uint8_t* p) {
  // Native order: the digest is only ever compared within this process.
  std::uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  return w;
}

std::uint64_t Round(std::uint64_t lane, std::uint64_t word) { return std::rotl(lane + word * kPrime2, 31) * kPrime1; }

}  // namespace

std::uint64_t ContentDigest(std::span<const std::uint8_t> bytes) {
  // Four independent lanes keep the multiplier busy.
  std::uint64_t lanes[4] = {kPrime1 + kPrime2, kPrime2, 0, 0 - kPrime1};
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  for (; left >= 32; left -= 32, p += 32) {
    lanes[0] = Round(lanes[0], Word(p));
    lanes[1] = Round(lanes[1], Word(p + 8));
    lanes[2] = Round(lanes[2], Word(p + 16));
    lanes[3] = Round(lanes[3], Word(p + 24));
  }
  std::uint64_t h = std::rotl(lanes[0], 1) + std::rotl(lanes[1], 7) + std::rotl(lanes[2], 12) + std::rotl(lanes[3], 18);
  for (const std::uint64_t lane : lanes) h = (h ^ Round(0, lane)) * kPrime1 + kPrime3;
  h += bytes.size();
  for (; left >= 8; left -= 8, p += 8) h = std::rotl(h ^ Round(0, Word(p)), 27) * kPrime1 + kPrime3;
  for (; left > 0; --left, ++p) h = std::rotl(h ^ (*p * kPrime3), 11) * kPrime1;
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

std::size_t FirstDifferentPiece(const std::uint8_t* data, std::span<const WrittenPiece> pieces) {
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::size_t bytes = std::size_t{pieces[i].count} * kSectorSize;
    if (ContentDigest({data, bytes}) != pieces[i].digest) return i;
    data += bytes;
  }
  return pieces.size();
}

namespace {

// Pieces that follow each other on the card are read in one request of up to
// this many sectors: fewer, larger reads where a card reader takes each one
// as a round trip.
constexpr std::uint32_t kReadSectors = 4 * kChunkSectors;

// The pieces from the start of `pieces` that one request can read: each
// begins where the one before ends.
std::span<const WrittenPiece> BackToBack(std::span<const WrittenPiece> pieces) {
  std::size_t n = 1;
  std::uint32_t sectors = pieces[0].count;
  while (n < pieces.size() && pieces[n].sector == pieces[n - 1].sector + pieces[n - 1].count &&
         sectors + pieces[n].count <= kReadSectors) {
    sectors += pieces[n].count;
    ++n;
  }
  return pieces.first(n);
}

std::uint32_t SectorsOf(std::span<const WrittenPiece> pieces) {
  std::uint32_t sectors = 0;
  for (const WrittenPiece& piece : pieces) sectors += piece.count;
  return sectors;
}

// `count` more sectors compared; a position every 16 MiB.
void Advance(CProgress& progress, std::uint64_t& done, std::uint64_t total, std::uint32_t count) {
  done += count;
  if (total != 0 && (done & 0x7FFF) < count) progress.SetPos(static_cast<std::int32_t>(done * 1000 / total));
}

}  // namespace

bool WrittenRegions::Verify(CProgress& progress) const {
  const std::uint64_t total = RecordedSectors();
  std::array<IoBuffer, 2> buffers{IoBuffer(std::size_t{kReadSectors} * kSectorSize),
                                  IoBuffer(std::size_t{kReadSectors} * kSectorSize)};
  if (!buffers[0] || !buffers[1]) return Fail(ERR_NO_MEMORY);
  // Declared after the buffers: joined before they are released.
  DigestCheckThread checker;

  // The pieces in the checker's hands, one request's worth.
  struct Handed {
    const Region* region = nullptr;
    std::span<const Piece> pieces;
    const std::uint8_t* data = nullptr;
  };
  Handed handed;
  std::uint64_t done = 0;
  // Waits for the checker; false once a piece it had differs (reported).
  const auto settle = [&]() -> bool {
    if (handed.region == nullptr) return true;
    const Handed settled = std::exchange(handed, Handed{});
    const std::size_t different = checker.Wait();
    if (different < settled.pieces.size()) {
      const std::uint8_t* found = settled.data;
      for (std::size_t i = 0; i < different; ++i) found += std::size_t{settled.pieces[i].count} * kSectorSize;
      return ReportDifference(*settled.region, settled.pieces[different], found, progress);
    }
    for (const Piece& piece : settled.pieces) Advance(progress, done, total, piece.count);
    return true;
  };

  std::size_t next = 0;  // the buffer the checker does not have
  for (const Region& region : m_regions) {
    if (region.pieces.empty()) continue;
    const auto device = OpenCardPartition(region.partition, region.startSector, region.sectors);
    const std::span<const Piece> pieces = region.pieces;
    for (std::size_t first = 0; first < pieces.size();) {
      const std::span<const Piece> run = BackToBack(pieces.subspan(first));
      first += run.size();
      std::uint8_t* const data = buffers[next].data();
      const bool read =
          device->IsOpen() && device->Read(static_cast<std::int32_t>(run[0].sector), SectorsOf(run), data);
      // What came before is settled first: the first difference in region
      // order is the one reported.
      if (!settle()) return false;
      if (!read) {
        if (!CheckOneByOne(region, *device, run, data, progress, done, total)) return false;
        continue;
      }
      checker.Start(data, run);
      handed = {&region, run, data};
      next ^= 1;
    }
  }
  if (!settle()) return false;
  progress.SetPos(1000);
  return true;
}

bool WrittenRegions::CheckOneByOne(const Region& region, SectorDevice& device, std::span<const Piece> pieces,
                                   std::uint8_t* buffer, CProgress& progress, std::uint64_t& done,
                                   std::uint64_t total) const {
  // A request over several pieces failed: each is read alone to tell which
  // sector cannot be read, and the ones before it are still compared.
  for (const Piece& piece : pieces) {
    if (!device.IsOpen() || !device.Read(static_cast<std::int32_t>(piece.sector), piece.count, buffer)) {
      progress.Log("PHY:Verify failed: partition %d (%s): sector %llu (card sector %llu) cannot be read back\n",
                   static_cast<int>(region.partition), region.what.c_str(),
                   static_cast<unsigned long long>(piece.sector),
                   static_cast<unsigned long long>(region.startSector + piece.sector));
      return Fail(ERR_WRITE);
    }
    if (FirstDifferentPiece(buffer, {&piece, 1}) == 0) return ReportDifference(region, piece, buffer, progress);
    Advance(progress, done, total, piece.count);
  }
  return true;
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
