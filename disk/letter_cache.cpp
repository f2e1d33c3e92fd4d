#include "disk/letter_cache.h"

#include <algorithm>
#include <mutex>

std::array<LetterCacheEntry, kLetterCount> g_LetterCache{};
std::mutex g_LetterCacheLock;

namespace {

platform::VolumeSource* g_pVolumeSource = nullptr;

bool LetterIndex(char letter, int* index) {
  if (letter < 'A' || letter > 'Z') return false;
  *index = letter - 'A';
  return true;
}

void ReadLabelInto(platform::VolumeSource& volumes, char letter, std::array<char, 32>& label) {
  label.fill('\0');
  volumes.ReadLabel(letter, label.data());
}

}  // namespace

void SetVolumeSource(platform::VolumeSource* source) { g_pVolumeSource = source; }

platform::VolumeSource& CurrentVolumeSource() {
  return g_pVolumeSource != nullptr ? *g_pVolumeSource : platform::SystemVolumes();
}

void ClearLetterCache() {
  const std::lock_guard<std::mutex> hold(g_LetterCacheLock);
  g_LetterCache.fill(LetterCacheEntry{});
}

std::int32_t FindVolumeLetter(std::uint32_t disk, char* label, std::uint64_t offset) {
  // Held over the volume queries too: an entry is filled in by its query.
  const std::lock_guard<std::mutex> hold(g_LetterCacheLock);
  platform::VolumeSource& volumes = CurrentVolumeSource();

  for (int x = 0; x < kLetterCount; ++x) {
    LetterCacheEntry& entry = g_LetterCache[static_cast<std::size_t>(x)];
    if (entry.Valid == 0 || entry.Disk != disk || entry.Offset != offset) continue;
    if (label != nullptr) {
      if (entry.Label[0] == '\0') ReadLabelInto(volumes, static_cast<char>('A' + x), entry.Label);
      std::copy(entry.Label.begin(), entry.Label.end(), label);
    }
    return x;
  }

  const std::vector<char> letters = volumes.LogicalDriveLetters();
  for (const char letter : letters) {
    // Only A to Z have a cache entry; anything else is not a drive letter.
    int x = 0;
    if (!LetterIndex(letter, &x)) continue;
    std::uint32_t extentDisk = 0;
    std::uint64_t extentOffset = 0;
    if (!volumes.FirstExtent(letter, &extentDisk, &extentOffset)) continue;
    LetterCacheEntry& entry = g_LetterCache[static_cast<std::size_t>(x)];
    entry = LetterCacheEntry{1, extentDisk, extentOffset, {}};
    if (extentDisk != disk || extentOffset != offset) continue;
    if (label != nullptr) {
      ReadLabelInto(volumes, letter, entry.Label);
      std::copy(entry.Label.begin(), entry.Label.end(), label);
    }
    return x;
  }
  return -1;
}
