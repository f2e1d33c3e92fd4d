// A host file opened for reading, closed on every path out.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace cardprep {

class HostFile {
 public:
  explicit HostFile(const std::string& path)
      : m_handle(platform::OpenHostFile(path, platform::FileAccess::ReadExisting)) {}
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
  platform::Handle m_handle;
};

}  // namespace cardprep
