#include "cardprep/archive_input.h"

#include <algorithm>
#include <cstring>

#include "cardprep/image_source.h"
#include "platform/platform.h"

namespace cardprep {

bool ArchiveInput::Open(const std::string& path, std::string* why) {
  if (const Status opened = m_file.Open(path, HostUse::Image, platform::FileAccess::ReadExisting); !opened) {
    *why = OpenFailurePhrase(opened.failure());
    return false;
  }
  if (!platform::GetSize(m_file.get(), &m_length)) {
    *why = "cannot be sized: " + platform::ErrorText(platform::LastError());
    return false;
  }
  m_slice = IoBuffer(kSourceInputSlice);
  if (!m_slice) {
    *why = "needs more memory than can be had";
    return false;
  }
  m_next = 0;
  m_begin = m_end = 0;
  m_seekFirst = false;
  return true;
}

bool ArchiveInput::Fill(std::size_t want, std::string* why) {
  want = std::min(want, m_slice.size());
  if (m_end - m_begin >= want) return true;
  if (m_begin != 0) {
    std::memmove(m_slice.data(), m_slice.data() + m_begin, m_end - m_begin);
    m_end -= m_begin;
    m_begin = 0;
  }
  if (m_seekFirst) {
    if (!platform::Seek(m_file.get(), m_next)) {
      *why = "cannot be read: " + platform::ErrorText(platform::LastError());
      return false;
    }
    m_seekFirst = false;
  }
  while (m_end < want && m_next < m_length) {
    const std::uint64_t room = std::min<std::uint64_t>(m_slice.size() - m_end, m_length - m_next);
    std::uint32_t got = 0;
    if (!platform::Read(m_file.get(), m_slice.data() + m_end, static_cast<std::uint32_t>(room), &got)) {
      *why = "cannot be read: " + platform::ErrorText(platform::LastError());
      return false;
    }
    // A file that shrank since it was sized ends here: its decoder then
    // finds the archive cut short.
    if (got == 0) m_length = m_next;
    m_end += got;
    m_next += got;
  }
  return true;
}

bool ArchiveInput::SeekTo(std::uint64_t offset) {
  if (offset > m_length) return false;
  m_begin = m_end = 0;
  m_next = offset;
  m_seekFirst = true;
  return true;
}

bool ArchiveInput::Skip(std::uint64_t bytes) {
  const std::size_t pending = m_end - m_begin;
  if (bytes <= pending) {
    m_begin += static_cast<std::size_t>(bytes);
    return true;
  }
  const std::uint64_t offset = Offset();
  return bytes <= m_length - offset && SeekTo(offset + bytes);
}

}  // namespace cardprep
