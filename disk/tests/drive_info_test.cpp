// The DriveInfo record's wire layout.
#include <gtest/gtest.h>

#include "protocol/drive_info.h"

namespace {

DriveInfo Sample() {
  DriveInfo info;
  info.Drive = 0x01020304;
  for (int i = 0; i < kLayoutEntries; ++i) {
    const auto k = static_cast<std::size_t>(i);
    info.Offset[k] = 0x1000000000ull * (k + 1) + k;
    info.Length[k] = 0x2000000000ull * (k + 1) + k;
    info.Letter[k] = i == 3 ? 4 : -1;
    info.Type[k] = 0x80u + static_cast<std::uint32_t>(i);
  }
  for (std::size_t c = 0; c < kDriveLabelSize; ++c) info.Label[c] = static_cast<char>('A' + c % 26);
  return info;
}

TEST(DriveInfo, FieldsSitAtTheirOffsetsLittleEndian) {
  std::array<std::uint8_t, kDriveInfoSize> bytes{};
  EncodeDriveInfo(Sample(), bytes);
  EXPECT_EQ(bytes[0], 0x04);
  EXPECT_EQ(bytes[3], 0x01);
  EXPECT_EQ(le::Get32(bytes.data(), 4), 0u);
  EXPECT_EQ(le::Get64(bytes.data(), 8), 0x1000000000ull);
  EXPECT_EQ(le::Get64(bytes.data(), 8 + 7 * 8), 0x8000000007ull);
  EXPECT_EQ(le::Get64(bytes.data(), 72 + 2 * 8), 0x6000000002ull);
  EXPECT_EQ(le::Get32(bytes.data(), 136), 0xFFFFFFFFu);
  EXPECT_EQ(le::Get32(bytes.data(), 136 + 3 * 4), 4u);
  EXPECT_EQ(le::Get32(bytes.data(), 168 + 5 * 4), 0x85u);
  EXPECT_EQ(bytes[200], 'A');
  EXPECT_EQ(bytes[231], 'A' + 31 % 26);
}

TEST(DriveInfo, DecodeUndoesEncode) {
  std::array<std::uint8_t, kDriveInfoSize> bytes{};
  const DriveInfo info = Sample();
  EncodeDriveInfo(info, bytes);
  const DriveInfo back = DecodeDriveInfo(bytes);
  EXPECT_EQ(back.Drive, info.Drive);
  EXPECT_EQ(back.Offset, info.Offset);
  EXPECT_EQ(back.Length, info.Length);
  EXPECT_EQ(back.Letter, info.Letter);
  EXPECT_EQ(back.Type, info.Type);
  EXPECT_EQ(back.Label, info.Label);
}

}  // namespace
