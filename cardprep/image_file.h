// The host file in which the card's ext4 partition is built before it is
// copied onto the card.
#pragma once

#include <cstdint>
#include <string>

#include "disk/partition.h"

// Makes `partition` a view of the host file at `path`, `length` bytes long
// and reading as zeros, with a written-chunk map that starts empty.  An
// existing file is reused from its start.  Progress runs from 0 to 8000 on
// the partition's sink.  False when the file cannot be opened or zeroed
// ("PAR:write error" for the latter).
[[nodiscard]] bool CreateImageFile(CPartition& partition, const std::string& path, std::uint64_t length);
