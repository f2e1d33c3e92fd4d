// The client's progress line and its record report, in-process.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "protocol/copy_list_record.h"

#include "client/cli/card_tree_list.h"
#include "client/cli/drive_list.h"
#include "client/cli/progress_display.h"
#include "client/cli/rate_estimator.h"
#include "client/cli/record_report.h"
#include "client/cli/several_cards.h"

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
  const ProgressPace measured{1024.0 * 1024, 2};
  struct Case {
    std::uint32_t perMille;
    ProgressPace pace;
    std::vector<std::string> saying;
    std::string notSaying;
  };
  const Case cases[] = {
      {0, {}, {"  0%", "step 1/15 partitioning"}, "left"},
      // 12.5 of 15 steps: half of the boot step, the second of three copies.
      {833,
       measured,
       {" 83%", "step 13/15 boot image 2/3", "1.5 MiB of 3.0 MiB", "1.0 MiB/s", "about 0:02 left"},
       "100%"},
      // Frames past the end (a command after a format) are the end.
      {1050, measured, {"100%", "step 15/15 done"}, "105"},
      {70, {}, {"step 2/15 ext4 image"}, "left"},  // no pace measured yet
      // A container's step: unpacking first, then the copies of what it held.
      {13 * 1000 / 15 + 20, measured, {"step 14/15 root image x3 (unpacking)"}, "of"},
      {13 * 1000 / 15 + 50, measured, {"step 14/15 root image x3"}, "unpacking"},
      // A step's first frame, its per mille rounded down by the service
      // (11000 / 15 = 733.3), is that step's and not the one before's.
      {11 * 1000 / 15, {}, {"step 12/15 step"}, "step 11/15"},
      {12 * 1000 / 15, {}, {"step 13/15 boot image 1/3"}, "step 12/15"},
  };
  for (const Case& c : cases) {
    const std::string line = ProgressLine(&d, c.perMille, c.pace, 0);
    for (const std::string& s : c.saying) EXPECT_NE(line.find(s), std::string::npos) << s << " in " << line;
    EXPECT_EQ(line.find(c.notSaying), std::string::npos) << line;
  }
  EXPECT_EQ(ProgressLine(nullptr, 1234, {}, 0), "100%");
}

// A narrow terminal once cut the line mid-number ("about 0:0").  The bar,
// the speed and the step's name give way first; percent and time left stay;
// whatever is shown is whole: every word is a word of the full line, or the
// step's name shortened with a '.'.
TEST(ProgressLine, NeverWiderThanTheTerminalAndNoNumberCut) {
  const ProgressDisplay d = FormatLike();
  const ProgressPace pace{12.5 * 1024 * 1024, 3725};
  const std::string full = ProgressLine(&d, 833, pace, 0);
  std::istringstream fullWords(full);
  const std::vector<std::string> words{std::istream_iterator<std::string>(fullWords), {}};
  for (const int columns : {5, 20, 30, 40, 50, 60, 80, 200}) {
    SCOPED_TRACE(columns);
    const std::string line = ProgressLine(&d, 833, pace, columns);
    EXPECT_LT(static_cast<int>(line.size()), columns) << line;
    EXPECT_NE(line.find(" 83%"), std::string::npos) << line;
    if (columns >= 30) {
      EXPECT_NE(line.find("1:02:05 left"), std::string::npos) << line;
    }
    if (columns >= 200) {
      EXPECT_EQ(line[0], '[') << line;  // room for the bar
    }
    std::istringstream shown(line.substr(line[0] == '[' ? line.find(']') + 1 : 0));
    for (std::string word; shown >> word;) {
      const bool whole = std::find(words.begin(), words.end(), word) != words.end();
      const bool shortenedName = word.back() == '.' && full.find(word.substr(0, word.size() - 1)) != std::string::npos;
      EXPECT_TRUE(whole || shortenedName) << word << " in " << line;
    }
  }
}

