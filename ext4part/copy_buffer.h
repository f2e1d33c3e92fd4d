// The 1 MiB buffer that file data of the copy commands moves through, one
// per run.  Aligned for unbuffered device I/O, since the kit hands whole
// block runs straight from it to the partition.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

inline constexpr std::uint32_t kCopyChunkSize = 1u << 20;

class CopyBuffer {
 public:
  CopyBuffer() : m_data(static_cast<std::uint8_t*>(platform::AllocateIoBuffer(kCopyChunkSize))) {}
  ~CopyBuffer() { platform::FreeIoBuffer(m_data); }
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;

  explicit operator bool() const { return m_data != nullptr; }
  std::uint8_t* data() const { return m_data; }

 private:
  std::uint8_t* m_data;
};
