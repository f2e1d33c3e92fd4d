#include <gtest/gtest.h>

#include "cardprep/format_request.h"
#include "client/client.h"

namespace cardprep {
namespace {

std::vector<std::uint8_t> Payload(std::int32_t p1, std::int32_t p2, const std::vector<std::string>& strings) {
  std::vector<std::uint8_t> payload;
  tavrix::AppendI32(payload, p1);
  tavrix::AppendI32(payload, p2);
  for (const auto& s : strings) tavrix::AppendString(payload, s);
  return payload;
}

TEST(FormatRequest, FullRequest) {
  const auto payload = Payload(1048576, 65536, {"/tmp/ext4.img", "/img/boot.bin", "/img/root.rfc", "/img/x.img", "/l"});
  FormatRequest r;
  const char* missing = nullptr;
  ASSERT_TRUE(ParseFormatRequest(payload, 1, &r, &missing));
  EXPECT_FALSE(r.quick);
  EXPECT_EQ(r.writtenChunksOnly, 1u);
  EXPECT_EQ(r.partition1Sectors, 1048576);
  EXPECT_EQ(r.partition2Sectors, 65536);
  EXPECT_EQ(r.ext4ImagePath, "/tmp/ext4.img");
  EXPECT_EQ(r.bootImagePath, "/img/boot.bin");
  EXPECT_EQ(r.rootFsImagePath, "/img/root.rfc");
  EXPECT_EQ(r.extraImagePath, "/img/x.img");
  EXPECT_EQ(r.copyListPath, "/l");
}

TEST(FormatRequest, EmptyOptionalStrings) {
  const auto payload = Payload(2048, 2048, {"/e", "/b", "", "", ""});
  FormatRequest r;
  const char* missing = nullptr;
  ASSERT_TRUE(ParseFormatRequest(payload, 0, &r, &missing));
  EXPECT_EQ(r.rootFsImagePath, kNoImage);
  EXPECT_EQ(r.extraImagePath, kNoImage);
  EXPECT_FALSE(HasImage(r.rootFsImagePath));
  EXPECT_EQ(r.copyListPath, "");
}

// Bits 0 to 22 ask for the written chunks only, bit 23 for the read-back: a
// peer that sets some of bits 0 to 22 (the flag as it always was) keeps its
// written-chunks copy; only bit 23 adds the read-back.
TEST(FormatRequest, ArgumentBits) {
  const auto payload = Payload(2048, 2048, {"/e", "/b", "", "", ""});
  struct Case {
    std::uint32_t argument;
    bool writtenChunksOnly;
    bool verify;
  };
  const Case cases[] = {
      {0, false, false},        {1, true, false},         {2, true, false},       {0x400000, true, false},
      {0x7FFFFF, true, false},  {0x800000, false, true},  {0x800001, true, true}, {0xFFFFFF, true, true},
      {0x00ABCDEF, true, true}, {0x0012345, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    FormatRequest r;
    const char* missing = nullptr;
    ASSERT_TRUE(ParseFormatRequest(payload, c.argument, &r, &missing));
    EXPECT_EQ(r.writtenChunksOnly != 0, c.writtenChunksOnly);
    EXPECT_EQ(r.verify, c.verify);
  }
}

TEST(FormatRequest, MinusOneIsTheQuickFormatWhateverFollows) {
  for (const auto& payload : {std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF},
                              std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7}}) {
    FormatRequest r;
    const char* missing = nullptr;
    ASSERT_TRUE(ParseFormatRequest(payload, 7, &r, &missing));
    EXPECT_TRUE(r.quick);
  }
}

TEST(FormatRequest, EveryCutIsRefusedAndNamesTheField) {
  const auto full = Payload(4096, 4096, {"/e", "/b", "/r", "/x", "/l"});
  // Field that is incomplete when the payload ends after n bytes.
  const auto fieldAt = [](std::size_t n) -> std::string {
    if (n < 4) return "Partition1Sectors";
    if (n < 8) return "Partition2Sectors";
    const char* names[] = {"Ext4ImagePath", "BootImagePath", "RootFSImagePath", "ExtraPartitionFSImagePath",
                           "CopyListPath"};
    return names[(n - 8) / 3];
  };
  for (std::size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    // A buffer of exactly n bytes: reading past it is an ASan error.
    const std::vector<std::uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    FormatRequest r;
    const char* missing = nullptr;
    EXPECT_FALSE(ParseFormatRequest(cut, 0, &r, &missing));
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing, fieldAt(n));
  }
  FormatRequest r;
  const char* missing = nullptr;
  EXPECT_TRUE(ParseFormatRequest(full, 0, &r, &missing));
}

}  // namespace
}  // namespace cardprep
