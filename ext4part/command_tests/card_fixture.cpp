#include "ext4part/command_tests/card_fixture.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/service_process.h"

namespace ext4cmd_test {
namespace {

constexpr std::uint64_t kMiB = 1u << 20;
constexpr const char* kBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
constexpr const char* kDataPartitionType = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";

// Partition 6 as sfdisk's dump reports it.
bool FindPartition6(const std::string& image, std::uint64_t* offset, std::uint64_t* length) {
  const CommandResult dump = RunProgram({"sfdisk", "-d", image});
  if (dump.exitCode != 0) return false;
  std::istringstream lines(dump.output);
  const std::string name = image + "6 :";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(name, 0) != 0) continue;
    unsigned long long start = 0, size = 0;
    const std::size_t s = line.find("start=");
    const std::size_t z = line.find("size=");
    if (s == std::string::npos || z == std::string::npos) return false;
    start = std::strtoull(line.c_str() + s + 6, nullptr, 10);
    size = std::strtoull(line.c_str() + z + 5, nullptr, 10);
    *offset = start * 512;
    *length = size * 512;
    return true;
  }
  return false;
}

bool MakeLayout(const std::string& path, std::uint32_t ext4MiB, std::string* error) {
  std::string script = "select disk 0\nclean\nconvert gpt\n";
  for (int i = 0; i < 5; ++i) script += std::string("create partition primary size = 1 id = ") + kBasicData + "\n";
  script += "create partition primary size = " + std::to_string(ext4MiB) + " id = " + kDataPartitionType + "\nexit\n";
  const std::string scriptPath = path + ".script";
  if (!WriteHostFile(scriptPath, script)) return false;
  const CommandResult r =
      RunProgram({tavrix::testing::BinaryDir() + "tavrix-diskpart", "/s", scriptPath}, "", {"TAVRIX_DRIVES=0=" + path});
  std::remove(scriptPath.c_str());
  if (r.exitCode != 0) *error = "partitioning failed: " + r.output;
  return r.exitCode == 0;
}

bool MakeFileSystem(const Card& card, std::string* error) {
  const CommandResult r =
      RunProgram({tavrix::testing::BinaryDir() + "tavrix-ext4", card.path + "@" + std::to_string(card.ext4Offset),
                  "mkfs", "--size", std::to_string(card.ext4Length)});
  if (r.exitCode != 0) *error = "mkfs failed: " + r.output;
  return r.exitCode == 0;
}

}  // namespace

CommandResult RunProgram(const std::vector<std::string>& argv, const std::string& input,
                         const std::vector<std::string>& env) {
  CommandResult result;
  // A program that exits before taking all its input must not end the test.
  std::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (pipe(in) != 0) return result;
  if (pipe(out) != 0) {
    close(in[0]);
    close(in[1]);
    return result;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  // Feed the input and drain the output together, so neither side blocks.
  std::size_t written = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  for (;;) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    if (poll(fds, in[1] >= 0 ? 2 : 1, -1) < 0) break;
    if (in[1] >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = write(in[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n <= 0 || written == input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buffer[65536];
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n > 0) result.output.append(buffer, static_cast<std::size_t>(n));
      if (n == 0) break;
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string Card::Ext4DeviceName() const { return path + "?offset=" + std::to_string(ext4Offset); }

bool MakeCard(const std::string& path, std::uint32_t ext4MiB, bool withFileSystem, Card* card, std::string* error) {
  { std::ofstream create(path, std::ios::binary | std::ios::trunc); }
  // 1 MiB for the table, five 1 MiB partitions, partition 6, and the backup table.
  if (truncate(path.c_str(), static_cast<off_t>((ext4MiB + 8) * kMiB)) != 0) {
    *error = "cannot size " + path;
    return false;
  }
  if (!MakeLayout(path, ext4MiB, error)) return false;
  card->path = path;
  if (!FindPartition6(path, &card->ext4Offset, &card->ext4Length)) {
    *error = "no partition 6 on " + path;
    return false;
  }
  return !withFileSystem || MakeFileSystem(*card, error);
}

bool CopyCard(const Card& from, const std::string& path, Card* card) {
  if (RunProgram({"cp", "--sparse=always", from.path, path}).exitCode != 0) return false;
  *card = from;
  card->path = path;
  return true;
}

bool FileSystemClean(const Card& card, std::string* report) {
  const CommandResult r = RunProgram({"e2fsck", "-fn", card.Ext4DeviceName()});
  *report = r.output;
  if (r.exitCode != 0) return false;
  for (const char* fault : {"Fix? no", "wrong", "differences", "Clear? no", "Salvage? no"}) {
    if (r.output.find(fault) != std::string::npos) return false;
  }
  return true;
}

CommandResult Debugfs(const Card& card, const std::string& request, bool write) {
  std::vector<std::string> argv{"debugfs"};
  if (write) argv.push_back("-w");
  argv.insert(argv.end(), {"-R", request, card.Ext4DeviceName()});
  return RunProgram(argv);
}

CommandResult DebugfsScript(const Card& card, const std::string& script) {
  return RunProgram({"debugfs", "-w", "-f", "-", card.Ext4DeviceName()}, script);
}

bool ReadExt4File(const Card& card, const std::string& ext4Path, std::string* bytes) {
  const std::string out = card.path + ".dump";
  std::remove(out.c_str());
  const CommandResult r = Debugfs(card, "dump \"" + ext4Path + "\" " + out);
  bool ok = false;
  *bytes = ReadHostFile(out, &ok);
  std::remove(out.c_str());
  return r.exitCode == 0 && ok && r.output.find("File not found") == std::string::npos;
}

std::string ReadHostFile(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  if (ok != nullptr) *ok = static_cast<bool>(in);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool WriteHostFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string PatternBytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes[i] = static_cast<char>(x);
  }
  return bytes;
}

std::string CopyList(const std::vector<std::pair<std::string, std::string>>& records) {
  std::string list;
  for (const auto& [source, target] : records) {
    std::string record(512, '\0');
    record.replace(0, std::min<std::size_t>(source.size(), 256), source.substr(0, 256));
    record.replace(256, std::min<std::size_t>(target.size(), 256), target.substr(0, 256));
    list += record;
  }
  return list;
}

KernelMount::KernelMount(const Card& card, const std::string& mountPoint) : m_mountPoint(mountPoint) {
  mkdir(mountPoint.c_str(), 0755);
  const CommandResult r = RunProgram({"mount", "-t", "ext4", "-o",
                                      "loop,offset=" + std::to_string(card.ext4Offset) +
                                          ",sizelimit=" + std::to_string(card.ext4Length),
                                      card.path, mountPoint});
  m_mounted = r.exitCode == 0;
  m_why = r.output;
}

KernelMount::~KernelMount() {
  if (m_mounted) static_cast<void>(RunProgram({"umount", m_mountPoint}));
}

}  // namespace ext4cmd_test
