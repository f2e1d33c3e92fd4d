// The check's verdict on the parts it found, and its report record on the
// wire.
#include <gtest/gtest.h>

#include <array>

#include "cardprep/card_check.h"
#include "protocol/card_check_report.h"

namespace cardprep {
namespace {

CardCheckReport Complete() {
  CardCheckReport r;
  r.tableKind = TableKind::Gpt;
  r.partitions = 6;
  r.bootSignatures = 7;
  r.table = r.fat = r.bootCopies = r.rootCopies = r.ext4 = {CheckState::Ok, 0, 0};
  r.extra = {CheckState::NotInLayout, 0, 0};
  return r;
}

TEST(CardCheckVerdict, FollowsTheSignaturesFirst) {
  struct Case {
    const char* name;
    void (*change)(CardCheckReport&);
    CheckVerdict verdict;
  };
  const Case cases[] = {
      {"as formatted", [](CardCheckReport&) {}, CheckVerdict::Complete},
      {"images compared and equal",
       [](CardCheckReport& r) {
         r.bootImage = r.rootImage = r.extra = {CheckState::Ok, 0, 0};
       },
       CheckVerdict::Complete},
      {"no signature", [](CardCheckReport& r) { r.bootSignatures = 0; }, CheckVerdict::Incomplete},
      {"no signature, copies differ",
       [](CardCheckReport& r) {
         r.bootSignatures = 0;
         r.rootCopies = {CheckState::Differs, 2, 5};
       },
       CheckVerdict::Incomplete},
      {"no signature and no table",
       [](CardCheckReport& r) {
         r.bootSignatures = 0;
         r.table = {CheckState::Missing, 0, 0};
       },
       CheckVerdict::Incomplete},
      {"two signatures", [](CardCheckReport& r) { r.bootSignatures = 3; }, CheckVerdict::Incomplete},
      {"two signatures, ext4 errors",
       [](CardCheckReport& r) {
         r.bootSignatures = 5;
         r.ext4 = {CheckState::Invalid, 0, 0};
       },
       CheckVerdict::Damaged},
      {"journal to replay",
       [](CardCheckReport& r) {
         r.ext4 = {CheckState::NeedsRecovery, 0, 0};
       },
       CheckVerdict::Incomplete},
      {"root copies differ",
       [](CardCheckReport& r) {
         r.rootCopies = {CheckState::Differs, 3, 1};
       },
       CheckVerdict::Damaged},
      {"boot image differs",
       [](CardCheckReport& r) {
         r.bootImage = {CheckState::Differs, 1, 0};
       },
       CheckVerdict::Damaged},
      {"another layout",
       [](CardCheckReport& r) {
         r.table = {CheckState::Invalid, 4, 0};
       },
       CheckVerdict::Damaged},
      {"FAT boot sector invalid",
       [](CardCheckReport& r) {
         r.fat = {CheckState::Invalid, 0, 0};
       },
       CheckVerdict::Damaged},
      {"extra image given, no partition 7",
       [](CardCheckReport& r) {
         r.extra = {CheckState::Missing, 0, 0};
       },
       CheckVerdict::Damaged},
      {"unreadable root copy",
       [](CardCheckReport& r) {
         r.rootCopies = {CheckState::Unreadable, 2, 2048};
       },
       CheckVerdict::Damaged},
      {"no ext4",
       [](CardCheckReport& r) {
         r.ext4 = {CheckState::Missing, 0, 0};
       },
       CheckVerdict::Damaged},
  };
  for (const Case& c : cases) {
    CardCheckReport report = Complete();
    c.change(report);
    EXPECT_EQ(JudgeCard(report), c.verdict) << c.name;
  }
}

TEST(CardCheckReportRecord, RoundTripsAndRefusesWhatItCannotRead) {
  CardCheckReport report = Complete();
  report.verdict = CheckVerdict::Damaged;
  report.cardSectors = 0x1'2345'6789ull;
  report.bootSignatures = 5;
  report.table = {CheckState::Invalid, 7, 0};
  report.rootCopies = {CheckState::Differs, 3, 0xFFFF'FFFF'0000'0001ull};
  report.extra = {CheckState::NotInLayout, 0, 0};
  report.ext4 = {CheckState::NeedsRecovery, 0, 0};
  std::array<std::uint8_t, kCardCheckReportSize> bytes{};
  EncodeCardCheckReport(report, bytes);
  // Fixed places a peer in another language reads.
  EXPECT_EQ(bytes[0], 2);
  EXPECT_EQ(bytes[1], 2);
  EXPECT_EQ(bytes[3], 5);
  EXPECT_EQ(bytes[4], 0x89);
  EXPECT_EQ(bytes[8], 0x01);
  EXPECT_EQ(bytes[12], static_cast<std::uint8_t>(CheckState::Invalid));
  EXPECT_EQ(bytes[13], 7);
  const std::size_t root = kCheckPartsOffset + 4 * kCheckPartSize;
  EXPECT_EQ(bytes[root], static_cast<std::uint8_t>(CheckState::Differs));
  EXPECT_EQ(bytes[root + 4], 0x01);
  EXPECT_EQ(bytes[root + 11], 0xFF);
  const auto decoded = DecodeCardCheckReport(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, report);

  EXPECT_FALSE(DecodeCardCheckReport(std::span(bytes).first(kCardCheckReportSize - 1)));
  auto badVerdict = bytes;
  badVerdict[0] = 3;
  EXPECT_FALSE(DecodeCardCheckReport(badVerdict));
  auto badState = bytes;
  badState[kCheckPartsOffset + 7 * kCheckPartSize] = 8;
  EXPECT_FALSE(DecodeCardCheckReport(badState));
}

}  // namespace
}  // namespace cardprep
