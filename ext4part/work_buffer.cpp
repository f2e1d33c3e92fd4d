#include "ext4part/work_buffer.h"

#include "ext4kit/ext4.h"

namespace ext4part {

void FailWorkBufferAllocation(unsigned nth) { ext4_mkfs_fail_buffer(nth); }

}  // namespace ext4part
