// Drive letters of the computer's volumes, found by where their first extent
// starts.  What one enumeration learns is kept in g_LetterCache, so each
// volume is opened and queried once as long as its entry matches.  The
// cache describes the computer's volumes, not a session's card: sessions
// share it, and g_LetterCacheLock guards it (ClearLetterCache and
// FindVolumeLetter take the lock themselves).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "platform/platform.h"

struct LetterCacheEntry {
  std::uint32_t Valid = 0;
  std::uint32_t Disk = 0;
  std::uint64_t Offset = 0;
  std::array<char, 32> Label{};
};

inline constexpr int kLetterCount = 26;
extern std::array<LetterCacheEntry, kLetterCount> g_LetterCache;
extern std::mutex g_LetterCacheLock;

void ClearLetterCache();

// The letter (0 for A ... 25 for Z) of the volume whose first extent starts at
// byte `offset` of physical drive `disk`, or -1.  When `label` is given (a
// 32-byte area) it receives the volume's label when a volume is found.
std::int32_t FindVolumeLetter(std::uint32_t disk, char* label, std::uint64_t offset);

// The volumes that FindVolumeLetter asks; the system's unless a test installs
// its own (nullptr puts the system's back).
void SetVolumeSource(platform::VolumeSource* source);
platform::VolumeSource& CurrentVolumeSource();
