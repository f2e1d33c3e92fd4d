// gzip images over zlib.  A gzip member stores its size only modulo 2^32 and
// members may follow one another, so the size is counted by unpacking once;
// that pass also proves every member's CRC-32 and length before the card is
// touched.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "cardprep/archive_input.h"
#include "cardprep/archive_sources.h"
#include "cardprep/unpacking_source.h"

namespace cardprep {

namespace {

// zlib's inflate takes gzip members only (not zlib or raw deflate) with this.
constexpr int kGzipWindowBits = 15 + 16;
// zlib counts in 32-bit units; a larger `out` is filled piece by piece.
constexpr std::size_t kMaxInflateOut = std::size_t{1} << 30;

bool IsCheckFailure(const char* msg) {
  // zlib names a failed trailer so; everything else is corrupt data.
  return msg != nullptr &&
         (std::strcmp(msg, "incorrect data check") == 0 || std::strcmp(msg, "incorrect length check") == 0);
}

class GzipSource final : public UnpackingSource {
 public:
  explicit GzipSource(std::uint64_t size) : UnpackingSource(size) {}
  ~GzipSource() override {
    if (m_started) inflateEnd(&m_z);
  }

  [[nodiscard]] bool Start(const std::string& path, std::string* why) {
    if (!m_input.Open(path, why)) return false;
    if (inflateInit2(&m_z, kGzipWindowBits) != Z_OK) {
      *why = kNoMemory;
      return false;
    }
    m_started = true;
    return true;
  }

 private:
  Step Unpack(std::span<std::uint8_t> out, std::uint64_t at, std::size_t* made, std::string* why) override {
    std::size_t done = 0;
    *made = 0;
    while (done < out.size()) {
      if (m_betweenMembers) {
        // After a member: the file's end, or another member.
        if (!m_input.Fill(2, why)) return Step::Failed;
        const auto head = m_input.Pending();
        if (head.empty() && m_members != 0) return Step::End;
        if (head.size() < 2 || head[0] != 0x1F || head[1] != 0x8B) {
          *why = m_members == 0 ? std::string("is no gzip archive")
                                : BytesAfterLast(m_input.Length() - m_input.Offset(), "member");
          return Step::Failed;
        }
        if (m_members != 0 && inflateReset(&m_z) != Z_OK) {
          *why = kNoMemory;
          return Step::Failed;
        }
        ++m_members;
        m_betweenMembers = false;
      }
      if (m_input.Pending().empty() && !m_input.Fill(1, why)) return Step::Failed;
      const auto in = m_input.Pending();
      if (in.empty()) {
        *why = CutShortAt(at + done);
        return Step::Failed;
      }
      const std::size_t room = std::min(out.size() - done, kMaxInflateOut);
      m_z.next_in = const_cast<Bytef*>(in.data());
      m_z.avail_in = static_cast<uInt>(in.size());
      m_z.next_out = out.data() + done;
      m_z.avail_out = static_cast<uInt>(room);
      const int ret = inflate(&m_z, Z_NO_FLUSH);
      m_input.Take(in.size() - m_z.avail_in);
      done += room - m_z.avail_out;
      *made = done;
      if (ret == Z_STREAM_END) {
        m_betweenMembers = true;
      } else if (ret == Z_DATA_ERROR || ret == Z_NEED_DICT) {
        *why = IsCheckFailure(m_z.msg) ? CheckFailsAt(at + done) : CorruptAt(at + done);
        return Step::Failed;
      } else if (ret == Z_MEM_ERROR) {
        *why = kNoMemory;
        return Step::Failed;
      }
      // Z_OK and Z_BUF_ERROR: more input or more room, both handled above.
    }
    return Step::Full;
  }

  ArchiveInput m_input;
  z_stream m_z{};
  bool m_started = false;
  bool m_betweenMembers = true;
  std::uint64_t m_members = 0;
};

std::unique_ptr<GzipSource> StartGzip(const std::string& path, std::uint64_t size, std::string* why) {
  auto source = std::make_unique<GzipSource>(size);
  if (!source->Start(path, why)) return nullptr;
  return source;
}

}  // namespace

bool MeasureGzipImage(const std::string& path, std::uint64_t* size, std::string* why) {
  const auto source = StartGzip(path, kUnmeasured, why);
  return source && CountUnpacked(*source, size, why);
}

std::unique_ptr<ImageSource> OpenGzipImage(const std::string& path, std::uint64_t size, std::string* why) {
  return StartGzip(path, size, why);
}

}  // namespace cardprep
