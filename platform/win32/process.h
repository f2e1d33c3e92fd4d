// Starting a program hidden and waiting for it to end (the partitioning tool).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::win32 {

// Runs `program` (a full path, UTF-8) with `parameters`, without a window and
// with its standard output and error going into one pipe that is read to the
// end (the first 64 KiB are kept in `output`, as the program wrote them).
// False when the program could not be started; otherwise it has ended when
// this returns, and `exitCode` holds its exit code.
[[nodiscard]] bool RunHiddenAndCapture(const std::string& program, const std::string& parameters, std::string* output,
                                       unsigned long* exitCode);

// The parameters for the partitioning tool: "/s " and the script path in
// quotes, so that a folder name with blanks stays one argument.
std::string PartitionToolParameters(const std::string& scriptPath);

// diskpart.exe of the system folder (UTF-8).
std::string PartitionToolPath();

// What of the tool's output names a failure.  The tool stops a script at its
// first failing command and ends with a non-zero code; its last lines then
// say what failed and why ("Virtual Disk Service error:" and the reason),
// in whatever language the system speaks.  A run that ended with 0 has
// nothing to report.  `output` is in the OEM code page, as the tool writes
// into a pipe; the lines come back in UTF-8.
std::vector<std::string> PartitionToolErrorLines(std::string_view output, unsigned long exitCode);

}  // namespace platform::win32
