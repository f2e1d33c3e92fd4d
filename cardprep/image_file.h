// The host file in which the card's ext4 partition is built before it is
// copied onto the card.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"
#include "disk/partition.h"

// Makes `partition` a view of the host file at `path`, `length` bytes long
// and reading as zeros, with a written-chunk map that starts empty.  An
// existing regular file is reused from its start; anything else there (a
// device, folder, FIFO, socket or link) is refused with a log line naming
// it.  *opened receives the identity of the file taken (also when zeroing
// it fails afterwards), by which it is deleted afterwards.  Progress runs from 0 to 8000 on the partition's
// sink.  Fails with ERR_EXT4_CREATE when the file cannot be opened (its
// line: the refusal, if any) or zeroed ("PAR:write error").
[[nodiscard]] Status CreateImageFile(CPartition& partition, const std::string& path, std::uint64_t length,
                                   std::optional<platform::FileIdentity>* opened);
