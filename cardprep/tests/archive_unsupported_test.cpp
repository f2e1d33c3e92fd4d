// The Windows build's archive functions, built on Linux alone: every archive
// image is refused with its format and what to do, and no source is opened.
#include <gtest/gtest.h>

#include <string>

#include "cardprep/archive_sources.h"

namespace cardprep {
namespace {

TEST(ArchiveUnsupportedTest, EveryFormatIsRefusedByName) {
  struct Case {
    const char* format;
    bool (*measure)(const std::string&, std::uint64_t*, std::string*);
    std::unique_ptr<ImageSource> (*open)(const std::string&, std::uint64_t, std::string*);
  };
  for (const Case& c : {Case{"an xz", MeasureXzImage, OpenXzImage}, Case{"a gzip", MeasureGzipImage, OpenGzipImage},
                        Case{"a zstd", MeasureZstdImage, OpenZstdImage}}) {
    const std::string reason =
        std::string("is ") + c.format + " archive, which this build of the service cannot unpack (unpack it first)";
    std::uint64_t size = 77;
    std::string why;
    EXPECT_FALSE(c.measure("/nonexistent/image", &size, &why));
    EXPECT_EQ(why, reason);
    why.clear();
    EXPECT_EQ(c.open("/nonexistent/image", 10, &why), nullptr);
    EXPECT_EQ(why, reason);
  }
}

}  // namespace
}  // namespace cardprep
