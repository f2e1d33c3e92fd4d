#include "cardprep/partition_image.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "cardprep/card_device.h"
#include "cardprep/card.h"
#include "cardprep/format_progress.h"
#include "cardprep/host_file.h"
#include "cardprep/image_probe.h"
#include "cardprep/io_buffer.h"
#include "cardprep/lzma_decoder.h"
#include "disk/partition.h"
#include "disk/physical_drive.h"
#include "protocol/card_partition.h"
#include "protocol/le.h"

using namespace cardprep;

namespace cardprep {
std::uint64_t ImageTargetSectors(std::uint64_t dataBytes) {
  const std::uint64_t rest = dataBytes % kChunkBytes;
  return dataBytes / kChunkBytes * kChunkSectors + (rest == 0 ? 0 : rest / kSectorSize + 1);
}
}  // namespace cardprep

namespace {

struct Targets {
  std::array<std::unique_ptr<SectorDevice>, 3> partitions;
  int count = 1;
  WrittenRegions* written = nullptr;
  std::array<WrittenRegions::RegionId, 3> regions{};
};

// The step's positions from `first` to `last`, shared out over `total` bytes.
struct PositionSpan {
  std::int32_t first = 0;
  std::int32_t last = 1000;
  std::uint64_t total = 0;
  [[nodiscard]] std::int32_t At(std::uint64_t done) const {
    if (total == 0) return first;
    return first + static_cast<std::int32_t>(done * static_cast<std::uint64_t>(last - first) / total);
  }
};

// The image's bytes at a target's sector, read or unpacked again: the
// sector-for-sector image starts at the target's first sector and ends in
// zeros.
ExpectedBytes ImageBytesAgain(const std::string& path, bool compressed) {
  return [path, compressed](std::uint64_t sector, std::uint32_t count, std::uint8_t* out) {
    const std::uint64_t size = std::uint64_t{count} * kSectorSize;
    const std::uint64_t offset = sector * kSectorSize;
    std::memset(out, 0, size);
    HostFile file(path);
    std::uint64_t length = 0;
    if (!file.IsOpen() || !file.Size(&length) || length > kMaxImageFileBytes) return false;
    if (!compressed) {
      if (offset >= length) return true;
      return file.Seek(offset) && file.ReadExactly(out, std::min(size, length - offset));
    }
    IoBuffer contents(length);
    if (!contents || !file.ReadExactly(contents.data(), length)) return false;
    const auto declared = LzmaDeclaredSize(contents.span());
    if (!declared) return false;
    IoBuffer data(*declared);
    std::size_t produced = 0;
    if (*declared > 0 && (!data || !DecodeLzmaImage(contents.span(), data.span(), &produced))) return false;
    if (offset < produced) std::memcpy(out, data.data() + offset, std::min<std::uint64_t>(size, produced - offset));
    return true;
  };
}

// Writes `data` (with 1 MiB of room behind it) chunk by chunk from
// `*targetSector` on, advancing it by a whole chunk each time.
[[nodiscard]] bool WriteChunks(Targets& targets, std::uint8_t* data, std::uint64_t dataLength,
                               std::int32_t* targetSector, std::uint64_t writtenBefore, const PositionSpan& span,
                               Card& card) {
  CProgress& progress = card.Progress();
  std::uint64_t position = 0;
  while (position < dataLength) {
    const std::uint64_t remaining = dataLength - position;
    std::uint32_t sectors = kChunkSectors;
    if (remaining < kChunkBytes) {
      std::memset(data + dataLength, 0, position + kChunkBytes - dataLength);
      sectors = static_cast<std::uint32_t>(remaining / kSectorSize + 1);
    }
    std::array<WrittenRegions::Copy, 3> copies{};
    for (int t = 0; t < targets.count; ++t) {
      const auto i = static_cast<std::size_t>(t);
      if (!targets.partitions[i]->Write(*targetSector, sectors, data + position)) {
        progress.Log("PHY:Boot error write %d %d\n", static_cast<int>(*targetSector), static_cast<int>(sectors));
        return Fail(card, ERR_WRITE);
      }
      copies[i] = {targets.regions[i], static_cast<std::uint64_t>(*targetSector)};
    }
    if (targets.written != nullptr) {
      targets.written->RecordCopies({copies.data(), static_cast<std::size_t>(targets.count)}, sectors, data + position);
    }
    position += std::uint64_t{sectors} * kSectorSize;
    if (span.total != 0) progress.SetPos(span.At(writtenBefore + position));
    *targetSector += static_cast<std::int32_t>(kChunkSectors);
  }
  return true;
}

[[nodiscard]] bool RefuseOversized(const std::string& path, std::uint64_t dataLength, std::uint32_t lengthSectors,
                                   Card& card) {
  card.Progress().Log("PHY:RootFS image larger than its partition %s %llu %llu\n", path.c_str(),
               static_cast<unsigned long long>(ImageTargetSectors(dataLength) * kSectorSize),
               static_cast<unsigned long long>(std::uint64_t{lengthSectors} * kSectorSize));
  return Fail(card, ERR_WRITE);
}

}  // namespace

