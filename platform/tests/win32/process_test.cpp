// The partitioning tool is started hidden and waited for, and what it says
// when a script fails comes back.  Wine has no
// diskpart, so a stand-in that records its arguments takes its place.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/process.h"
#include "platform/win32/text.h"
#include "tests/win32/service_process.h"

namespace {

using tavrix::testing::BinaryDir;
using tavrix::testing::MakeTempDir;
using tavrix::testing::ReadWholeFile;
using tavrix::testing::RemoveTree;

TEST(PartitionTool, ScriptPathStaysOneArgumentAndTheCallWaits) {
  const std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  // A temporary folder with blanks and a non-ASCII letter.
  const std::string folder = dir + "Temp Folder \xC3\xA9\\";
  ASSERT_TRUE(CreateDirectoryW(platform::Utf8ToWide(folder).c_str(), nullptr));
  const std::string script = folder + "formatdata";

  EXPECT_EQ(platform::win32::PartitionToolParameters(script), "/s \"" + script + "\"");
  std::string output;
  unsigned long exitCode = 99;
  ASSERT_TRUE(platform::win32::RunHiddenAndCapture(
      BinaryDir() + "win32_record_args.exe", platform::win32::PartitionToolParameters(script), &output, &exitCode));
  // Written 300 ms after the start: there only if the call waited.
  EXPECT_EQ(ReadWholeFile(script + ".args"), "/s\n" + script + "\n");
  EXPECT_EQ(exitCode, 0u);
  EXPECT_TRUE(platform::win32::PartitionToolErrorLines(output, exitCode).empty());
  RemoveTree(dir);
}

// A script that fails: the tool's last lines (standard output and error
// alike) say why, and come back as its error lines.
TEST(PartitionTool, FailureLinesOfTheToolAreHandedBack) {
  const std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  const std::string script = dir + "formatdata";
  {
    std::FILE* f = _wfopen(platform::Utf8ToWide(script).c_str(), L"wb");
    ASSERT_NE(f, nullptr);
    std::fputs("fail\r\n", f);
    std::fclose(f);
  }
  std::string output;
  unsigned long exitCode = 0;
  ASSERT_TRUE(platform::win32::RunHiddenAndCapture(
      BinaryDir() + "win32_record_args.exe", platform::win32::PartitionToolParameters(script), &output, &exitCode));
  EXPECT_EQ(exitCode, 5u);
  EXPECT_NE(output.find("Disk 1 is now the selected disk."), std::string::npos) << output;
  EXPECT_EQ(platform::win32::PartitionToolErrorLines(output, exitCode),
            (std::vector<std::string>{"diskpart: Virtual Disk Service error:",
                                      "diskpart: There is not enough usable space for this operation."}));
  RemoveTree(dir);
}

TEST(PartitionTool, ErrorLinesOnlyForAFailedRun) {
  struct Case {
    const char* output;
    unsigned long exitCode;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"Disk 1 is now the selected disk.\r\n\r\nDiskPart succeeded in creating the partition.\r\n", 0, {}},
      {"  DiskPart has encountered an error: The parameter is incorrect.  \r\nSee the System Event Log.\r\n\r\n",
       87,
       {"diskpart: DiskPart has encountered an error: The parameter is incorrect.",
        "diskpart: See the System Event Log."}},
      {"only line", 1, {"diskpart: only line"}},
      {"", 2, {"diskpart: ended with code 2 and said nothing"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(platform::win32::PartitionToolErrorLines(c.output, c.exitCode), c.lines);
  }
}

TEST(PartitionTool, ProgramThatCannotStartIsReported) {
  std::string output;
  unsigned long exitCode = 0;
  EXPECT_FALSE(platform::win32::RunHiddenAndCapture(BinaryDir() + "no-such-program.exe", "/s x", &output, &exitCode));
}

// The tool comes from the system folder by its full path, never from the
// program search (which would look in the executable's folder first).
TEST(PartitionTool, ToolIsTakenFromTheSystemFolder) {
  wchar_t system[MAX_PATH] = {};
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(platform::win32::PartitionToolPath(), platform::WideToUtf8(std::wstring(system, n)) + "\\diskpart.exe");
}

// Where the system has no diskpart (as under Wine), the run is reported as
// not started and does not hang.
TEST(PartitionTool, MissingSystemToolIsNotStarted) {
  if (GetFileAttributesW(platform::Utf8ToWide(platform::win32::PartitionToolPath()).c_str()) !=
      INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "this system has diskpart";
  }
  EXPECT_FALSE(platform::RunPartitionTool(platform::TempFolder() + "formatdata"));
}

}  // namespace
