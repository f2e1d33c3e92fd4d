#include "platform/win32/process.h"

#include <windows.h>

#include <algorithm>

#include "platform/platform.h"
#include "platform/win32/text.h"

namespace platform {

namespace win32 {

namespace {

constexpr std::size_t kOutputKept = 64 * 1024;

// A handle closed when it goes out of scope (null and INVALID_HANDLE_VALUE
// stand for none).
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE h) : m_handle(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE get() const { return m_handle; }
  explicit operator bool() const { return m_handle != nullptr; }
  void reset() {
    if (m_handle != nullptr) CloseHandle(m_handle);
    m_handle = nullptr;
  }

 private:
  HANDLE m_handle;
};
constexpr std::size_t kErrorLinesKept = 2;

std::string OemToUtf8(std::string_view oem) {
  if (oem.empty()) return {};
  const int n = MultiByteToWideChar(CP_OEMCP, 0, oem.data(), static_cast<int>(oem.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_OEMCP, 0, oem.data(), static_cast<int>(oem.size()), wide.data(), n);
  return WideToUtf8(wide);
}

}  // namespace

bool RunHiddenAndCapture(const std::string& program, const std::string& parameters, std::string* output,
                         unsigned long* exitCode) {
  output->clear();
  *exitCode = 0;
  // Only the pipe's write end and the empty input are inherited.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return false;
  const OwnedHandle reader(readEnd);
  OwnedHandle writer(writeEnd);
  if (!SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0)) return false;
  const OwnedHandle nothing(
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!nothing) return false;

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  startup.hStdInput = nothing.get();
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  const std::wstring application = Utf8ToWide(program);
  // The program's own path in quotes as the first word, as a C runtime expects.
  std::wstring commandLine = L"\"" + application + L"\" " + Utf8ToWide(parameters);
  PROCESS_INFORMATION process{};
  if (application.empty() || !CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                             CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
    return false;
  }
  const OwnedHandle processHandle(process.hProcess);
  const OwnedHandle threadHandle(process.hThread);
  // Our copy of the write end goes, so that the read ends with the program.
  writer.reset();
  // Read to the end before waiting: a program that fills the pipe would wait for us.
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    if (output->size() < kOutputKept) output->append(buffer, std::min<std::size_t>(got, kOutputKept - output->size()));
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  if (GetExitCodeProcess(process.hProcess, &code)) *exitCode = code;
  return true;
}

std::string PartitionToolParameters(const std::string& scriptPath) { return "/s \"" + scriptPath + "\""; }

// Taken from the system folder by its full path: the service runs elevated,
// so a "diskpart" that the program search would find first in the
// executable's or the current folder must never be the one started.
std::string PartitionToolPath() {
  wchar_t folder[MAX_PATH] = {};
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::string();
  return WideToUtf8(std::wstring(folder, n) + L"\\diskpart.exe");
}

std::vector<std::string> PartitionToolErrorLines(std::string_view output, unsigned long exitCode) {
  std::vector<std::string> lines;
  if (exitCode == 0) return lines;
  const std::string text = OemToUtf8(output);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    const std::size_t first = line.find_first_not_of(" \t\r");
    const std::size_t last = line.find_last_not_of(" \t\r");
    if (first != std::string::npos) lines.push_back("diskpart: " + line.substr(first, last - first + 1));
    start = end + 1;
  }
  if (lines.size() > kErrorLinesKept) lines.erase(lines.begin(), lines.end() - kErrorLinesKept);
  if (lines.empty()) lines.push_back("diskpart: ended with code " + std::to_string(exitCode) + " and said nothing");
  return lines;
}

}  // namespace win32

bool RunPartitionTool(const std::string& scriptPath, std::vector<std::string>* errorLines) {
  const std::string tool = win32::PartitionToolPath();
  if (tool.empty()) return false;
  std::string output;
  unsigned long exitCode = 0;
  if (!win32::RunHiddenAndCapture(tool, win32::PartitionToolParameters(scriptPath), &output, &exitCode)) return false;
  if (errorLines != nullptr) *errorLines = win32::PartitionToolErrorLines(output, exitCode);
  return true;
}

}  // namespace platform
