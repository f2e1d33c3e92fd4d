// tavrix-ext4 IMAGE[@OFFSET] COMMAND ...: the ext4 file system of an image
// file through the same partition adapter, mount and creator as the service.
#include <cstdio>
#include <string_view>

#include "protocol/version.h"

#include "tools/tavrix-ext4/commands.h"

namespace {

// The usage text on `out`: standard output when asked for, else standard
// error with the usage exit code.
int Usage(std::FILE* out = stderr) {
  std::fprintf(out,
               "usage: tavrix-ext4 [--verbose] IMAGE[@OFFSET|:N] COMMAND ...\n"
               "  OFFSET in bytes or with K, M, G; :N takes partition N of the image's table; a whole\n"
               "  card image without either is read at its data partition\n"
               "  ls [-R] PATH            list a directory (-R: the whole tree below it)\n"
               "  cat PATH                write a file to standard output\n"
               "  get EXT4PATH HOSTPATH   copy a file out\n"
               "  put HOSTPATH EXT4PATH   copy a file in (parents are created)\n"
               "  mkdir PATH              make a directory\n"
               "  rm PATH                 remove a file or an empty directory\n"
               "  stat PATH               show an inode\n"
               "  mkfs [--size BYTES] [--label L] [--no-journal]\n"
               "                          create the card's file system and print its geometry\n"
               "  mkfs --features ext4 [--size BYTES] [--label L] [--no-journal] [--block-size N]\n"
               "                          create today's default ext4 (extents, flex_bg, 64bit,\n"
               "                          metadata_csum) with the kit's own creator\n"
               "  check [--boot P] [--rootfs P] [--extra P] [--json]\n"
               "                          read a whole card (image or device) and report whether it\n"
               "                          is fully prepared; exit 0 complete, 5 incomplete, 6 damaged\n"
               "  --verbose, -v           show the ext4 kit's own log lines (return codes) as well\n"
               "  --help, -h              this text\n"
               "  --version, -V           the program's version\n");
  return out == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    const std::string_view only = argv[1];
    if (only == "--help" || only == "-h") return Usage(stdout);
    if (only == "--version" || only == "-V") {
      std::printf("tavrix-ext4 %s\n", kTavrixVersion);
      return 0;
    }
  }
  int first = 1;
  bool verbose = false;
  if (argc > 1 && (std::string_view(argv[1]) == "--verbose" || std::string_view(argv[1]) == "-v")) {
    verbose = true;
    ++first;
  }
  if (argc - first < 2) return Usage();
  const tavrix_ext4::ImageLocation image = tavrix_ext4::ParseImageLocation(argv[first]);
  const std::string command = argv[first + 1];
  const tavrix_ext4::Args args(argv + first + 2, argv + argc);
  if (command == "mkfs") return tavrix_ext4::RunMkfs(image, args);
  if (command == "check") return tavrix_ext4::RunCheck(image, args);
  if (tavrix_ext4::IsMountedCommand(command)) return tavrix_ext4::RunMountedCommand(image, command, args, verbose);
  std::fprintf(stderr, "tavrix-ext4: unknown command %s\n", command.c_str());
  return Usage();
}
