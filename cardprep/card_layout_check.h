// Whether a card's table is the full format's layout: partitions 1 to 6
// (and 7) one after the other on 1 MiB boundaries from 1 MiB on, of the
// types, attributes and size classes the format gives them.  The sizes of
// partitions 1 and 2 are the request's and are not judged.
#pragma once

#include "cardprep/card_table.h"
#include "protocol/card_check_report.h"

namespace cardprep {

// Ok, or Invalid with `copy` naming the first partition that is not as the
// format makes it (0 when the table as a whole is not: another kind, bad
// checksums, entries past 7); Missing without a table; Unreadable.
[[nodiscard]] CheckPart CheckCardLayout(const CardTable& table, std::uint64_t cardSectors);

}  // namespace cardprep
