// Sector-aligned, zero-filled memory for raw I/O, released on every path:
// the one buffer class of the service, for card and device I/O and for the
// copy commands' file data alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/platform.h"

class IoBuffer {
 public:
  IoBuffer() = default;
  // Empty (and false) when the memory cannot be had.
  explicit IoBuffer(std::size_t size)
      : m_data(size == 0 ? nullptr : static_cast<std::uint8_t*>(platform::AllocateIoBuffer(size))),
        m_size(m_data != nullptr ? size : 0) {}
  ~IoBuffer() { Release(); }
  IoBuffer(IoBuffer&& other) noexcept : m_data(other.m_data), m_size(other.m_size) {
    other.m_data = nullptr;
    other.m_size = 0;
  }
  IoBuffer& operator=(IoBuffer&& other) noexcept {
    if (this != &other) {
      Release();
      m_data = other.m_data;
      m_size = other.m_size;
      other.m_data = nullptr;
      other.m_size = 0;
    }
    return *this;
  }
  IoBuffer(const IoBuffer&) = delete;
  IoBuffer& operator=(const IoBuffer&) = delete;

  explicit operator bool() const { return m_data != nullptr; }
  std::uint8_t* data() const { return m_data; }
  std::size_t size() const { return m_size; }
  std::span<std::uint8_t> span() const { return {m_data, m_size}; }
  void Release() {
    if (m_data != nullptr) platform::FreeIoBuffer(m_data);
    m_data = nullptr;
    m_size = 0;
  }

 private:
  std::uint8_t* m_data = nullptr;
  std::size_t m_size = 0;
};

