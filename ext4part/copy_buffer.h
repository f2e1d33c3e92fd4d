// The copy commands move file data through one 1 MiB buffer per run, aligned
// for unbuffered device I/O (an IoBuffer), since the kit hands whole block
// runs straight from it to the partition.
#pragma once

#include <cstdint>

#include "core/io_buffer.h"

inline constexpr std::uint32_t kCopyChunkSize = 1u << 20;
