#include "platform/win32/process.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/platform.h"
#include "platform/win32/text.h"

namespace platform {

namespace win32 {

bool RunHiddenAndWait(const std::string& program, const std::string& parameters) {
  SHELLEXECUTEINFOA info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.hwnd = nullptr;
  info.lpVerb = "open";
  info.lpFile = program.c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = nullptr;
  info.nShow = SW_HIDE;
  if (!ShellExecuteExA(&info)) return false;
  if (info.hProcess != nullptr) {
    WaitForSingleObject(info.hProcess, INFINITE);
    CloseHandle(info.hProcess);
  }
  return true;
}

std::string PartitionToolParameters(const std::string& ansiScriptPath) { return "/s \"" + ansiScriptPath + "\""; }

// Taken from the system folder by its full path: the service runs elevated,
// so a "diskpart" that the program search would find first in the
// executable's or the current folder must never be the one started.
std::string PartitionToolPath() {
  char folder[MAX_PATH] = {};
  const UINT n = GetSystemDirectoryA(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::string();
  return std::string(folder, n) + "\\diskpart.exe";
}

}  // namespace win32

bool RunPartitionTool(const std::string& scriptPath, std::vector<std::string>* /*errorLines*/) {
  const std::string tool = win32::PartitionToolPath();
  // The path came to us as UTF-8; ShellExecuteExA takes the ANSI code page.
  const std::string script = Utf8ToAnsi(scriptPath);
  if (tool.empty() || script.empty()) return false;
  return win32::RunHiddenAndWait(tool, win32::PartitionToolParameters(script));
}

}  // namespace platform