// The pace of the last few seconds, not of the command so far: a copy that
// slows down shows its longer time at once, one that speeds up its shorter.
TEST(RateEstimator, TimeLeftFollowsTheRecentPace) {
  struct Phase {
    std::uint32_t seconds;
    std::uint64_t bytesPerSecond;
  };
  struct Case {
    const char* name;
    std::vector<Phase> phases;  // sampled every 250 ms
    std::uint64_t remaining;
    std::optional<std::uint32_t> secondsLeft;  // none: no time can be told
  };
  constexpr std::uint64_t MiB = 1024 * 1024;
  const Case cases[] = {
      {"steady", {{20, 10 * MiB}}, 50 * MiB, 5},
      // The average so far (5.05 MiB/s) would say 2 s.
      {"slowing", {{10, 100 * MiB}, {10, 1 * MiB}}, 10 * MiB, 10},
      {"stalling", {{10, 10 * MiB}, {10, 0}}, 10 * MiB, std::nullopt},
      // The average so far (5.5 MiB/s) would say 10 s.
      {"speeding up", {{10, 1 * MiB}, {10, 10 * MiB}}, 50 * MiB, 5},
      {"too short to tell", {{0, 0}}, 10 * MiB, std::nullopt},
      {"nothing left", {{5, 1 * MiB}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RateEstimator estimator;
    // Ticks near the wrap of the 32-bit millisecond clock.
    std::uint32_t ms = 0xFFFFF000u;
    std::uint64_t done = 0;
    estimator.Add(ms, done);
    for (const Phase& phase : c.phases) {
      for (std::uint32_t quarter = 0; quarter < phase.seconds * 4; ++quarter) {
        ms += 250;
        done += phase.bytesPerSecond / 4;
        estimator.Add(ms, done);
      }
    }
    EXPECT_EQ(estimator.SecondsLeft(c.remaining), c.secondsLeft);
  }
}

// The time left counts the bytes of the steps still to come that the client
// knows, at the speed of the step that moves bytes now.
TEST(ProgressTracker, TimeLeftCountsLaterStepsAtTheRecentSpeed) {
  ProgressDisplay d;
  d.steps.assign(4, ProgressStep{"step"});
  d.steps[1] = ProgressStep{"boot image", 1, 8 * 1024 * 1024};
  d.steps[2] = ProgressStep{"root image", 1, 16 * 1024 * 1024};
  ProgressTracker tracker(&d);
  // The first step (no bytes) took 20 s; the boot image then moves 1 MiB/s
  // for 4 s: half of it is written.
  std::uint32_t ms = 1000;
  for (std::uint32_t perMille = 0; perMille < 250; perMille += 25, ms += 2000) tracker.Frame(perMille, ms);
  for (std::uint32_t second = 0; second <= 4; ++second) tracker.Frame(250 + second * 250 / 8, ms + second * 1000);
  const std::string line = tracker.Line(0);
  // 4 MiB of the boot image and 16 MiB of the root image at 1 MiB/s.
  EXPECT_NE(line.find("step 2/4 boot image  4.0 MiB of 8.0 MiB  1.0 MiB/s  about 0:20 left"), std::string::npos)
      << line;
  EXPECT_EQ(tracker.FinishedLine(0), "100% step 4/4 done");
  EXPECT_EQ(BytesDone(d, 500), 8u * 1024 * 1024);
  EXPECT_EQ(BytesTotal(d), 24u * 1024 * 1024);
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

TEST(DriveList, TakesNumbersInOrderAndRefusesHolesWordsAndTwins) {
  struct Case {
    std::string text;
    std::vector<std::uint32_t> drives;  // empty: refused
    std::string why;
  };
  const Case cases[] = {
      {"0,2,3", {0, 2, 3}, ""},
      {"3,0x10,1", {3, 16, 1}, ""},
      {"5", {5}, ""},
      {"0,,2", {}, "with none left out"},
      {"1,2,", {}, "with none left out"},
      {",1", {}, "with none left out"},
      {"1,x", {}, "\"x\" in \"1,x\" is none"},
      {"1, 2", {}, "\" 2\" in"},
      {"1,-2", {}, "\"-2\" in"},
      {"1,+2", {}, "\"+2\" in"},
      {"1,16777216", {}, "\"16777216\" in"},  // past the request's argument bits
      {"2,0,2", {}, "drive 2 is named twice in --drive 2,0,2"},
      {"2,0x2", {}, "drive 2 is named twice"},  // the same card, however written
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> drives{99};
    std::string why;
    const bool taken = ParseDriveList(c.text, &drives, &why);
    EXPECT_EQ(taken, !c.drives.empty()) << c.text << ": " << why;
    if (taken) {
      EXPECT_EQ(drives, c.drives) << c.text;
    } else {
      EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
    }
  }
}

TEST(SeveralCards, TurnsFollowTheServicesSessionCount) {
  struct Case {
    std::uint32_t sessions;
    std::size_t cards;
    std::size_t atOnce;
    std::string notice;
  };
  const Case cases[] = {
      {1, 3, 1, "the service serves one card at a time; the cards are prepared in turn"},
      {0, 2, 1, "one card at a time"},  // a count of 0 is taken as one
      {2, 3, 2, "the service serves 2 cards at a time; the others wait their turn"},
      {3, 3, 3, ""},
      {16, 2, 2, ""},
  };
  for (const Case& c : cases) {
    const CardTurns turns = TurnsFor(c.sessions, c.cards);
    EXPECT_EQ(turns.atOnce, c.atOnce) << c.sessions << " for " << c.cards;
    if (c.notice.empty()) {
      EXPECT_EQ(turns.notice, "");
    } else {
      EXPECT_NE(turns.notice.find(c.notice), std::string::npos) << turns.notice;
    }
  }
}

TEST(SeveralCards, TheHighestExitCodeTheTableAndTheArray) {
  std::vector<CardOutcome> outcomes(3);
  outcomes[0] = {kExitDone, "{\"command\":\"copy-to\",\"result\":\"ok\"}", true, "ok", 1500, 7000, true};
  outcomes[1] = {kExitRecordsFailed,
                 "{\"command\":\"copy-to\",\"result\":\"records failed\"}",
                 true,
                 "records failed",
                 200,
                 12,
                 false};
  outcomes[2] = {kExitServiceFailed,
                 "{\"command\":\"copy-to\",\"result\":\"failed\"}",
                 false,
                 "failed: ERR_OPEN_DRIVE",
                 0,
                 std::nullopt,
                 std::nullopt};
  EXPECT_EQ(CombinedExitCode(outcomes), kExitRecordsFailed);
  EXPECT_EQ(CombinedExitCode({outcomes[0], outcomes[0]}), kExitDone);
  CardOutcome unreachable;
  unreachable.exitCode = kExitNoConnection;
  EXPECT_EQ(CombinedExitCode({outcomes[2], unreachable, outcomes[0]}), kExitNoConnection);

  const std::vector<std::uint32_t> drives = {4, 0, 11};
  EXPECT_EQ(OutcomeJson(drives, outcomes),
            "[\n"
            " {\"drive\":4,\"command\":\"copy-to\",\"result\":\"ok\"},\n"
            " {\"drive\":0,\"command\":\"copy-to\",\"result\":\"records failed\"},\n"
            " {\"drive\":11,\"command\":\"copy-to\",\"result\":\"failed\"}\n"
            "]");
  const std::vector<std::string> table = OutcomeTable(drives, outcomes);
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table[0], "drive  result                   time  bytes written  verified");
  EXPECT_EQ(table[1], "4      ok                      1.5 s           7000  yes");
  EXPECT_EQ(table[2], "0      records failed          0.2 s             12  no");
  EXPECT_EQ(table[3], "11     failed: ERR_OPEN_DRIVE  0.0 s              -  -");
}

// A card folder's list takes what lies below it and nothing beside it: a
// sibling whose name merely begins with the folder's ("/d/tx" beside "/d/t")
// is not below it.
TEST(CardTreeListTest, TakesOnlyWhatLiesBelowTheFolder) {
  const std::vector<std::string> everything = {"/d",     "/d/t",  "/d/t/a",  "/d/t/s", "/d/t/s/b",
                                               "/d/t/e", "/d/tx", "/d/tx/c", "/top"};
  const std::vector<std::string> files = {"/d/t/a", "/d/t/s/b", "/d/tx/c", "/top"};
  const CardTreeList list = ListFromCardTree(everything, files, "/d/t", "/h");
  EXPECT_EQ(list.error, "");
  EXPECT_EQ(list.hostFolders, (std::vector<std::string>{"/h", "/h/s", "/h/e"}));
  EXPECT_EQ(list.records,
            (std::vector<std::pair<std::string, std::string>>{{"/d/t/a", "/h/a"}, {"/d/t/s/b", "/h/s/b"}}));
  // The card's root holds everything.
  EXPECT_EQ(ListFromCardTree(everything, files, "/", "/h/").records.size(), files.size());
  EXPECT_EQ(ListFromCardTree(everything, files, "/d/t/a", "/h").error, "/d/t/a is a file on the card, not a folder");
  EXPECT_EQ(ListFromCardTree(everything, files, "/d/none", "/h").error, "the card has no folder /d/none");
  EXPECT_EQ(ListFromCardTree(everything, files, "/d/t/s/b/x", "/h").error, "the card has no folder /d/t/s/b/x");
}

}  // namespace
}  // namespace tavrix::cli
