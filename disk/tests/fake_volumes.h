// A volume source with made-up volumes, counting what is asked of it.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace disk_testing {

struct FakeVolume {
  char letter;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> extents;  // disk, offset
  std::string label;
  bool opens = true;
};

class FakeVolumes final : public platform::VolumeSource {
 public:
  explicit FakeVolumes(std::vector<FakeVolume> volumes) : m_volumes(std::move(volumes)) {}

  std::vector<char> LogicalDriveLetters() override {
    ++listCalls;
    std::vector<char> letters;
    for (const FakeVolume& v : m_volumes) letters.push_back(v.letter);
    return letters;
  }
  bool FirstExtent(char letter, std::uint32_t* disk, std::uint64_t* offset) override {
    ++extentCalls[letter];
    const FakeVolume* v = Find(letter);
    // As the system's query: a volume of more than one extent does not fit
    // the one-extent answer and fails.
    if (v == nullptr || !v->opens || v->extents.size() != 1) return false;
    *disk = v->extents[0].first;
    *offset = v->extents[0].second;
    return true;
  }
  void ReadLabel(char letter, char label[32]) override {
    ++labelCalls[letter];
    const FakeVolume* v = Find(letter);
    if (v != nullptr) std::strncpy(label, v->label.c_str(), 32);
  }

  int listCalls = 0;
  std::map<char, int> extentCalls;
  std::map<char, int> labelCalls;

 private:
  const FakeVolume* Find(char letter) const {
    for (const FakeVolume& v : m_volumes) {
      if (v.letter == letter) return &v;
    }
    return nullptr;
  }
  std::vector<FakeVolume> m_volumes;
};

// Installs a volume source for one test and empties the letter cache.
class ScopedVolumes {
 public:
  explicit ScopedVolumes(platform::VolumeSource* source);
  ~ScopedVolumes();
};

}  // namespace disk_testing
