// Starting a program hidden and waiting for it to end (the partitioning tool).
#pragma once

#include <string>

namespace platform::win32 {

// `program` and `parameters` are in the ANSI code page.  False when the
// program could not be started; otherwise it has ended when this returns.
[[nodiscard]] bool RunHiddenAndWait(const std::string& program, const std::string& parameters);

// The parameters for the partitioning tool: "/s " and the script path in
// quotes, so that a folder name with blanks stays one argument.
std::string PartitionToolParameters(const std::string& ansiScriptPath);

// diskpart.exe of the system folder.
std::string PartitionToolPath();

}  // namespace platform::win32
