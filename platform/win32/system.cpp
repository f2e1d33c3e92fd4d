#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include "platform/platform.h"
#include "platform/win32/text.h"

namespace platform {

namespace {
constexpr DWORD kErrorDeviceGone = 55;  // ERROR_DEV_NOT_EXIST: the card was pulled or re-enumerated
constexpr std::size_t kIoAlignment = 4096;
}  // namespace

std::uint32_t LastError() { return GetLastError(); }

void SetLastError(std::uint32_t code) { ::SetLastError(code); }

bool IsDeviceGoneError(std::uint32_t code) { return code == kErrorDeviceGone; }

std::string ErrorText(std::uint32_t code) {
  wchar_t* text = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string result = n > 0 && text != nullptr ? WideToUtf8(std::wstring(text, n)) : std::string();
  if (text != nullptr) LocalFree(text);
  while (!result.empty() &&
         (result.back() == '\n' || result.back() == '\r' || result.back() == ' ' || result.back() == '.')) {
    result.pop_back();
  }
  return result.empty() ? "error " + std::to_string(code) : result;
}

int ConsoleColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

bool EnableConsoleCursorMoves() {
  // The console takes the sequences once asked to (Windows 10 and later).
  const HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(console, &mode)) return false;
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  return SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

bool RandomBytes(void* buffer, std::size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    p += n;
    size -= n;
  }
  return true;
}

std::uint32_t TickCountMs() { return GetTickCount(); }

void SleepMs(std::uint32_t ms) { Sleep(ms); }

// Paths are UTF-8 everywhere above this layer; GetTempPathA answers in the
// ANSI code page.
std::string TempFolder() {
  std::string buffer(MAX_PATH, '\0');
  DWORD n = GetTempPathA(static_cast<DWORD>(buffer.size()), buffer.data());
  if (n >= buffer.size()) {  // longer than MAX_PATH: n is the room it needs
    buffer.assign(n + 1, '\0');
    n = GetTempPathA(static_cast<DWORD>(buffer.size()), buffer.data());
  }
  std::string folder = (n > 0 && n < buffer.size()) ? AnsiToUtf8(buffer.substr(0, n)) : std::string();
  if (folder.empty()) folder = ".\\";
  if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
  return folder;
}

std::string ExecutableFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return ".\\";
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);  // truncated: try again with more room
  }
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? ".\\" : WideToUtf8(path.substr(0, slash + 1));
}

void* AllocateIoBuffer(std::size_t size) {
  const std::size_t rounded = size == 0 ? kIoAlignment : (size + kIoAlignment - 1) / kIoAlignment * kIoAlignment;
  void* p = _aligned_malloc(rounded, kIoAlignment);
  if (p != nullptr) std::memset(p, 0, rounded);
  return p;
}

void FreeIoBuffer(void* buffer) { _aligned_free(buffer); }

}  // namespace platform
