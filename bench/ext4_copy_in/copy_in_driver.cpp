// tavrix-bench-copy-in IMAGE TREE LIST: writes the copy list of host directory TREE
// (its directories, then its files, below "/" of the image) to LIST, then copies it
// into IMAGE as the service does (mount with journal replay, journalling and the
// write-back cache; copy; unmount) and prints the time of the copy in seconds.
// Exit 0 when the copy succeeded.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ext4part/ext3_partition.h"
#include "ext4part/ext4_commands.h"
#include "platform/platform.h"
#include "protocol/copy_list_record.h"

namespace fs = std::filesystem;

namespace {

bool put(std::ofstream& out, const std::string& source, const std::string& target) {
  CopyListRecord r;
  if (source.size() > kCopyListPathMax || target.size() > kCopyListPathMax) return false;
  std::copy(source.begin(), source.end(), r.Source.begin());
  std::copy(target.begin(), target.end(), r.Target.begin());
  out.write(r.Source.data(), kCopyListFieldSize);
  out.write(r.Target.data(), kCopyListFieldSize);
  return static_cast<bool>(out);
}

bool write_list(const fs::path& tree, const std::string& list) {
  std::vector<fs::path> dirs, files;
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    if (e.is_directory())
      dirs.push_back(e.path());
    else if (e.is_regular_file())
      files.push_back(e.path());
  }
  std::sort(dirs.begin(), dirs.end());
  std::sort(files.begin(), files.end());
  std::ofstream out(list, std::ios::binary | std::ios::trunc);
  for (const auto& d : dirs)
    if (!put(out, "", "/" + fs::relative(d, tree).generic_string())) return false;
  for (const auto& f : files)
    if (!put(out, f.string(), "/" + fs::relative(f, tree).generic_string())) return false;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: tavrix-bench-copy-in IMAGE TREE LIST\n");
    return 2;
  }
  if (!write_list(argv[2], argv[3])) {
    std::fprintf(stderr, "cannot write the copy list %s\n", argv[3]);
    return 1;
  }
  platform::Handle file = platform::OpenHostFile(argv[1], platform::FileAccess::ReadWriteExisting);
  std::uint64_t size = 0;
  if (!platform::IsValid(file) || !platform::GetSize(file, &size)) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  CExt3Partition part;
  if (!part.AttachHostFile(file, size, false)) {
    std::fprintf(stderr, "cannot bind %s\n", argv[1]);
    return 1;
  }
  part.InitBlockDevice();
  auto t0 = std::chrono::steady_clock::now();
  const bool ok = Ext4Commands(part).CopyToDisk(argv[3]).ok();
  auto t1 = std::chrono::steady_clock::now();
  std::printf("%.3f\n", std::chrono::duration<double>(t1 - t0).count());
  return ok ? 0 : 1;
}
