// Runs a partitioning script on the open drive: the caller's template gets the
// drive number and lines that take drive letters away from the card's
// volumes, goes to "formatdata" in the temporary folder, and the system's
// partitioning tool runs it.  Sessions serving several cards run it one
// after another (the script file is one per process).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

class CPhysicalDrive;

inline constexpr std::size_t kScriptAreaSize = 4096;
inline constexpr std::uint32_t kPauseAfterToolMs = 1000;
inline constexpr const char* kScriptFileName = "formatdata";

// removeMode 0: the letter of the volume where the whole drive starts
// (drive.m_Info.Letter[0]); otherwise the letters of the volumes at the
// card's boot and first root partitions, 2 and 3 (nothing is run when
// neither has one).
// With removeMode 0 the drive is closed before the tool runs (it opens the
// drive exclusively itself).
// 1 when the tool was run (whatever it did), or there was nothing to do;
// 0 when the script could not be written.
[[nodiscard]] int RunDiskpart(CPhysicalDrive& drive, const char* scriptTemplate, int removeMode);

// The template with "%d" (the drive) and then "%s" (the letter lines) filled
// in, "%%" standing for "%".  Nothing when the template has other conversions
// or not exactly these two in this order, or the text would not fit the
// 4096-byte script area (4095 characters).
[[nodiscard]] std::optional<std::string> FormatScript(std::string_view scriptTemplate, std::int32_t drive,
                                                      std::string_view letterLines);

// What RunDiskpart calls to start the tool and to pause; tests put their own
// in.  An empty function stands for the system's.
struct DiskpartHooks {
  std::function<bool(const std::string& scriptPath)> runTool;
  std::function<void(std::uint32_t ms)> sleep;
};
void SetDiskpartHooks(DiskpartHooks hooks);
