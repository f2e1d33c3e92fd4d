// Sector-aligned, zero-filled memory for raw I/O, released on every path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/platform.h"

namespace cardprep {

class IoBuffer {
 public:
  IoBuffer() = default;
  // Empty (and false) when the memory cannot be had.
  explicit IoBuffer(std::size_t size)
      : m_pData(size == 0 ? nullptr : static_cast<std::uint8_t*>(platform::AllocateIoBuffer(size))),
        m_nSize(m_pData != nullptr ? size : 0) {}
  ~IoBuffer() { Release(); }
  IoBuffer(IoBuffer&& other) noexcept : m_pData(other.m_pData), m_nSize(other.m_nSize) {
    other.m_pData = nullptr;
    other.m_nSize = 0;
  }
  IoBuffer& operator=(IoBuffer&& other) noexcept {
    if (this != &other) {
      Release();
      m_pData = other.m_pData;
      m_nSize = other.m_nSize;
      other.m_pData = nullptr;
      other.m_nSize = 0;
    }
    return *this;
  }
  IoBuffer(const IoBuffer&) = delete;
  IoBuffer& operator=(const IoBuffer&) = delete;

  explicit operator bool() const { return m_pData != nullptr; }
  std::uint8_t* data() const { return m_pData; }
  std::size_t size() const { return m_nSize; }
  std::span<std::uint8_t> span() const { return {m_pData, m_nSize}; }
  void Release() {
    if (m_pData != nullptr) platform::FreeIoBuffer(m_pData);
    m_pData = nullptr;
    m_nSize = 0;
  }

 private:
  std::uint8_t* m_pData = nullptr;
  std::size_t m_nSize = 0;
};

inline constexpr std::uint64_t RoundUpToSector(std::uint64_t bytes) { return (bytes + 511) / 512 * 512; }

}  // namespace cardprep
