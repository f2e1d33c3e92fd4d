#include "cardprep/image_stream.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "cardprep/boot_signatures.h"
#include "cardprep/card.h"
#include "cardprep/ext4_copy.h"
#include "core/io_buffer.h"
#include "disk/partition.h"

namespace cardprep {
namespace {

// Read (or unpacked) this much at a time: whole chunks, so that a short last
// chunk always has the room of a whole one behind its start.
constexpr std::size_t kSliceChunks = 4;
constexpr std::size_t kSliceBytes = kSliceChunks * kChunkBytes;

std::uint32_t ChunkSectors(std::uint64_t bytes, ImageTail tail) {
  if (bytes == kChunkBytes) return kChunkSectors;
  const auto whole = static_cast<std::uint32_t>(bytes / kSectorSize);
  if (tail == ImageTail::ExtraSector) return whole + 1;
  return whole + (bytes % kSectorSize != 0 ? 1 : 0);
}

class CopyWriter {
 public:
  CopyWriter(Card& card, std::span<const ImageCopy> copies, const ImageStreamPlan& plan, WrittenRegions* written)
      : m_card(card), m_copies(copies), m_plan(plan), m_written(written) {}

  // One pass over the source; *sourceFailed when it is the source that failed.
  [[nodiscard]] Status WriteAll(ImageSource& source, IoBuffer& slice, bool* sourceFailed) {
    *sourceFailed = false;
    // A packed image's first positions, kept for its unpacking, are passed
    // at once: it is unpacked as it is written.
    if (m_plan.positions.first != 0) Report(m_plan.positions.first);
    std::uint64_t chunkSector = 0;  // relative to each copy's first sector
    std::uint64_t done = 0;
    bool first = true;
    for (;;) {
      std::size_t got = 0;
      if (!source.Read(std::span(slice.data(), kSliceBytes), &got)) {
        *sourceFailed = true;
        return Failure{ERR_IMAGE_READ, m_plan.sourceFailureLine ? m_plan.sourceFailureLine(source.Failure()) : ""};
      }
      if (first && got == 0 && m_plan.signatures != nullptr) TRY(m_plan.signatures->Hold(nullptr));
      for (std::size_t at = 0; at < got; at += kChunkBytes) {
        const std::uint64_t bytes = std::min<std::uint64_t>(kChunkBytes, got - at);
        if (bytes < kChunkBytes) std::memset(slice.data() + got, 0, at + kChunkBytes - got);
        TRY(WriteChunk(slice.data() + at, chunkSector, ChunkSectors(bytes, m_plan.tail), first));
        first = false;
        chunkSector += kChunkSectors;
        done += bytes;
        Report(m_plan.positions.At(done));
      }
      if (got < kSliceBytes) {
        // An end marker may end a container before its declared size.
        Report(m_plan.positions.last);
        return Ok();
      }
    }
  }

 private:
  // Each position once, also over a second attempt.
  void Report(std::int32_t position) {
    if (position == m_reported) return;
    m_card.Progress().SetPos(position);
    m_reported = position;
  }

  [[nodiscard]] Status WriteChunk(const std::uint8_t* data, std::uint64_t chunkSector, std::uint32_t sectors,
                                  bool first) {
    // The first sector of each copy may be held back, to be written last.
    std::uint32_t skip = 0;
    if (first && m_plan.signatures != nullptr) {
      TRY(m_plan.signatures->Hold(data));
      skip = 1;
    }
    std::array<WrittenRegions::Copy, 3> recorded{};
    const std::size_t count = std::min(m_copies.size(), recorded.size());
    for (std::size_t i = 0; i < count && skip < sectors; ++i) {
      const ImageCopy& copy = m_copies[i];
      const std::uint64_t sector = copy.firstSector + chunkSector + skip;
      if (!copy.device->Write(static_cast<std::int32_t>(sector), sectors - skip,
                              data + std::size_t{skip} * kSectorSize)) {
        return Failure{ERR_WRITE,
                       m_plan.writeFailureLine ? m_plan.writeFailureLine(chunkSector + skip, sectors - skip) : ""};
      }
      recorded[i] = {copy.region, sector};
    }
    if (m_written != nullptr && skip < sectors) {
      m_written->RecordCopies({recorded.data(), count}, sectors - skip, data + std::size_t{skip} * kSectorSize);
    }
    return Ok();
  }

  Card& m_card;
  std::span<const ImageCopy> m_copies;
  const ImageStreamPlan& m_plan;
  WrittenRegions* m_written;
  std::int32_t m_reported = -1;
};

}  // namespace

std::int32_t PositionSpan::At(std::uint64_t done) const {
  if (total == 0) return first;
  const std::uint64_t counted = std::min(done, total);
  return first + static_cast<std::int32_t>(counted * static_cast<std::uint64_t>(last - first) / total);
}

std::uint64_t ImageSectors(std::uint64_t dataBytes, ImageTail tail) {
  const std::uint64_t rest = dataBytes % kChunkBytes;
  return dataBytes / kChunkBytes * kChunkSectors + (rest == 0 ? 0 : ChunkSectors(rest, tail));
}

Status StreamImage(Card& card, ImageSource& source, std::span<const ImageCopy> copies, const ImageStreamPlan& plan,
                   WrittenRegions* written) {
  IoBuffer slice(kSliceBytes);
  if (!slice)
    return Fail(ERR_NO_MEMORY, "PHY:No memory for a %u MiB image slice\n", static_cast<unsigned>(kSliceBytes >> 20));
  CopyWriter writer(card, copies, plan, written);
  for (;;) {
    bool sourceFailed = false;
    Status pass = writer.WriteAll(source, slice, &sourceFailed);
    if (pass || !sourceFailed || !source.Retry()) return pass;
    // The next attempt writes every copy again from its start.
    if (written != nullptr) {
      for (const ImageCopy& copy : copies) written->Forget(copy.region);
    }
  }
}

}  // namespace cardprep
