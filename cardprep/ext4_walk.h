// Whether the data partition's file system reads through: mounted read-only
// by the ext4 kit over a device that refuses every write, each directory
// walked and each entry's inode read.  A superblock can say "clean" over
// metadata that is gone (a copy cut short, a card that lost blocks); the
// walk finds that without replaying or changing anything.
#pragma once

#include <cstdint>
#include <string>

#include "cardprep/card_reader.h"

namespace cardprep {

// The file system at `sectors` sectors from card sector `first`.  True when
// every directory and inode read; false with *why naming what did not (or
// the write the kit attempted, which the device refused).
[[nodiscard]] bool Ext4TreeReads(CardReader& card, std::uint64_t first, std::uint64_t sectors, std::string* why);

}  // namespace cardprep
