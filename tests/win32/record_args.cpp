// Test helper standing in for the partitioning tool: after a pause (so that
// a caller that does not wait would see nothing yet) it writes its
// arguments, one per line in UTF-8, to the file named by its last argument
// with ".args" appended.  When that file begins with "fail" it then speaks
// as the tool does when a script fails, and ends with code 5.
#include <cstdio>
#include <string>
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  Sleep(300);
  std::string text;
  for (int i = 1; i < argc; ++i) {
    char utf8[4096];
    const int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, utf8, sizeof utf8, nullptr, nullptr);
    if (n <= 0) return 3;
    text += utf8;
    text += '\n';
  }
  const std::wstring out = std::wstring(argv[argc - 1]) + L".args";
  FILE* f = _wfopen(out.c_str(), L"wb");
  if (f == nullptr) return 4;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);

  FILE* script = _wfopen(argv[argc - 1], L"rb");
  if (script == nullptr) return 0;
  char head[4] = {};
  const bool fail = std::fread(head, 1, 4, script) == 4 && std::string(head, 4) == "fail";
  std::fclose(script);
  if (!fail) return 0;
  std::fputs("\r\nMicrosoft DiskPart\r\n\r\nDisk 1 is now the selected disk.\r\n\r\n", stdout);
  std::fflush(stdout);
  std::fputs("Virtual Disk Service error:\r\n", stderr);
  std::fflush(stderr);
  std::fputs("There is not enough usable space for this operation.\r\n\r\n", stdout);
  std::fflush(stdout);
  return 5;
}
