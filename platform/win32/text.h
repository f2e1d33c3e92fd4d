// Text conversions at the Win32 boundary.  Paths travel as UTF-8 through the
// whole code base; the wide-character calls get UTF-16, the "A" calls the
// system's ANSI code page.
#pragma once

#include <string>

namespace platform {

// UTF-8 to UTF-16 for the wide-character file calls.  Invalid sequences
// become U+FFFD (no flags are passed); an empty or unconvertible text gives
// an empty result.
std::wstring Utf8ToWide(const char* utf8);
inline std::wstring Utf8ToWide(const std::string& utf8) { return Utf8ToWide(utf8.c_str()); }

std::string WideToUtf8(const std::wstring& wide);

// Between UTF-8 and the ANSI code page that the "A" calls use.  A character
// that the code page cannot hold makes the conversion to ANSI fail (empty).
std::string AnsiToUtf8(const std::string& ansi);
std::string Utf8ToAnsi(const std::string& utf8);

}  // namespace platform
