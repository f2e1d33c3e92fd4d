// The GPT type identifiers of the shared code, checked against the system's
// own parser: a UUID in memory has the layout GPT stores.
#include <gtest/gtest.h>

#include <cstring>
#include <rpc.h>
#include <windows.h>

#include "disk/guid.h"

namespace {

TEST(GptTypeGuids, SharedParserAgreesWithUuidFromString) {
  for (const std::string_view text :
       {kBasicDataGuid, kEfiSystemGuid, std::string_view("00000000-0000-0000-0000-000000000001")}) {
    SCOPED_TRACE(text);
    const std::string copy(text);
    UUID system{};
    ASSERT_EQ(UuidFromStringA(reinterpret_cast<RPC_CSTR>(const_cast<char*>(copy.c_str())), &system), RPC_S_OK);
    const auto ours = ParseGuid(text);
    ASSERT_TRUE(ours);
    UUID fromOurs{};
    std::memcpy(&fromOurs, ours->data(), sizeof fromOurs);
    RPC_STATUS status = RPC_S_OK;
    EXPECT_TRUE(UuidEqual(&system, &fromOurs, &status));
    EXPECT_EQ(std::memcmp(&system, ours->data(), 16), 0);
  }
  UUID a{}, b{};
  ASSERT_EQ(UuidFromStringA(reinterpret_cast<RPC_CSTR>(const_cast<char*>(std::string(kBasicDataGuid).c_str())), &a),
            RPC_S_OK);
  ASSERT_EQ(UuidFromStringA(reinterpret_cast<RPC_CSTR>(const_cast<char*>(std::string(kEfiSystemGuid).c_str())), &b),
            RPC_S_OK);
  RPC_STATUS status = RPC_S_OK;
  EXPECT_FALSE(UuidEqual(&a, &b, &status));
}

}  // namespace
