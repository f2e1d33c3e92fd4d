// The client's progress line and its record report, in-process.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "protocol/copy_list_record.h"

#include "client/cli/progress_display.h"
#include "client/cli/record_report.h"

namespace tavrix::cli {
namespace {

ProgressDisplay FormatLike() {
  ProgressDisplay d;
  d.steps.assign(15, ProgressStep{"step"});
  d.steps[0].name = "partitioning";
  for (int i = 1; i <= 8; ++i) d.steps[i].name = "ext4 image";
  d.steps[12] = ProgressStep{"boot image", 3, 3 * 1024 * 1024};
  d.steps[13] = ProgressStep{"root image x3", 1, 0, true};
  return d;
}

TEST(ProgressLine, ShowsTheStepItsCopyBytesAndTimeLeftClampedToTheEnd) {
  const ProgressDisplay d = FormatLike();
  struct Case {
    std::uint32_t perMille;
    std::uint32_t elapsedMs;
    std::vector<std::string> saying;
    std::string notSaying;
  };
  const Case cases[] = {
      {0, 0, {"  0%", "step 1/15 partitioning"}, "left"},
      // 12.5 of 15 steps: half of the boot step, the second of three copies.
      {833, 10000, {" 83%", "step 13/15 boot image 2/3", "1.5 MiB of 3.0 MiB", "about 0:02 left"}, "100%"},
      // Frames past the end (a command after a format) are the end.
      {1050, 10000, {"100%"}, "105"},
      {70, 1000, {"step 2/15 ext4 image"}, "left"},  // too early for a time left
      // A container's step: unpacking first, then the copies of what it held.
      {13 * 1000 / 15 + 20, 10000, {"step 14/15 root image x3 (unpacking)"}, "of"},
      {13 * 1000 / 15 + 50, 10000, {"step 14/15 root image x3"}, "unpacking"},
  };
  for (const Case& c : cases) {
    const std::string line = ProgressLine(&d, c.perMille, c.elapsedMs, 1000, 0);
    for (const std::string& s : c.saying) EXPECT_NE(line.find(s), std::string::npos) << s << " in " << line;
    EXPECT_EQ(line.find(c.notSaying), std::string::npos) << line;
  }
  EXPECT_EQ(ProgressLine(nullptr, 1234, 0, 0, 0), "100%");
}

TEST(ProgressLine, NeverWiderThanTheTerminal) {
  const ProgressDisplay d = FormatLike();
  for (const int columns : {5, 20, 40, 80, 200}) {
    const std::string line = ProgressLine(&d, 833, 10000, 1000, columns);
    EXPECT_LT(static_cast<int>(line.size()), columns) << line;
    if (columns >= 200) {
      EXPECT_EQ(line[0], '[') << line;  // room for the bar
    }
  }
}

TEST(RecordReport, MatchesTheServiceLinesAgainstTheList) {
  RecordReport report(RecordReport::Direction::ToCard);
  // No list read: the failures are named from the log alone.
  report.OnLog("EXT:Format error open /host/missing\n");
  report.OnLog("DBG:Format copy /host/b to /b done\n");
  ASSERT_EQ(report.Failures().size(), 1u);
  EXPECT_EQ(report.Failures()[0].source, "/host/missing");
  EXPECT_EQ(report.Failures()[0].record, 0u);
  EXPECT_EQ(report.NotReached(), 0u);
}

std::string WriteList(const std::string& name, const std::vector<std::pair<std::string, std::string>>& records) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream out(path, std::ios::binary);
  for (const auto& [source, target] : records) {
    std::array<std::uint8_t, kCopyListRecordSize> record{};
    EXPECT_TRUE(EncodeCopyListRecord(source, target, record));
    out.write(reinterpret_cast<const char*>(record.data()), record.size());
  }
  return path;
}

// The service cuts its lines to 511 characters; a record of two long paths
// is still recognised as done, and a failed record's own closing line does
// not make it done.
TEST(RecordReport, LongPathsAFailureFollowedByItsDoneLineAndRecordsNeverReached) {
  const std::string longSource = "/" + std::string(254, 's');
  const std::string longTarget = "/" + std::string(254, 't');
  const std::string list =
      WriteList("records.list",
                {{longSource, longTarget}, {"/host/r", "/r"}, {"", "/dir"}, {"/host/x", "/dir"}, {"/host/y", "/y"}});
  RecordReport report(RecordReport::Direction::ToCard);
  ASSERT_TRUE(report.LoadList(list));
  report.OnLog(("DBG:Format copy " + longSource + " to " + longTarget + " done\n").substr(0, 511));
  report.OnLog("EXT:Format error read /host/r\n");
  report.OnLog("DBG:Format copy /host/r to /r done\n");
  report.OnLog("DBG:Format MkDir /dir done\n");
  report.OnLog("EXT:Format error create /dir\n");
  EXPECT_EQ(report.Done(), 2u);
  ASSERT_EQ(report.Failures().size(), 2u);
  EXPECT_EQ(report.Failures()[0].record, 2u);
  EXPECT_EQ(report.Failures()[1].record, 4u);
  EXPECT_EQ(report.Failures()[1].source, "/host/x");
  EXPECT_EQ(report.NotReached(), 1u);
  EXPECT_NE(report.Json().find("\"not_reached\":1"), std::string::npos) << report.Json();
  std::remove(list.c_str());
}

TEST(RecordReport, CopyFromRecordsByTheirCardPath) {
  const std::string list = WriteList("from.list", {{"/a", "/host/a"}, {"/gone", "/host/g"}, {"/c", "/host/c"}});
  RecordReport report(RecordReport::Direction::FromCard);
  ASSERT_TRUE(report.LoadList(list));
  report.OnLog("EXT:CopyFromDisk " + list + "\n");
  report.OnLog("EXT:CopyFromDisk /a to /host/a done\n");
  report.OnLog("EXT:CopyFromDisk open error /gone\n");
  report.OnLog("DBG:CopyFromDisk 1 to /host/g done\n");
  EXPECT_EQ(report.Done(), 1u);
  ASSERT_EQ(report.Failures().size(), 1u);
  EXPECT_EQ(report.Failures()[0].record, 2u);
  EXPECT_EQ(report.NotReached(), 1u);
  std::remove(list.c_str());
}

}  // namespace
}  // namespace tavrix::cli
