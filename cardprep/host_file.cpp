#include "cardprep/host_file.h"

namespace cardprep {

bool HostFile::ReadExactly(std::uint8_t* into, std::uint64_t size) const {
  std::uint64_t done = 0;
  while (done < size) {
    const std::uint64_t left = size - done;
    const auto piece = static_cast<std::uint32_t>(left > 0x40000000u ? 0x40000000u : left);
    std::uint32_t got = 0;
    if (!platform::Read(m_handle, into + done, piece, &got) || got == 0) return false;
    done += got;
  }
  return true;
}

}  // namespace cardprep
