#include "core/result.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records the lines logged to it.
class LineSink : public CProgress {
 public:
  std::int32_t Log(const char* format, ...) override {
    std::va_list args;
    va_start(args, format);
    lines.push_back(FormatLineV(format, args));
    va_end(args);
    return 1;
  }
  std::vector<std::string> lines;
};

Result<int> Half(int n) {
  if (n % 2 != 0) return Fail(ERR_IMAGE_READ, "PHY:%d is odd\n", n);
  return n / 2;
}

Status Quarter(int n, int* out) {
  Result<int> half = Half(n);
  TRY(half);
  Result<int> quarter = Half(half.value());
  TRY(quarter);
  *out = quarter.value();
  return Ok();
}

TEST(ResultTest, TryHandsTheFirstFailureUpWithItsCodeAndLine) {
  int out = -1;
  EXPECT_TRUE(Quarter(8, &out).ok());
  EXPECT_EQ(out, 2);
  struct Case {
    int n;
    std::string reason;
  };
  for (const Case& c : {Case{7, "PHY:7 is odd\n"}, Case{6, "PHY:3 is odd\n"}}) {
    const Status status = Quarter(c.n, &out);
    ASSERT_FALSE(status.ok()) << c.n;
    EXPECT_EQ(status.failure().code, ERR_IMAGE_READ);
    EXPECT_EQ(status.failure().reason, c.reason);
  }
}

TEST(ResultTest, WithCodeKeepsTheLineAndTellReasonLogsItOnce) {
  Failure failure = Fail(ERR_IMAGE_MISSING, "EXT:%s cannot be opened\n", "a.list").WithCode(ERR_COPY);
  EXPECT_EQ(failure.code, ERR_COPY);
  EXPECT_EQ(failure.reason, "EXT:a.list cannot be opened\n");
  LineSink sink;
  TellReason(sink, failure);
  TellReason(sink, failure);
  EXPECT_EQ(sink.lines, std::vector<std::string>{"EXT:a.list cannot be opened\n"});
  EXPECT_TRUE(failure.reason.empty());

  Failure twoLines{ERR_EXT4_CREATE, "EXT3:Format error 12 - 28\nMore error description\r\n"};
  TellReason(sink, twoLines);
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"EXT:a.list cannot be opened\n", "EXT3:Format error 12 - 28\n",
                                                  "More error description\r\n"}));
}

TEST(ResultTest, AResultsLinesAreToldOnceAndItsCodesStay) {
  LineSink sink;
  Status ok = Ok();
  TellReason(sink, ok);
  EXPECT_TRUE(sink.lines.empty());
  Status failed = Fail(ERR_EXT4_CREATE, "EXT3:Format error 12 - %d\n", 22).WithCause(22).Followed("More\n");
  TellReason(sink, failed);
  TellReason(sink, failed);
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"EXT3:Format error 12 - 22\n", "More\n"}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.failure().code, ERR_EXT4_CREATE);
  EXPECT_EQ(failed.failure().cause, 22);
}

TEST(ResultTest, FormatLineTakesLinesLongerThanAnyFixedBuffer) {
  const std::string path(5000, 'p');
  EXPECT_EQ(FormatLine("EXT:%s\n", path.c_str()), "EXT:" + path + "\n");
}

}  // namespace
