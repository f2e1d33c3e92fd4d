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
  CopyBuffer() : m_pData(static_cast<std::uint8_t*>(platform::AllocateIoBuffer(kCopyChunkSize))) {}
  ~CopyBuffer() { platform::FreeIoBuffer(m_pData); }
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;

  explicit operator bool() const { return m_pData != nullptr; }
  std::uint8_t* data() const { return m_pData; }

 private:
  std::uint8_t* m_pData;
};

// A host file handle closed on every way out.
class HostFile {
 public:
  explicit HostFile(platform::Handle h = platform::kInvalidHandle) : m_h(h) {}
  ~HostFile() { platform::Close(m_h); }
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;

  bool IsOpen() const { return platform::IsValid(m_h); }
  platform::Handle get() const { return m_h; }
  void Close() {
    platform::Close(m_h);
    m_h = platform::kInvalidHandle;
  }

 private:
  platform::Handle m_h;
};
