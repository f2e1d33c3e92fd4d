#include "tests/copy_list_bytes.h"

#include <gtest/gtest.h>

#include <array>

#include "protocol/copy_list_record.h"

namespace tavrix::testing {

std::vector<std::uint8_t> CopyListBytes(const std::vector<std::pair<std::string, std::string>>& records) {
  std::vector<std::uint8_t> bytes;
  for (const auto& [source, target] : records) {
    std::array<std::uint8_t, kCopyListRecordSize> record{};
    EXPECT_TRUE(EncodeCopyListRecord(source, target, record)) << source << " -> " << target;
    bytes.insert(bytes.end(), record.begin(), record.end());
  }
  return bytes;
}

}  // namespace tavrix::testing
