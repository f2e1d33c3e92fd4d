#include "cardprep/unpacking_source.h"

#include <algorithm>

#include "core/io_buffer.h"

namespace cardprep {

bool UnpackingSource::Broken(std::string why) {
  m_broken = true;
  return Failed(std::move(why));
}

bool UnpackingSource::Read(std::span<std::uint8_t> into, std::size_t* got) {
  *got = 0;
  if (m_broken) return false;
  if (m_ended) return true;
  const std::uint64_t left = m_size - Produced();
  const std::span<std::uint8_t> out = into.first(static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), left)));
  std::size_t made = 0;
  std::string why;
  if (!out.empty()) {
    const Step step = Unpack(out, Produced(), &made, &why);
    if (step == Step::Failed) return Broken(std::move(why));
    Count(made);
    if (step == Step::End) {
      m_ended = true;
      if (m_size != kUnmeasured && Produced() < m_size) {
        return Broken("unpacks to only " + std::to_string(Produced()) + " bytes, fewer than the " +
                      std::to_string(m_size) + " measured");
      }
      *got = made;
      return true;
    }
  }
  if (Produced() == m_size) {
    // The measured size is reached: the archive must end right here, and
    // prove its last checks, before its last bytes count as good.
    std::uint8_t extra = 0;
    std::size_t more = 0;
    const Step step = Unpack(std::span(&extra, 1), Produced(), &more, &why);
    if (step == Step::Failed) return Broken(std::move(why));
    if (more != 0) return Broken("unpacks to more than the " + std::to_string(m_size) + " bytes measured");
    m_ended = true;
  }
  *got = made;
  return true;
}

bool CountUnpacked(ImageSource& source, std::uint64_t* size, std::string* why) {
  const IoBuffer scratch(kSourceInputSlice);
  if (!scratch) {
    *why = kNoMemory;
    return false;
  }
  for (;;) {
    std::size_t got = 0;
    if (!source.Read(scratch.span(), &got)) {
      *why = source.Failure();
      return false;
    }
    if (got < scratch.size()) break;
  }
  *size = source.Produced();
  return true;
}

std::string SizeText(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024, kMiB = kKiB << 10, kGiB = kMiB << 10;
  if (bytes >= kGiB && bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
  if (bytes >= kMiB) return std::to_string((bytes + kMiB - 1) / kMiB) + " MiB";
  if (bytes >= kKiB) return std::to_string((bytes + kKiB - 1) / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string CorruptAt(std::uint64_t at) {
  return "is damaged: its data is corrupt at unpacked byte " + std::to_string(at);
}

std::string CheckFailsAt(std::uint64_t at) {
  return "is damaged: its data fails its check at unpacked byte " + std::to_string(at);
}

std::string CutShortAt(std::uint64_t at) { return "is cut short: it ends at unpacked byte " + std::to_string(at); }

std::string BytesAfterLast(std::uint64_t bytes, const char* unit) {
  return "has " + std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes") + " after its last " + unit + " that " +
         (bytes == 1 ? "is" : "are") + " no archive";
}

std::string WindowTooLarge(std::uint64_t window, std::uint64_t allowed) {
  return "needs a " + SizeText(window) + " window, more than the " + SizeText(allowed) + " the service allows";
}

std::string MemoryTooLarge(std::uint64_t needed, std::uint64_t allowed) {
  return "needs " + SizeText(needed) + " of memory to unpack, more than the " + SizeText(allowed) +
         " the service allows";
}

}  // namespace cardprep
