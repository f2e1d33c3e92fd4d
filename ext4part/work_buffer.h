// Zero-filled working buffers of the file-system creator.  Running short of
// memory is an ordinary result here (the caller reports 12), so allocation
// never throws; tests can make an allocation fail on purpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ext4part {

[[nodiscard]] std::unique_ptr<std::uint8_t[]> AllocateWorkBuffer(std::size_t size);

// Makes the n-th following allocation (1 = the next one) fail; 0 turns this off.
// One countdown for the process, for tests that allocate on one thread: while
// it is off, allocations only read it.
void FailWorkBufferAllocation(unsigned nth);

}  // namespace ext4part
