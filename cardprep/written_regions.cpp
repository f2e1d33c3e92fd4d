#include "cardprep/written_regions.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "cardprep/card_device.h"
#include "cardprep/card.h"
#include "core/io_buffer.h"
#include "cardprep/read_back_pieces.h"

namespace cardprep {

WrittenRegions::RegionId WrittenRegions::AddRegion(std::int32_t partition, std::uint32_t startSector,
                                                   std::uint32_t sectors, std::string what, ExpectedBytes expected) {
  m_regions.push_back({partition, startSector, sectors, std::move(what), std::move(expected), {}});
  return m_regions.size() - 1;
}

void WrittenRegions::Record(RegionId region, std::uint64_t sector, std::uint32_t count, const std::uint8_t* data) {
  const Copy copy{region, sector};
  RecordCopies({&copy, 1}, count, data);
}

void WrittenRegions::RecordCopies(std::span<const Copy> copies, std::uint32_t count, const std::uint8_t* data) {
  for (std::uint64_t done = 0; done < count;) {
    const std::uint32_t piece = std::min(static_cast<std::uint32_t>(count - done), kChunkSectors);
    const std::uint64_t digest = ContentDigest({data + done * kSectorSize, std::size_t{piece} * kSectorSize});
    for (const Copy& copy : copies) m_regions[copy.region].pieces.push_back({copy.sector + done, piece, digest});
    done += piece;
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

Status WrittenRegions::Verify(Card& card) const {
  CProgress& progress = card.Progress();
  const std::uint64_t total = RecordedSectors();
  ReadBackPieces readBack;
  if (!readBack) return Fail(ERR_NO_MEMORY, "PHY:Verify failed: no memory for the read-back buffers\n");

  std::vector<std::unique_ptr<SectorDevice>> devices;
  std::vector<PieceOnDevice> pieces;
  std::vector<const Region*> regionOf;
  for (const Region& region : m_regions) {
    if (region.pieces.empty()) continue;
    devices.push_back(OpenCardPartition(card.m_Drive, region.partition, region.startSector, region.sectors));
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
    return Ok();
  }
  const Region& region = *regionOf[failure->index];
  const Piece& piece = *pieces[failure->index].piece;
  if (!failure->unreadable) return Difference(region, piece, failure->found);
  return Fail(ERR_WRITE, "PHY:Verify failed: partition %d (%s): sector %llu (card sector %llu) cannot be read back\n",
              static_cast<int>(region.partition), region.what.c_str(), static_cast<unsigned long long>(piece.sector),
              static_cast<unsigned long long>(region.startSector + piece.sector));
}

Failure WrittenRegions::Difference(const Region& region, const Piece& piece, const std::uint8_t* found) {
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
  return Fail(ERR_WRITE,
              "PHY:Verify failed: partition %d (%s): sector %llu (card sector %llu) does not hold what was written\n",
              static_cast<int>(region.partition), region.what.c_str(), static_cast<unsigned long long>(sector),
              static_cast<unsigned long long>(region.startSector + sector));
}

}  // namespace cardprep
