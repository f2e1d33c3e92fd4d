// xz images over liblzma.  The size comes from the stream indexes, which
// liblzma's file-info decoder reads from the file's end backwards (through
// concatenated streams and their padding) without unpacking a block.
#include <lzma.h>

#include <algorithm>
#include <iterator>

#include "cardprep/archive_input.h"
#include "cardprep/archive_sources.h"
#include "cardprep/unpacking_source.h"

namespace cardprep {

namespace {

struct StreamGuard {
  lzma_stream* stream;
  ~StreamGuard() { lzma_end(stream); }
};

// What a liblzma error means for the image, `at` its unpacked byte.
std::string XzReason(lzma_ret ret, lzma_stream* strm, std::uint64_t at) {
  switch (ret) {
    case LZMA_MEMLIMIT_ERROR: return MemoryTooLarge(lzma_memusage(strm), kXzMemoryLimit);
    case LZMA_MEM_ERROR: return kNoMemory;
    case LZMA_BUF_ERROR: return CutShortAt(at);
    case LZMA_OPTIONS_ERROR:
      return "uses xz options that this service cannot unpack (at unpacked byte " + std::to_string(at) + ")";
    case LZMA_FORMAT_ERROR: return "is no xz archive";
    default: return CorruptAt(at);
  }
}

// The decoder reads what is pending and is told when the file has ended.
[[nodiscard]] bool Feed(ArchiveInput& input, lzma_stream* strm, lzma_action* action, std::string* why) {
  if (input.Pending().empty() && !input.Fill(1, why)) return false;
  const auto pending = input.Pending();
  strm->next_in = pending.data();
  strm->avail_in = pending.size();
  *action = input.AtEnd() ? LZMA_FINISH : LZMA_RUN;
  return true;
}

class XzSource final : public UnpackingSource {
 public:
  explicit XzSource(std::uint64_t size) : UnpackingSource(size) {}
  ~XzSource() override { lzma_end(&m_strm); }

  [[nodiscard]] bool Start(const std::string& path, std::string* why) {
    if (!m_input.Open(path, why)) return false;
    if (lzma_stream_decoder(&m_strm, kXzMemoryLimit, LZMA_CONCATENATED) != LZMA_OK) {
      *why = kNoMemory;
      return false;
    }
    return true;
  }

 private:
  Step Unpack(std::span<std::uint8_t> out, std::uint64_t at, std::size_t* made, std::string* why) override {
    m_strm.next_out = out.data();
    m_strm.avail_out = out.size();
    for (;;) {
      lzma_action action = LZMA_RUN;
      if (!Feed(m_input, &m_strm, &action, why)) return Step::Failed;
      const std::size_t offered = m_strm.avail_in;
      const lzma_ret ret = lzma_code(&m_strm, action);
      m_input.Take(offered - m_strm.avail_in);
      *made = out.size() - m_strm.avail_out;
      if (ret == LZMA_STREAM_END) return Step::End;
      if (ret != LZMA_OK) {
        *why = XzReason(ret, &m_strm, at + *made);
        return Step::Failed;
      }
      if (m_strm.avail_out == 0) return Step::Full;
    }
  }

