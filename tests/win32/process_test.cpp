// The partitioning tool is started hidden and waited for.  Wine has no
// diskpart, so a stand-in that records its arguments takes its place.
#include <gtest/gtest.h>

#include <windows.h>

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

  const std::string ansiScript = platform::Utf8ToAnsi(script);
  ASSERT_FALSE(ansiScript.empty());
  EXPECT_EQ(platform::win32::PartitionToolParameters(ansiScript), "/s \"" + ansiScript + "\"");
  ASSERT_TRUE(platform::win32::RunHiddenAndWait(platform::Utf8ToAnsi(BinaryDir() + "win32_record_args.exe"),
                                                platform::win32::PartitionToolParameters(ansiScript)));
  // Written 300 ms after the start: there only if the call waited.
  EXPECT_EQ(ReadWholeFile(script + ".args"), "/s\n" + script + "\n");
  RemoveTree(dir);
}

TEST(PartitionTool, ProgramThatCannotStartIsReported) {
  EXPECT_FALSE(platform::win32::RunHiddenAndWait(BinaryDir() + "no-such-program.exe", "/s x"));
}

// The tool comes from the system folder by its full path, never from the
// program search (which would look in the executable's folder first).
TEST(PartitionTool, ToolIsTakenFromTheSystemFolder) {
  char system[MAX_PATH] = {};
  const UINT n = GetSystemDirectoryA(system, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(platform::win32::PartitionToolPath(), std::string(system, n) + "\\diskpart.exe");
}

// Where the system has no diskpart (as under Wine), the run is reported as
// not started and does not hang.
TEST(PartitionTool, MissingSystemToolIsNotStarted) {
  if (GetFileAttributesA(platform::win32::PartitionToolPath().c_str()) != INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "this system has diskpart";
  }
  EXPECT_FALSE(platform::RunPartitionTool(platform::TempFolder() + "formatdata"));
}

}  // namespace
