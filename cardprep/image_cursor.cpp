#include "cardprep/image_cursor.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace cardprep {

bool ImageCursor::SkipTo(std::uint64_t offset) {
  std::vector<std::uint8_t> scratch;
  while (m_source->Produced() < offset) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(offset - m_source->Produced(), kSourceInputSlice));
    scratch.resize(want);
    std::size_t got = 0;
    if (!m_source->Read(scratch, &got)) return false;
    if (got < want) return true;  // the image ends before `offset`
  }
  return true;
}

bool ImageCursor::WithRetries(const std::function<bool()>& read) {
  if (!m_source) m_source = m_open();
  if (!m_source) {
    m_failure = "cannot be opened";
    return false;
  }
  while (!read()) {
    // As the writer did: the next way of reading the file, from its start.
    if (!m_source->Retry()) {
      m_failure = m_source->Failure();
      m_source.reset();
      return false;
    }
  }
  return true;
}

bool ImageCursor::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (m_source && offset < m_source->Produced()) m_source.reset();
  return WithRetries([&] {
    std::memset(out.data(), 0, out.size());
    std::size_t got = 0;
    return SkipTo(offset) && (m_source->Produced() < offset || m_source->Read(out, &got));
  });
}

bool ImageCursor::Length(std::uint64_t* length) {
  if (!WithRetries([&] { return SkipTo(UINT64_MAX); })) return false;
  *length = m_source->Produced();
  return true;
}

}  // namespace cardprep
