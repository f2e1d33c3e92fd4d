#include "ext4part/tests/test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/platform.h"

namespace ext4test {

TempDir::TempDir() {
  std::string pattern = platform::TempFolder() + "ext4part-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const char* made = ::mkdtemp(buffer.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = made;
}

TempDir::~TempDir() { RunCommand("rm -rf " + Quote(m_path)); }

void MakeSparseFile(const std::string& path, std::uint64_t size) {
  const platform::Handle h = platform::OpenHostFile(path, platform::FileAccess::CreateAlways);
  ASSERT_TRUE(platform::IsValid(h)) << path;
  ASSERT_TRUE(platform::SetFileLength(h, size));
  platform::Close(h);
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::uint8_t> ReadBytes(const std::string& path, std::uint64_t offset, std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<std::uint8_t> bytes(count);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

void WriteBytes(const std::string& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
  io.seekp(static_cast<std::streamoff>(offset));
  io.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> Pattern(std::size_t count, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(count);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

::testing::AssertionResult E2fsckClean(const std::string& image) {
  const CommandResult r = RunCommand("e2fsck -fn " + Quote(image));
  const bool complaint = r.output.find("Fix? no") != std::string::npos || r.output.find("wrong") != std::string::npos ||
                         r.output.find("differences") != std::string::npos;
  if (r.status == 0 && !complaint) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "e2fsck -fn exit " << r.status << ":\n" << r.output;
}

std::unique_ptr<CExt3Partition> OpenPartition(const std::string& image, std::uint64_t offset, std::uint64_t length) {
  auto part = std::make_unique<CExt3Partition>();
  const platform::Handle h = platform::OpenHostFile(image, platform::FileAccess::ReadWriteExisting);
  if (!platform::IsValid(h)) return nullptr;
  if (length == 0) {
    std::uint64_t size = 0;
    if (!platform::GetSize(h, &size)) {
      platform::Close(h);
      return nullptr;
    }
    length = size > offset ? size - offset : 0;
  }
  if (!part->AttachHostFile(h, length, false, offset)) return nullptr;
  part->InitBlockDevice();
  return part;
}

std::int32_t CreateImage(const std::string& image, std::uint64_t size, bool withJournal) {
  MakeSparseFile(image, size);
  auto part = OpenPartition(image);
  if (!part) return -100;
  CCardMkfs mkfs;
  mkfs.m_Info.WithJournal = withJournal;
  return CreationNumber(mkfs.Create(*part));
}

}  // namespace ext4test
