// A host file opened for reading, closed on every path out.
#pragma once

#include <cstdint>
#include <string>

#include "core/host_input.h"
#include "platform/platform.h"

namespace cardprep {

class HostFile {
 public:
  // An image: only a regular file is opened (a FIFO would hold the
  // service's thread, a device is no image).
  explicit HostFile(const std::string& path) {
    HostInput input(path, HostUse::Image, platform::FileAccess::ReadExisting);
    m_handle = input.Release();
  }
  // Takes over a file opened (and judged) elsewhere.
  explicit HostFile(platform::Handle handle) : m_handle(handle) {}
  ~HostFile() { Close(); }
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;

  bool IsOpen() const { return platform::IsValid(m_handle); }
  [[nodiscard]] bool Size(std::uint64_t* size) const { return platform::GetSize(m_handle, size); }
  [[nodiscard]] bool Seek(std::uint64_t offset) const { return platform::Seek(m_handle, offset); }
  // Reads exactly `size` bytes; false when fewer arrive.
  [[nodiscard]] bool ReadExactly(std::uint8_t* into, std::uint64_t size) const;
  void Close() {
    if (platform::IsValid(m_handle)) platform::Close(m_handle);
    m_handle = platform::kInvalidHandle;
  }

 private:
  platform::Handle m_handle = platform::kInvalidHandle;
};

}  // namespace cardprep
