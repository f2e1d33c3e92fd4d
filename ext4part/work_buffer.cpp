#include "ext4part/work_buffer.h"

#include <new>

namespace ext4part {
namespace {
unsigned g_nFailCountdown = 0;
}

std::unique_ptr<std::uint8_t[]> AllocateWorkBuffer(std::size_t size) {
  if (g_nFailCountdown != 0 && --g_nFailCountdown == 0) return nullptr;
  return std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[size]());
}

void FailWorkBufferAllocation(unsigned nth) { g_nFailCountdown = nth; }

}  // namespace ext4part
