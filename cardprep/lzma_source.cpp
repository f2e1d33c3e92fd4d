// An LZMA container unpacked a slice at a time, by the one decoding rule:
// the output full (the declared size reached) or the end marker is success,
// input running dry or corrupt data is failure.
#include <algorithm>
#include <array>

#include "cardprep/file_sources.h"
#include "core/host_input.h"
#include "core/io_buffer.h"
#include "cardprep/lzma_decoder.h"

namespace cardprep {
namespace {

std::string At(std::uint64_t produced) { return "at unpacked byte " + std::to_string(produced); }

class LzmaContainerSource final : public ImageSource {
 public:
  LzmaContainerSource(std::unique_ptr<HostInput> file, std::uint64_t fileLength,
                      const std::array<std::uint8_t, kLzmaHeaderSize>& header, std::uint64_t size)
      : m_file(std::move(file)), m_fileLength(fileLength), m_size(size), m_input(kSourceInputSlice) {
    std::copy_n(header.begin(), kLzmaPropsSize, m_props.begin());
    m_ready = StartAt(kLzmaHeaderSize);
  }

  bool Read(std::span<std::uint8_t> into, std::size_t* got) override {
    *got = 0;
    if (!m_ready) return Failed(m_startFailure);
    std::size_t filled = 0;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), m_size - Produced()));
    while (filled < want && !m_ended) {
      if (m_inPos == m_inEnd && !m_fileEnded && !Refill()) return false;
      std::size_t consumed = 0, made = 0;
      const auto step = m_decoder.Decode(std::span(m_input.data() + m_inPos, m_inEnd - m_inPos),
                                         into.subspan(filled, want - filled), &consumed, &made);
      m_inPos += consumed;
      filled += made;
      const std::uint64_t reach = Produced() + filled;
      // A decoder that neither takes input it has nor gives output is stuck
      // on bad data, as good as damaged.
      const bool stuck = consumed == 0 && made == 0 && m_inPos < m_inEnd;
      if (step == LzmaStreamDecoder::Step::Damaged || stuck) {
        return Fail("is damaged: its LZMA data breaks off " + At(reach), reach);
      }
      if (step == LzmaStreamDecoder::Step::Ended) m_ended = true;
      if (!m_ended && consumed == 0 && made == 0 && m_fileEnded) {
        return Fail("is cut short: its LZMA stream ends " + At(reach) + " of the " + std::to_string(m_size) +
                        " it declares",
                    reach);
      }
    }
    Count(filled);
    *got = filled;
    return true;
  }

  bool Retry() override {
    if (m_start != kLzmaHeaderSize || m_fileLength < kLzmaLateStreamStart) return false;
    Restart();
    m_ready = StartAt(kLzmaLateStreamStart);
    return true;
  }

 private:
  bool StartAt(std::uint64_t start) {
    m_start = start;
    m_inPos = m_inEnd = 0;
    m_fileEnded = m_ended = false;
    if (!m_input) {
      m_startFailure = "cannot be unpacked: no memory for its input";
      return false;
    }
    if (!m_decoder.Start(m_props, m_size)) {
      m_startFailure = "cannot be unpacked: its LZMA properties are invalid or its window of " +
                       std::to_string(std::min<std::uint64_t>(m_size, UINT32_MAX) >> 20) + " MiB cannot be had";
      return false;
    }
    if (!m_file->Seek(start)) {
      m_startFailure = "cannot be read";
      return false;
    }
    m_filePos = start;
    return true;
  }

  bool Refill() {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(m_input.size(), m_fileLength - m_filePos));
    if (piece > 0 && !m_file->ReadExactly(m_input.data(), piece)) {
      return Failed("cannot be read at byte " + std::to_string(m_filePos));
    }
    m_filePos += piece;
    m_inPos = 0;
    m_inEnd = piece;
    m_fileEnded = m_filePos == m_fileLength;
    return true;
  }

  // The reason of this attempt's failure, unless an earlier attempt got
  // further: that one tells more of what is wrong with the file.
  bool Fail(std::string why, std::uint64_t reach) {
    if (m_start == kLzmaHeaderSize || m_firstReach < reach) {
      m_firstFailure = std::move(why);
      m_firstReach = reach;
    }
    return Failed(m_firstFailure);
  }

  std::unique_ptr<HostInput> m_file;
  std::uint64_t m_fileLength;
  std::uint64_t m_size;
  std::array<std::uint8_t, kLzmaPropsSize> m_props{};
  LzmaStreamDecoder m_decoder;
  IoBuffer m_input;
  std::uint64_t m_start = 0;
  std::uint64_t m_filePos = 0;
  std::size_t m_inPos = 0, m_inEnd = 0;
  bool m_fileEnded = false;
  bool m_ended = false;
  bool m_ready = false;
  std::string m_startFailure;
  std::string m_firstFailure;
  std::uint64_t m_firstReach = 0;
};

}  // namespace

std::unique_ptr<ImageSource> OpenLzmaContainer(const std::string& path, std::uint64_t size, std::string* why) {
  auto file = std::make_unique<HostInput>();
  if (const Status opened = file->Open(path, HostUse::Image, platform::FileAccess::ReadExisting); !opened) {
    *why = OpenFailurePhrase(opened.failure());
    return nullptr;
  }
  std::uint64_t length = 0;
  if (!file->Size(&length)) {
    *why = "cannot be sized: " + platform::ErrorText(platform::LastError());
    return nullptr;
  }
  std::array<std::uint8_t, kLzmaHeaderSize> header{};
  if (length < kLzmaHeaderSize || !file->ReadExactly(header.data(), header.size())) {
    *why = "is too short for an LZMA container (" + std::to_string(length) + " bytes)";
    return nullptr;
  }
  return std::make_unique<LzmaContainerSource>(std::move(file), length, header, size);
}

}  // namespace cardprep
