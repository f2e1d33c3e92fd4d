#include "tests/card_oracles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "tests/service_process.h"

namespace cardprep::fixtures {

ShellResult Shell(const std::string& command) {
  ShellResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string Quote(const std::string& text) { return tavrix::testing::ShellWord(text); }

namespace {

// The value of "key": in a piece of sfdisk's JSON: a number or a string.
std::string JsonValue(const std::string& json, const std::string& key) {
  const std::string tag = "\"" + key + "\":";
  std::size_t at = json.find(tag);
  if (at == std::string::npos) return "";
  at = json.find_first_not_of(' ', at + tag.size());
  if (at == std::string::npos) return "";
  if (json[at] == '"') {
    const std::size_t end = json.find('"', at + 1);
    return end == std::string::npos ? "" : json.substr(at + 1, end - at - 1);
  }
  const std::size_t end = json.find_first_not_of("0123456789", at);
  return json.substr(at, end - at);
}

}  // namespace

PartitionTable ReadPartitionTable(const std::string& card) {
  PartitionTable table;
  // A corrupt table still exits 0: only silence on standard error counts.
  const ShellResult errors = Shell("{ sfdisk -d " + Quote(card) + " >/dev/null; }");
  const ShellResult json = Shell("{ sfdisk --json " + Quote(card) + " 2>/dev/null; }");
  if (errors.status != 0 || !errors.out.empty() || json.status != 0) return table;
  table.label = JsonValue(json.out, "label");
  table.id = JsonValue(json.out, "id");
  // Each partition is one flat object that names its node.
  for (std::size_t open = json.out.find('{', 1); open != std::string::npos; open = json.out.find('{', open + 1)) {
    const std::size_t close = json.out.find('}', open);
    const std::string e = json.out.substr(open, close - open);
    if (e.find("\"node\"") == std::string::npos || e.find('{', 1) != std::string::npos) continue;
    TablePartition p;
    p.start = std::stoull("0" + JsonValue(e, "start"));
    p.size = std::stoull("0" + JsonValue(e, "size"));
    p.type = JsonValue(e, "type");
    p.attrs = JsonValue(e, "attrs");
    table.partitions.push_back(p);
  }
  table.read = true;
  return table;
}

bool ParseNumberLine(const std::string& line, const std::string& prefix, const std::string& suffix, long long* value) {
  if (line.size() <= prefix.size() + suffix.size() || line.compare(0, prefix.size(), prefix) != 0 ||
      line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  const std::string number = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
  const std::size_t digits = number[0] == '-' ? 1 : 0;
  if (number.size() == digits || number.find_first_not_of("0123456789", digits) != std::string::npos) return false;
  *value = std::stoll(number);
  return true;
}

namespace {

// The [start, end) byte ranges that hold data.
std::vector<std::pair<std::uint64_t, std::uint64_t>> DataRanges(int fd, std::uint64_t size) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  off_t at = 0;
  while (static_cast<std::uint64_t>(at) < size) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    const off_t end = hole < 0 ? static_cast<off_t>(size) : hole;
    ranges.emplace_back(static_cast<std::uint64_t>(data), static_cast<std::uint64_t>(end));
    at = end;
  }
  return ranges;
}

}  // namespace

bool SameContent(const std::string& a, const std::string& b, std::string* where) {
  const int fa = ::open(a.c_str(), O_RDONLY);
  const int fb = ::open(b.c_str(), O_RDONLY);
  struct stat sa {}, sb {};
  bool same = fa >= 0 && fb >= 0 && ::fstat(fa, &sa) == 0 && ::fstat(fb, &sb) == 0 && sa.st_size == sb.st_size;
  *where = same ? "" : "the files cannot be read or differ in size";
  if (same) {
    const auto size = static_cast<std::uint64_t>(sa.st_size);
    auto ranges = DataRanges(fa, size);
    const auto more = DataRanges(fb, size);
    ranges.insert(ranges.end(), more.begin(), more.end());
    std::sort(ranges.begin(), ranges.end());
    std::vector<char> x(1 << 20), y(1 << 20);
    std::uint64_t done = 0;  // everything before is compared
    for (const auto& [start, end] : ranges) {
      for (std::uint64_t at = std::max(start, done); at < end && same;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, x.size()));
        const bool read = ::pread(fa, x.data(), n, static_cast<off_t>(at)) == static_cast<ssize_t>(n) &&
                          ::pread(fb, y.data(), n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
        if (!read || std::memcmp(x.data(), y.data(), n) != 0) {
          std::size_t i = 0;
          while (read && i < n && x[i] == y[i]) ++i;
          *where = "byte " + std::to_string(at + i) + (read ? " differs" : " cannot be read");
          same = false;
        }
        at += n;
      }
      done = std::max(done, end);
      if (!same) break;
    }
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

void CutOut(const std::string& card, std::uint64_t start, std::uint64_t sectors, const std::string& to) {
  Shell("dd if=" + Quote(card) + " of=" + Quote(to) + " bs=1M iflag=skip_bytes,count_bytes skip=" +
        std::to_string(start * 512) + " count=" + std::to_string(sectors * 512) + " conv=sparse status=none");
}

bool Ext4Clean(const std::string& image, std::string* report) {
  const ShellResult r = Shell("e2fsck -fn " + Quote(image));
  *report = r.out;
  return r.status == 0 && r.out.find("Fix? no") == std::string::npos && r.out.find("wrong") == std::string::npos &&
         r.out.find("differences") == std::string::npos;
}

std::string DebugfsCat(const std::string& image, const std::string& path) {
  return Shell("{ debugfs -R " + Quote("cat " + path) + " " + Quote(image) + " 2>/dev/null; }").out;
}

std::string Ext4VolumeName(const std::string& image) {
  const std::string out = Shell("{ dumpe2fs -h " + Quote(image) + " 2>/dev/null; }").out;
  const std::string tag = "Filesystem volume name:";
  const std::size_t at = out.find(tag);
  if (at == std::string::npos) return "";
  const std::size_t begin = out.find_first_not_of(' ', at + tag.size());
  return out.substr(begin, out.find('\n', begin) - begin);
}

bool FatClean(const std::string& image, std::string* report) {
  const ShellResult r = Shell("fsck.fat -n " + Quote(image));
  *report = r.out;
  return r.status == 0;
}

std::string FatLabel(const std::string& card, std::uint64_t startSector) {
  const std::string out = Shell("minfo -i " + Quote(card + "@@" + std::to_string(startSector * 512)) + " ::").out;
  const std::string tag = "disk label=\"";
  const std::size_t at = out.find(tag);
  if (at == std::string::npos) return "";
  std::string label = out.substr(at + tag.size(), out.find('"', at + tag.size()) - at - tag.size());
  while (!label.empty() && label.back() == ' ') label.pop_back();
  return label;
}

std::uint64_t CardFingerprint(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  std::uint64_t hash = 1469598103934665603ull;
  const auto mix = [&hash](const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) hash = (hash ^ p[i]) * 1099511628211ull;
  };
  std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
  off_t at = 0;
  for (;;) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    mix(reinterpret_cast<const std::uint8_t*>(&data), sizeof data);
    for (off_t o = data; o < hole;) {
      const ssize_t got = ::pread(fd, buffer.data(), std::min<off_t>(hole - o, off_t{1} << 20), o);
      if (got <= 0) break;
      mix(buffer.data(), static_cast<std::size_t>(got));
      o += got;
    }
    at = hole;
  }
  ::close(fd);
  return hash;
}

}  // namespace cardprep::fixtures
