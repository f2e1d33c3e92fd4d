#include "tests/win32/service_process.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/platform.h"
#include "platform/win32/text.h"

namespace tavrix::testing {

namespace {

std::atomic<unsigned> g_counter{0};

std::string UniqueSuffix() {
  return std::to_string(GetCurrentProcessId()) + "-" + std::to_string(g_counter++) + "-" +
         std::to_string(GetTickCount());
}

// One argument as the runtime's command-line parser reads it back.
std::wstring QuoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring quoted = L"\"";
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      quoted.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    quoted.push_back(*it);
  }
  quoted.push_back(L'"');
  return quoted;
}

HANDLE InheritableFile(const std::string& utf8Path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(platform::Utf8ToWide(utf8Path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

std::string BinaryDir() { return platform::ExecutableFolder(); }

std::string MakeTempDir() {
  const std::string dir = platform::TempFolder() + "tavrix-test-" + UniqueSuffix() + "\\";
  if (!CreateDirectoryW(platform::Utf8ToWide(dir).c_str(), nullptr)) return std::string();
  return dir;
}

void RemoveTree(const std::string& utf8Path) {
  if (utf8Path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(platform::Utf8ToWide(utf8Path)), ignored);
}

std::string UniquePipeName() { return "\\\\.\\pipe\\tavrix-test-" + UniqueSuffix(); }

std::string ReadWholeFile(const std::string& utf8Path) {
  std::ifstream in(std::filesystem::path(platform::Utf8ToWide(utf8Path)), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

ChildProcess::~ChildProcess() {
  Kill();
  if (m_process.hThread != nullptr) CloseHandle(m_process.hThread);
  if (m_process.hProcess != nullptr) CloseHandle(m_process.hProcess);
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& stdoutPath) {
  std::wstring commandLine = QuoteArgument(platform::Utf8ToWide(program));
  for (const std::string& arg : arguments) commandLine += L" " + QuoteArgument(platform::Utf8ToWide(arg));

  const HANDLE out = InheritableFile(stdoutPath, GENERIC_WRITE, CREATE_ALWAYS);
  const HANDLE in = InheritableFile("NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE err = nullptr;
  DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(), &err, 0, TRUE,
                  DUPLICATE_SAME_ACCESS);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err != nullptr ? err : out;
  const BOOL started = out != INVALID_HANDLE_VALUE && CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr,
                                                                     TRUE, 0, nullptr, nullptr, &startup, &m_process);
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
  if (err != nullptr) CloseHandle(err);
  return started != FALSE;
}

std::int64_t ChildProcess::WaitForExit(DWORD timeoutMs) {
  if (m_process.hProcess == nullptr) return -1;
  if (WaitForSingleObject(m_process.hProcess, timeoutMs) != WAIT_OBJECT_0) {
    Kill();
    return -1;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(m_process.hProcess, &code)) return -1;
  return static_cast<std::int64_t>(code);
}

bool ChildProcess::Running() const {
  return m_process.hProcess != nullptr && WaitForSingleObject(m_process.hProcess, 0) == WAIT_TIMEOUT;
}

void ChildProcess::Kill() {
  if (Running()) {
    TerminateProcess(m_process.hProcess, 9);
    WaitForSingleObject(m_process.hProcess, 5000);
  }
}

ServiceProcess::ServiceProcess(const std::vector<std::string>& extraArgs) {
  m_dir = MakeTempDir();
  m_pipe = UniquePipeName();
  m_stdoutPath = m_dir + "stdout.txt";
  std::vector<std::string> args{m_pipe};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  if (m_dir.empty() || !m_child.Start(BinaryDir() + "tavrix-service.exe", args, m_stdoutPath)) return;
  // Ready once an instance of the pipe is there.  A wait of 1 ms: 0 would
  // mean the pipe's own default of two minutes.
  for (int i = 0; i < 1000 && m_child.Running(); ++i) {
    if (WaitNamedPipeA(m_pipe.c_str(), 1)) {
      m_ready = true;
      break;
    }
    Sleep(10);
  }
}

ServiceProcess::~ServiceProcess() {
  m_child.Kill();
  RemoveTree(m_dir);
}

std::string ServiceProcess::Output() const { return ReadWholeFile(m_stdoutPath); }

std::int64_t RunProgram(const std::string& program, const std::vector<std::string>& arguments, std::string* output,
                        DWORD timeoutMs) {
  const std::string dir = MakeTempDir();
  if (dir.empty()) return -1;
  std::int64_t code = -1;
  {
    ChildProcess child;
    if (child.Start(program, arguments, dir + "stdout.txt")) code = child.WaitForExit(timeoutMs);
  }
  if (output != nullptr) *output = ReadWholeFile(dir + "stdout.txt");
  RemoveTree(dir);
  return code;
}

}  // namespace tavrix::testing
