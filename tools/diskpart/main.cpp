// tavrix-diskpart /s SCRIPT: gives a partitioning script of the service its
// effect on the drive that "select disk N" names in the drive table.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/diskpart/run_script.h"

namespace {

constexpr std::streamsize kMaxScriptBytes = 1 << 20;

}  // namespace

int main(int argc, char** argv) {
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
