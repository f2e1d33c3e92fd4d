// An archive's file as its decoder takes it: one input slice at a time,
// with what the decoder has not taken yet kept at hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/io_buffer.h"
#include "core/host_input.h"

namespace cardprep {

class ArchiveInput {
 public:
  // Opens an image file; false with *why ("cannot be opened: ...", "is
  // refused: it is a FIFO, not a regular file", ...).
  [[nodiscard]] bool Open(const std::string& path, std::string* why);

  std::uint64_t Length() const { return m_length; }
  // The bytes read but not yet taken; they begin at file byte Offset().
  std::span<const std::uint8_t> Pending() const { return {m_slice.data() + m_begin, m_end - m_begin}; }
  std::uint64_t Offset() const { return m_next - (m_end - m_begin); }
  void Take(std::size_t bytes) { m_begin += bytes; }
  // No byte pending and none left in the file.
  bool AtEnd() const { return m_begin == m_end && m_next >= m_length; }

  // Reads on until at least `want` (at most one slice) bytes are pending, or
  // the file ends; false with *why only when the file cannot be read.
  [[nodiscard]] bool Fill(std::size_t want, std::string* why);
  // Goes on at file byte `offset`; false when that lies past the file's end.
  [[nodiscard]] bool SeekTo(std::uint64_t offset);
  // Passes over `bytes` bytes; false when the file ends first.
  [[nodiscard]] bool Skip(std::uint64_t bytes);

 private:
  HostInput m_file;
  IoBuffer m_slice;
  std::uint64_t m_length = 0;
  std::uint64_t m_next = 0;  // the file byte that the next read brings
  bool m_seekFirst = false;  // the file's position is not m_next yet
  std::size_t m_begin = 0;
  std::size_t m_end = 0;
};

}  // namespace cardprep
