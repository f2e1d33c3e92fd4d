#include "disk/query_drive_info.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "disk/guid.h"
#include "disk/letter_cache.h"
#include "protocol/le.h"

namespace {

constexpr std::size_t kMbrFirstEntry = 446;
constexpr std::size_t kMbrFirstType = 450;
constexpr std::uint8_t kProtectiveMbrType = 0xEE;
constexpr std::size_t kGptHeader = 512;
constexpr std::size_t kGptEntries = 1024;
constexpr std::size_t kGptEntrySize = 128;
constexpr std::size_t kGptEntryFirst = 32;
constexpr std::size_t kGptEntryLast = 40;
constexpr std::size_t kGptEntryName = 56;
// Sectors from here on would overflow a 64-bit byte offset.
constexpr std::uint64_t kSectorLimit = std::uint64_t{1} << 54;

bool IsGpt(const std::array<std::uint8_t, kLayoutSectorsSize>& s) {
  return s[kMbrFirstType] == kProtectiveMbrType && std::memcmp(s.data() + kGptHeader, "EFI PART", 8) == 0;
}

std::uint32_t TypeCode(const std::uint8_t* typeGuid) {
  static const GuidBytes kBasicData = *ParseGuid(kBasicDataGuid);
  static const GuidBytes kEfiSystem = *ParseGuid(kEfiSystemGuid);
  if (std::memcmp(typeGuid, kBasicData.data(), 16) == 0) return 6;
  if (std::memcmp(typeGuid, kEfiSystem.data(), 16) == 0) return 0x83;
  return 0;
}

void DescribeGpt(std::int32_t drive, const std::array<std::uint8_t, kLayoutSectorsSize>& s, DriveInfo* r) {
  const auto disk = static_cast<std::uint32_t>(drive);
  std::int32_t firstLetter = FindVolumeLetter(disk, nullptr, r->Offset[0]);
  r->Letter[0] = firstLetter;
  for (std::size_t i = 1; i < kLayoutEntries; ++i) {
    const std::uint8_t* entry = s.data() + kGptEntries + (i - 1) * kGptEntrySize;
    r->Type[i] = TypeCode(entry);
    const std::uint64_t first = le::Get64(entry, kGptEntryFirst);
    const std::uint64_t last = le::Get64(entry, kGptEntryLast);
    // An entry whose range is reversed or beyond any byte offset is garbage,
    // not a partition: it would give a wrapped length.
    if (first != 0 && last >= first && last < kSectorLimit) {
      r->Offset[i] = first * 512;
      r->Length[i] = (last - first + 1) * 512;
      if (firstLetter == -1) {
        r->Letter[i] = FindVolumeLetter(disk, r->Label.data(), r->Offset[i]);
        if (r->Letter[i] != -1) firstLetter = r->Letter[i];
      }
    }
    if (i == 1 && r->Label[0] == '\0') {
      for (std::size_t c = 0; c < kDriveLabelSize; ++c) {
        r->Label[c] = static_cast<char>(entry[kGptEntryName + 2 * c]);
      }
    }
  }
}

void DescribeMbr(std::int32_t drive, const std::array<std::uint8_t, kLayoutSectorsSize>& s, DriveInfo* r) {
  const std::uint8_t type = s[kMbrFirstType];
  r->Type[0] = type;
  r->Type[1] = type;
  r->Offset[1] = std::uint64_t{le::Get32(s.data(), kMbrFirstEntry + 8)} * 512;
  r->Length[1] = std::uint64_t{le::Get32(s.data(), kMbrFirstEntry + 12)} * 512;
  r->Letter[1] = FindVolumeLetter(static_cast<std::uint32_t>(drive), r->Label.data(), r->Offset[1]);
  r->Letter[0] = r->Letter[1];
}

// The whole of the first 2048 bytes, or false (a medium shorter than that
// has no layout to read).
[[nodiscard]] bool ReadLayoutSectors(platform::Handle h, std::array<std::uint8_t, kLayoutSectorsSize>* sectors) {
  if (!platform::Seek(h, 0)) return false;
  std::uint32_t have = 0;
  while (have < kLayoutSectorsSize) {
    std::uint32_t got = 0;
    if (!platform::Read(h, sectors->data() + have, static_cast<std::uint32_t>(kLayoutSectorsSize) - have, &got) ||
        got == 0) {
      return false;
    }
    have += got;
  }
  return true;
}

// The volume label in a FAT boot sector (FAT32 or FAT12/16 layout), without
// its padding; empty when the sector holds none.
std::string FatBootSectorLabel(const std::array<std::uint8_t, 512>& b) {
  if (b[510] != 0x55 || b[511] != 0xAA) return {};
  std::size_t at = 0;
  if (std::memcmp(b.data() + 0x52, "FAT32   ", 8) == 0 && b[0x42] == 0x29) {
    at = 0x47;
  } else if (std::memcmp(b.data() + 0x36, "FAT", 3) == 0 && b[0x26] == 0x29) {
    at = 0x2B;
  } else {
    return {};
  }
  std::string label(reinterpret_cast<const char*>(b.data() + at), 11);
  while (!label.empty() && (label.back() == ' ' || label.back() == '\0')) label.pop_back();
  return label == "NO NAME" ? std::string() : label;
}

// Where no volume manager names the card (Linux), the label of the FAT in
// partition 1 is read from its boot sector, as a quick format leaves it.
void ReadFatLabel(platform::Handle h, DriveInfo* record) {
  if (record->Label[0] != '\0' || record->Length[1] == 0) return;
  std::array<std::uint8_t, 512> sector{};
  std::uint32_t have = 0;
  if (!platform::Seek(h, record->Offset[1])) return;
  while (have < sector.size()) {
    std::uint32_t got = 0;
    if (!platform::Read(h, sector.data() + have, static_cast<std::uint32_t>(sector.size()) - have, &got) || got == 0) {
      return;
    }
    have += got;
  }
  const std::string label = FatBootSectorLabel(sector);
  std::memcpy(record->Label.data(), label.data(), std::min(label.size(), record->Label.size() - 1));
}

}  // namespace

void ClearDriveInfo(std::int32_t drive, DriveInfo* record) {
  *record = DriveInfo{};
  record->Drive = static_cast<std::uint32_t>(drive);
  record->Letter.fill(-1);
}

void DescribeLayout(std::int32_t drive, const platform::WholeDrivePartition& whole,
                    const std::array<std::uint8_t, kLayoutSectorsSize>& sectors, DriveInfo* record) {
  ClearDriveInfo(drive, record);
  record->Offset[0] = whole.startingOffset;
  record->Length[0] = whole.length;
  record->Type[0] = whole.type;
  if (IsGpt(sectors)) {
    DescribeGpt(drive, sectors, record);
  } else {
    DescribeMbr(drive, sectors, record);
  }
}

int QueryDriveInfo(std::int32_t drive, DriveInfo* record) {
  ClearDriveInfo(drive, record);
  const platform::Handle h = platform::OpenDriveForQuery(drive);
  if (!platform::IsValid(h)) return 0;
  platform::WholeDrivePartition whole;
  std::array<std::uint8_t, kLayoutSectorsSize> sectors{};
  const bool ok = platform::QueryRemovableMedia(h) && platform::QueryWholeDrivePartition(h, &whole) &&
                  ReadLayoutSectors(h, &sectors);
  if (ok) {
    DescribeLayout(drive, whole, sectors, record);
    if (!IsGpt(sectors)) ReadFatLabel(h, record);
  }
  platform::Close(h);
  return ok ? 1 : 0;
}
