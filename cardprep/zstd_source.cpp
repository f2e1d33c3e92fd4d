// zstd images over libzstd.  The size is the sum of the frames' declared
// content sizes, found by walking the frames' block headers (no unpacking);
// where a frame declares none, the image is unpacked once and counted.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader: a frame's window and size
#include <zstd.h>
#include <zstd_errors.h>

#include "cardprep/archive_input.h"
#include "cardprep/archive_sources.h"
#include "cardprep/unpacking_source.h"

namespace cardprep {

namespace {

constexpr std::uint64_t kZstdWindowAllowed = std::uint64_t{1} << kZstdWindowLogMax;
constexpr std::size_t kMagicBytes = 4;
constexpr std::size_t kBlockHeaderBytes = 3;
constexpr std::size_t kChecksumBytes = 4;

std::uint32_t Le32(std::span<const std::uint8_t> b) {
  return b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t{b[3]} << 24);
}

// A zstd frame or a skippable frame begins here.
bool IsFrameStart(std::span<const std::uint8_t> head) {
  if (head.size() < kMagicBytes) return false;
  const std::uint32_t magic = Le32(head);
  return magic == ZSTD_MAGICNUMBER || (magic & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START;
}

// The window that the frame beginning at file byte `frameStart` asks for;
// false when its header cannot be read again.
[[nodiscard]] bool WindowOf(ArchiveInput& input, std::uint64_t frameStart, std::uint64_t* window) {
  std::string ignored;
  if (!input.SeekTo(frameStart) || !input.Fill(ZSTD_FRAMEHEADERSIZE_MAX, &ignored)) return false;
  ZSTD_frameHeader header{};
  const auto head = input.Pending();
  if (ZSTD_getFrameHeader(&header, head.data(), head.size()) != 0) return false;
  *window = header.windowSize;
  return true;
}

class ZstdSource final : public UnpackingSource {
 public:
  explicit ZstdSource(std::uint64_t size) : UnpackingSource(size) {}
  ~ZstdSource() override { ZSTD_freeDCtx(m_dctx); }

  [[nodiscard]] bool Start(const std::string& path, std::string* why) {
    if (!m_input.Open(path, why)) return false;
    m_dctx = ZSTD_createDCtx();
    if (m_dctx == nullptr || ZSTD_isError(ZSTD_DCtx_setParameter(m_dctx, ZSTD_d_windowLogMax, kZstdWindowLogMax))) {
      *why = kNoMemory;
      return false;
    }
    return true;
  }

 private:
  Step Unpack(std::span<std::uint8_t> out, std::uint64_t at, std::size_t* made, std::string* why) override {
    std::size_t done = 0;
    *made = 0;
    while (done < out.size()) {
      if (m_betweenFrames) {
        // After a frame: the file's end, or another frame.
        if (!m_input.Fill(kMagicBytes, why)) return Step::Failed;
        const auto head = m_input.Pending();
        if (head.empty() && m_frames != 0) return Step::End;
        if (!IsFrameStart(head)) {
          *why = m_frames == 0 ? std::string("is no zstd archive")
                               : BytesAfterLast(m_input.Length() - m_input.Offset(), "frame");
          return Step::Failed;
        }
        m_frameStart = m_input.Offset();
        m_frameAt = at + done;
        ++m_frames;
        m_betweenFrames = false;
      }
      if (m_input.Pending().empty() && !m_input.Fill(1, why)) return Step::Failed;
      const auto in = m_input.Pending();
      ZSTD_inBuffer zin{in.data(), in.size(), 0};
      ZSTD_outBuffer zout{out.data() + done, out.size() - done, 0};
      const std::size_t ret = ZSTD_decompressStream(m_dctx, &zout, &zin);
      m_input.Take(zin.pos);
      done += zout.pos;
      *made = done;
      if (ZSTD_isError(ret)) {
        *why = Reason(ZSTD_getErrorCode(ret), at + done);
        return Step::Failed;
      }
      if (ret == 0) {
        m_betweenFrames = true;
      } else if (in.empty() && zout.pos == 0) {
        // The file has ended inside a frame, and nothing is left to flush.
        *why = CutShortAt(at + done);
        return Step::Failed;
      }
    }
    return Step::Full;
  }

  std::string Reason(ZSTD_ErrorCode code, std::uint64_t at) {
    switch (code) {
      case ZSTD_error_checksum_wrong:
        // The checksum covers the whole frame, and the frame's last bytes
        // are not counted as handed out when it fails.
        return "is damaged: the frame that starts at unpacked byte " + std::to_string(m_frameAt) + " fails its check";
      case ZSTD_error_frameParameter_windowTooLarge: {
        // The decoder's input has moved on; the source is broken from here.
        std::uint64_t window = 0;
        if (WindowOf(m_input, m_frameStart, &window)) return WindowTooLarge(window, kZstdWindowAllowed);
        return "needs a window larger than the " + SizeText(kZstdWindowAllowed) + " the service allows";
      }
      case ZSTD_error_memory_allocation: return kNoMemory;
      case ZSTD_error_dictionary_wrong: return "was packed with a zstd dictionary, which the service does not have";
      default: return CorruptAt(at);
    }
  }

  ArchiveInput m_input;
  ZSTD_DCtx* m_dctx = nullptr;
  bool m_betweenFrames = true;
  std::uint64_t m_frames = 0;
  std::uint64_t m_frameStart = 0;  // the file byte where the frame being read starts
  std::uint64_t m_frameAt = 0;     // and the unpacked byte
};

std::unique_ptr<ZstdSource> StartZstd(const std::string& path, std::uint64_t size, std::string* why) {
  auto source = std::make_unique<ZstdSource>(size);
  if (!source->Start(path, why)) return nullptr;
  return source;
}

enum class Walk { Sized, Unsized, Failed };

std::string CutShortInFrame(std::uint64_t frameAt) {
  return "is cut short: it ends inside the frame that starts at unpacked byte " + std::to_string(frameAt);
}

// Passes over a zstd frame's blocks (and its checksum), from just after
// its header; false when the file ends first.  `frameAt` is the unpacked
// byte the frame starts at.
[[nodiscard]] bool SkipBlocks(ArchiveInput& input, bool checksum, std::uint64_t frameAt, std::string* why) {
  for (;;) {
    if (!input.Fill(kBlockHeaderBytes, why)) return false;
    const auto head = input.Pending();
    if (head.size() < kBlockHeaderBytes) {
      *why = CutShortInFrame(frameAt);
      return false;
    }
    const std::uint32_t bits = head[0] | (head[1] << 8) | (head[2] << 16);
    const bool last = (bits & 1) != 0;
    const std::uint32_t type = (bits >> 1) & 3;
    const std::uint32_t size = bits >> 3;
    if (type == 3) {
      *why = "is damaged: the frame that starts at unpacked byte " + std::to_string(frameAt) +
             " has a block of no known type";
      return false;
    }
    // An RLE block holds its one repeated byte.
    const std::uint64_t payload = type == 1 ? 1 : size;
    if (!input.Skip(kBlockHeaderBytes + payload)) {
      *why = CutShortInFrame(frameAt);
      return false;
    }
    if (last) break;
  }
  if (checksum && !input.Skip(kChecksumBytes)) {
    *why = CutShortInFrame(frameAt);
    return false;
  }
  return true;
}

// Sums the frames' declared sizes; checks every frame's window and what
// follows the last frame.
Walk WalkFrames(const std::string& path, std::uint64_t* size, std::string* why) {
  ArchiveInput input;
  if (!input.Open(path, why)) return Walk::Failed;
  std::uint64_t total = 0;
  bool unsized = false;
  for (std::uint64_t frames = 0;; ++frames) {
    if (!input.Fill(ZSTD_FRAMEHEADERSIZE_MAX, why)) return Walk::Failed;
    const auto head = input.Pending();
    if (head.empty() && frames != 0) break;
    if (!IsFrameStart(head)) {
      *why = frames == 0 ? std::string("is no zstd archive") : BytesAfterLast(input.Length() - input.Offset(), "frame");
      return Walk::Failed;
    }
    ZSTD_frameHeader header{};
    const std::size_t need = ZSTD_getFrameHeader(&header, head.data(), head.size());
    if (need != 0) {
      *why = ZSTD_isError(need) ? "is damaged: the frame that starts at unpacked byte " + std::to_string(total) +
                                      " has a header that is no zstd frame header"
                                : CutShortInFrame(total);
      return Walk::Failed;
    }
    if (header.frameType == ZSTD_skippableFrame) {
      // libzstd leaves headerSize 0 for a skippable frame.
      if (!input.Skip(ZSTD_SKIPPABLEHEADERSIZE + header.frameContentSize)) {
        *why = CutShortInFrame(total);
        return Walk::Failed;
      }
      continue;
    }
    if (header.windowSize > kZstdWindowAllowed) {
      *why = WindowTooLarge(header.windowSize, kZstdWindowAllowed);
      return Walk::Failed;
    }
    const std::uint64_t frameAt = total;
    if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN) {
      unsized = true;
    } else if (header.frameContentSize > kUnmeasured - 1 - total) {
      *why = "declares more unpacked bytes than can be counted";
      return Walk::Failed;
    } else {
      total += header.frameContentSize;
    }
    input.Take(header.headerSize);
    if (!SkipBlocks(input, header.checksumFlag != 0, frameAt, why)) return Walk::Failed;
  }
  *size = total;
  return unsized ? Walk::Unsized : Walk::Sized;
}

}  // namespace

bool MeasureZstdImage(const std::string& path, std::uint64_t* size, std::string* why) {
  switch (WalkFrames(path, size, why)) {
    case Walk::Sized: return true;
    case Walk::Failed: return false;
    case Walk::Unsized: break;
  }
  const auto source = StartZstd(path, kUnmeasured, why);
  return source && CountUnpacked(*source, size, why);
}

std::unique_ptr<ImageSource> OpenZstdImage(const std::string& path, std::uint64_t size, std::string* why) {
  return StartZstd(path, size, why);
}

}  // namespace cardprep
