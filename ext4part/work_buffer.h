// The file-system creator's working buffers come from the kit; running short
// of memory is an ordinary result there (the creation gives 12), and tests
// make an allocation fail on purpose through this.
#pragma once

namespace ext4part {

// Makes the n-th following allocation (1 = the next one) fail; 0 turns this off.
// One countdown for the process, for tests that allocate on one thread: while
// it is off, allocations only read it.
void FailWorkBufferAllocation(unsigned nth);

}  // namespace ext4part
