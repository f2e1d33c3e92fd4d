#include "disk/tests/disk_test_support.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace disk_testing {

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

CommandResult RunWithInput(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const std::string* input) {
  char outName[] = "/tmp/disk-test-out-XXXXXX";
  char errName[] = "/tmp/disk-test-err-XXXXXX";
  char inName[] = "/tmp/disk-test-in-XXXXXX";
  const int outFd = mkstemp(outName);
  const int errFd = mkstemp(errName);
  const int inFd = mkstemp(inName);
  if (input != nullptr) {
    std::ofstream(inName, std::ios::binary) << *input;
  }
  CommandResult result;
  const pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    // The oracles live in the system folders, also for a user whose PATH
    // lacks them.
    const char* path = std::getenv("PATH");
    setenv("PATH", (std::string(path != nullptr ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin").c_str(), 1);
    const int in = open(inName, O_RDONLY);
    dup2(in, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  close(outFd);
  close(errFd);
  close(inFd);
  result.out = Slurp(outName);
  result.err = Slurp(errName);
  unlink(outName);
  unlink(errName);
  unlink(inName);
  return result;
}

std::string Field(const std::string& object, const std::string& name) {
  const std::regex text("\"" + name + "\":\\s*\"([^\"]*)\"");
  const std::regex number("\"" + name + "\":\\s*([0-9]+)");
  std::smatch m;
  if (std::regex_search(object, m, text)) return m[1];
  if (std::regex_search(object, m, number)) return m[1];
  return {};
}

}  // namespace

CommandResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  return RunWithInput(argv, env, nullptr);
}

bool MakeSparseFile(const std::string& path, std::uint64_t size) {
  unlink(path.c_str());
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
  close(fd);
  return ok;
}

bool WriteAt(const std::string& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  const int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  const bool ok =
      pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) == static_cast<ssize_t>(bytes.size());
  close(fd);
  return ok;
}

std::vector<std::uint8_t> ReadAt(const std::string& path, std::uint64_t offset, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return {};
  const ssize_t n = pread(fd, bytes.data(), size, static_cast<off_t>(offset));
  close(fd);
  bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return bytes;
}

std::uint64_t FileSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? static_cast<std::uint64_t>(in.tellg()) : 0;
}

std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 512);
  return bytes;
}

bool CutOut(const std::string& from, std::uint64_t offset, std::uint64_t length, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY);
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bool ok = in >= 0 && out >= 0 && ftruncate(out, static_cast<off_t>(length)) == 0;
  std::vector<char> buffer(1 << 20);
  const auto end = static_cast<off_t>(offset + length);
  off_t at = static_cast<off_t>(offset);
  while (ok && at < end) {
    const off_t data = lseek(in, at, SEEK_DATA);
    if (data < 0 || data >= end) break;  // only holes are left
    const off_t hole = std::min(lseek(in, data, SEEK_HOLE), end);
    for (off_t p = data; ok && p < hole;) {
      const auto piece = static_cast<std::size_t>(std::min<off_t>(hole - p, static_cast<off_t>(buffer.size())));
      const ssize_t n = pread(in, buffer.data(), piece, p);
      ok = n > 0 && pwrite(out, buffer.data(), static_cast<std::size_t>(n), p - static_cast<off_t>(offset)) == n;
      p += n;
    }
    at = hole;
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  return ok;
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : m_name(name) {
  if (const char* old = std::getenv(name)) m_old = old;
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (m_old) {
    setenv(m_name.c_str(), m_old->c_str(), 1);
  } else {
    unsetenv(m_name.c_str());
  }
}

std::optional<SfdiskTable> ReadTable(const std::string& image) {
  const CommandResult dump = Run({"sfdisk", "-d", image});
  if (dump.exitCode != 0 || !dump.err.empty()) return std::nullopt;
  const CommandResult json = Run({"sfdisk", "--json", image});
  if (json.exitCode != 0) return std::nullopt;
  SfdiskTable table;
  table.label = Field(json.out, "label");
  // Each partition is one flat object that holds a "node".
  const std::regex object("\\{[^{}]*\"node\"[^{}]*\\}");
  for (auto it = std::sregex_iterator(json.out.begin(), json.out.end(), object); it != std::sregex_iterator(); ++it) {
    const std::string o = it->str();
    table.partitions.push_back(SfdiskPartition{std::stoull(Field(o, "start")), std::stoull(Field(o, "size")),
                                               Field(o, "type"), Field(o, "attrs"), Field(o, "name")});
  }
  return table;
}

bool WriteTableWithSfdisk(const std::string& image, const std::string& script) {
  return RunWithInput({"sfdisk", "--no-reread", "--no-tell-kernel", image}, {}, &script).exitCode == 0;
}

}  // namespace disk_testing

#include "disk/letter_cache.h"
#include "disk/tests/fake_volumes.h"

namespace disk_testing {

ScopedVolumes::ScopedVolumes(platform::VolumeSource* source) {
  SetVolumeSource(source);
  ClearLetterCache();
}

ScopedVolumes::~ScopedVolumes() {
  SetVolumeSource(nullptr);
  ClearLetterCache();
}

}  // namespace disk_testing
