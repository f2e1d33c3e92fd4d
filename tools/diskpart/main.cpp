// tavrix-diskpart /s SCRIPT: gives a partitioning script of the service its
// effect on the drive that "select disk N" names in the drive table.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "protocol/version.h"

#include "tools/diskpart/run_script.h"

namespace {

constexpr std::streamsize kMaxScriptBytes = 1 << 20;

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    const std::string_view only = argv[1];
    if (only == "--help" || only == "-h" || only == "/?") {
      std::printf(
          "usage: tavrix-diskpart /s SCRIPT\n"
          "Runs the service's partitioning script SCRIPT on the drive that its\n"
          "\"select disk N\" names in the drive table (TAVRIX_DRIVES).\n"
          "  --help, -h       this text\n"
          "  --version, -V    the program's version\n");
      return 0;
    }
    if (only == "--version" || only == "-V") {
      std::printf("tavrix-diskpart %s\n", kTavrixVersion);
      return 0;
    }
  }
  if (argc != 3 || (std::string(argv[1]) != "/s" && std::string(argv[1]) != "/S")) {
    std::fprintf(stderr, "usage: tavrix-diskpart /s SCRIPT\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "tavrix-diskpart: cannot read %s\n", argv[2]);
    return 1;
  }
  std::string script(static_cast<std::size_t>(kMaxScriptBytes) + 1, '\0');
  in.read(script.data(), kMaxScriptBytes + 1);
  if (in.gcount() > kMaxScriptBytes) {
    std::fprintf(stderr, "tavrix-diskpart: %s is too long for a script\n", argv[2]);
    return 1;
  }
  script.resize(static_cast<std::size_t>(in.gcount()));
  return diskpart::RunScript(script, stdout, stderr);
}
