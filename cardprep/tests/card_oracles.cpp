#include "cardprep/tests/card_oracles.h"

#include <sys/wait.h>

#include <cstdio>
#include <regex>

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

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

PartitionTable ReadPartitionTable(const std::string& card) {
  PartitionTable table;
  // A corrupt table still exits 0: only silence on standard error counts.
  const ShellResult errors = Shell("{ sfdisk -d " + Quote(card) + " >/dev/null; }");
  const ShellResult json = Shell("{ sfdisk --json " + Quote(card) + " 2>/dev/null; }");
  if (errors.status != 0 || !errors.out.empty() || json.status != 0) return table;
  std::smatch m;
  if (std::regex_search(json.out, m, std::regex("\"label\":\\s*\"([a-z]+)\""))) table.label = m[1];
  if (std::regex_search(json.out, m, std::regex("\"id\":\\s*\"([^\"]+)\""))) table.id = m[1];
  const std::regex entry("\\{[^{}]*\"node\"[^{}]*\\}");
  for (auto it = std::sregex_iterator(json.out.begin(), json.out.end(), entry); it != std::sregex_iterator(); ++it) {
    const std::string e = it->str();
    TablePartition p;
    if (std::regex_search(e, m, std::regex("\"start\":\\s*(\\d+)"))) p.start = std::stoull(m[1]);
    if (std::regex_search(e, m, std::regex("\"size\":\\s*(\\d+)"))) p.size = std::stoull(m[1]);
    if (std::regex_search(e, m, std::regex("\"type\":\\s*\"([^\"]+)\""))) p.type = m[1];
    if (std::regex_search(e, m, std::regex("\"attrs\":\\s*\"([^\"]+)\""))) p.attrs = m[1];
    table.partitions.push_back(p);
  }
  table.read = true;
  return table;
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
  const ShellResult r = Shell("{ dumpe2fs -h " + Quote(image) + " 2>/dev/null; }");
  std::smatch m;
  if (std::regex_search(r.out, m, std::regex("Filesystem volume name:\\s*(\\S*)"))) return m[1];
  return "";
}

bool FatClean(const std::string& image, std::string* report) {
  const ShellResult r = Shell("fsck.fat -n " + Quote(image));
  *report = r.out;
  return r.status == 0;
}

std::string FatLabel(const std::string& card, std::uint64_t startSector) {
  const ShellResult r = Shell("minfo -i " + Quote(card + "@@" + std::to_string(startSector * 512)) + " ::");
  std::smatch m;
  if (std::regex_search(r.out, m, std::regex("disk label=\"([^\"]*?)\\s*\""))) return m[1];
  return "";
}

}  // namespace cardprep::fixtures