bool WritePartitionImage(Card& card, const std::string& path, std::uint32_t lengthSectors, std::uint32_t start1,
                         std::uint32_t start2, std::uint32_t start3, std::uint32_t pieceLimitMiB,
                         WrittenRegions* written) {
  CProgress& progress = card.Progress();
  Targets targets;
  targets.count = (start2 == start1 && start3 == start1) ? 1 : 3;
  const std::uint32_t starts[3] = {start1, start2, start3};
  // The targets are recorded as the root partitions, also when the one
  // target is the extra partition.
  constexpr CardPartition kRecordedAs[3] = {CardPartition::RootA, CardPartition::RootB, CardPartition::RootC};
  for (int t = 0; t < targets.count; ++t) {
    const auto i = static_cast<std::size_t>(t);
    targets.partitions[i] = OpenCardPartition(card.m_Drive, PartitionNumber(kRecordedAs[i]), starts[i], lengthSectors);
    if (!targets.partitions[i]->IsOpen()) return Fail(card, ERR_NO_PARTITION);
  }
  if (written != nullptr) {
    targets.written = written;
    const bool extra = targets.count == 1;
    for (int t = 0; t < targets.count; ++t) {
      const auto i = static_cast<std::size_t>(t);
      targets.regions[i] = written->AddRegion(
          extra ? PartitionNumber(CardPartition::Extra) : PartitionNumber(kRecordedAs[i]), starts[i], lengthSectors,
          extra ? std::string("extra image") : "root image copy " + std::to_string(t + 1),
          ImageBytesAgain(path, IsCompressedImageName(path)));
    }
  }

  HostFile file(path);
  if (!file.IsOpen()) {
    progress.Log("PHY:RootFS image missing %s\n", path.c_str());
    return Fail(card, ERR_IMAGE_MISSING);
  }
  std::uint64_t length = 0;
  if (!file.Size(&length)) return Fail(card, ERR_IMAGE_READ);
  if (length > kMaxImageFileBytes) {
    progress.Log("PHY:RootFS image too large to read %s %llu\n", path.c_str(), static_cast<unsigned long long>(length));
    return Fail(card, ERR_IMAGE_READ);
  }
  const bool compressed = IsCompressedImageName(path);
  if (length > 0 && compressed && length < kLzmaHeaderSize) return Fail(card, ERR_IMAGE_READ);
  if (length > 0 && !compressed && ImageTargetSectors(length) > lengthSectors) {
    return RefuseOversized(path, length, lengthSectors, card);
  }

  const std::uint64_t pieceLimit = std::uint64_t{pieceLimitMiB} * kChunkBytes;
  std::uint64_t offset = 0;
  std::int32_t targetSector = 0;
  bool success = true;
  while (success && offset < length) {
    if (!file.Seek(offset)) return Fail(card, ERR_IMAGE_READ);
    std::uint64_t pieceLength = length - offset;
    if (!compressed && pieceLength > pieceLimit) pieceLength = pieceLimit;
    // A raw piece is written from its own buffer, which needs the room of a
    // padded last chunk behind the data.
    IoBuffer piece(compressed ? pieceLength : pieceLength + kChunkBytes);
    if (!piece) return Fail(card, ERR_NO_MEMORY);
    if (!file.ReadExactly(piece.data(), pieceLength)) return Fail(card, ERR_IMAGE_READ);

    IoBuffer data;
    std::uint64_t dataLength = 0;
    PositionSpan writing{0, 1000, length};
    std::uint64_t writtenBefore = offset;
    if (compressed) {
      const std::span<const std::uint8_t> contents(piece.data(), pieceLength);
      if (le::Get32(contents.data(), 9) != 0) {
        progress.Log("PHY:RootFS image too large to read %s %llu\n", path.c_str(),
                     static_cast<unsigned long long>(le::Get64(contents.data(), 5)));
        return Fail(card, ERR_IMAGE_READ);
      }
      const std::uint64_t unpacked = le::Get32(contents.data(), 5);
      data = IoBuffer(unpacked + kChunkBytes);
      if (!data) {
        progress.Log("PHY:RootFS unable to allocate %dMB of memory - Please check your free system Memory\n",
                     static_cast<int>(unpacked >> 20));
        return Fail(card, ERR_NO_MEMORY);
      }
      std::size_t produced = 0;
      const PositionSpan unpacking{0, kUnpackPositions, unpacked};
      const bool decoded =
          DecodeLzmaImage(contents, std::span(data.data(), unpacked), &produced,
                          [&progress, unpacking](std::size_t done) { progress.SetPos(unpacking.At(done)); });
      piece.Release();
      if (!decoded) return Fail(card, ERR_IMAGE_READ);
      dataLength = produced;
      writing = PositionSpan{kUnpackPositions, 1000, produced};
      progress.SetPos(kUnpackPositions);
      writtenBefore = 0;
      if (ImageTargetSectors(dataLength) > lengthSectors) {
        return RefuseOversized(path, dataLength, lengthSectors, card);
      }
    } else {
      data = std::move(piece);
      dataLength = pieceLength;
    }
    success = WriteChunks(targets, data.data(), dataLength, &targetSector, writtenBefore, writing, card);
    offset += pieceLength;
  }
  file.Close();
  EnterStep(progress, FormatStep::ExtraImage);
  return success;
}