  ArchiveInput m_input;
  lzma_stream m_strm = LZMA_STREAM_INIT;
};

// How far back from the file's end a stream footer is looked for, when the
// index cannot be read: bytes appended to an image are a few at most.
constexpr std::size_t kFooterSearch = std::size_t{64} << 10;
constexpr std::uint8_t kXzHeaderMagic[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};

// Why the indexes cannot be read, told by the file's last bytes: the
// file-info decoder reads from the end, where a cut archive and one with
// bytes appended both lack the footer it looks for.
std::string TailReason(ArchiveInput& input) {
  const std::uint64_t length = input.Length();
  const std::uint64_t start = length - std::min<std::uint64_t>(length, kFooterSearch + LZMA_STREAM_HEADER_SIZE);
  std::string ignored;
  if (!input.SeekTo(start) || !input.Fill(kFooterSearch + LZMA_STREAM_HEADER_SIZE, &ignored)) {
    return "cannot be read: " + ignored;
  }
  const auto tail = input.Pending();
  if (tail.size() != length - start) return "cannot be read: it shrank while it was read";
  // The last stream footer in the tail, checked by its CRC-32.
  for (std::size_t end = tail.size(); end >= LZMA_STREAM_HEADER_SIZE; --end) {
    const std::uint8_t* footer = tail.data() + end - LZMA_STREAM_HEADER_SIZE;
    if (footer[10] != 'Y' || footer[11] != 'Z') continue;
    lzma_stream_flags flags{};
    if (lzma_stream_footer_decode(&flags, footer) != LZMA_OK) continue;
    if (end == tail.size()) return "is damaged: its stream index cannot be read";
    const auto after = tail.subspan(end);
    // A stream that begins after it and has no footer of its own was cut.
    if (after.size() >= sizeof kXzHeaderMagic &&
        std::equal(std::begin(kXzHeaderMagic), std::end(kXzHeaderMagic), after.begin())) {
      return "is cut short: its last stream does not end";
    }
    return BytesAfterLast(after.size(), "stream");
  }
  return "is cut short: no xz stream footer ends it";
}

std::unique_ptr<XzSource> StartXz(const std::string& path, std::uint64_t size, std::string* why) {
  auto source = std::make_unique<XzSource>(size);
  if (!source->Start(path, why)) return nullptr;
  return source;
}

}  // namespace

bool MeasureXzImage(const std::string& path, std::uint64_t* size, std::string* why) {
  ArchiveInput input;
  if (!input.Open(path, why)) return false;
  lzma_stream strm = LZMA_STREAM_INIT;
  const StreamGuard guard{&strm};
  lzma_index* index = nullptr;
  if (lzma_file_info_decoder(&strm, &index, kXzMemoryLimit, input.Length()) != LZMA_OK) {
    *why = kNoMemory;
    return false;
  }
  for (;;) {
    lzma_action action = LZMA_RUN;
    if (!Feed(input, &strm, &action, why)) return false;
    const std::size_t offered = strm.avail_in;
    const lzma_ret ret = lzma_code(&strm, action);
    input.Take(offered - strm.avail_in);
    if (ret == LZMA_STREAM_END) break;
    if (ret == LZMA_SEEK_NEEDED) {
      if (!input.SeekTo(strm.seek_pos)) {
        *why = "is cut short: its stream index points past its end";
        return false;
      }
      continue;
    }
    if (ret == LZMA_OK) continue;
    switch (ret) {
      case LZMA_MEMLIMIT_ERROR:
        *why = "has a stream index that needs " + SizeText(lzma_memusage(&strm)) + " of memory, more than the " +
               SizeText(kXzMemoryLimit) + " the service allows";
        break;
      case LZMA_MEM_ERROR: *why = kNoMemory; break;
      case LZMA_OPTIONS_ERROR: *why = "uses xz options that this service cannot unpack"; break;
      case LZMA_FORMAT_ERROR: *why = "is no xz archive"; break;
      default: *why = TailReason(input); break;
    }
    return false;
  }
  *size = lzma_index_uncompressed_size(index);
  lzma_index_end(index, nullptr);

  // The index says nothing of the memory the blocks need; their first
  // block header does, so that an image needing too much is refused now.
  if (*size == 0) return true;
  const auto source = StartXz(path, *size, why);
  if (!source) return false;
  std::uint8_t first = 0;
  std::size_t got = 0;
  if (!source->Read(std::span(&first, 1), &got)) {
    *why = source->Failure();
    return false;
  }
  return true;
}

std::unique_ptr<ImageSource> OpenXzImage(const std::string& path, std::uint64_t size, std::string* why) {
  return StartXz(path, size, why);
}

}  // namespace cardprep
