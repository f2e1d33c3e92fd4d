// Reading a drive's layout record: removable media only.
#pragma once

#include <array>
#include <cstdint>

#include "platform/platform.h"
#include "protocol/drive_info.h"

// The first four sectors of a drive: the MBR, the GPT header and the first
// partition entries.
inline constexpr std::size_t kLayoutSectorsSize = 2048;

// 1 when drive `drive` holds a removable medium whose layout was read into
// `record`; else 0.  The record is cleared first in either case.
[[nodiscard]] int QueryDriveInfo(std::int32_t drive, DriveInfo* record);

// The record of a drive from its whole-drive partition record and its first
// 2048 bytes.  Letters are looked up with FindVolumeLetter.
void DescribeLayout(std::int32_t drive, const platform::WholeDrivePartition& whole,
                    const std::array<std::uint8_t, kLayoutSectorsSize>& sectors, DriveInfo* record);

void ClearDriveInfo(std::int32_t drive, DriveInfo* record);
