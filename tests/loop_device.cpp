#include "tests/loop_device.h"

#include <array>
#include <cstdio>
#include <sys/wait.h>

#include "tests/service_process.h"

namespace tavrix::testing {

namespace {

// Runs a shell command; its standard output and error, and whether it
// exited with 0.
bool Run(const std::string& command, std::string* output) {
  output->clear();
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return false;
  std::array<char, 512> buffer{};
  while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe) != nullptr) *output += buffer.data();
  const int status = ::pclose(pipe);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

LoopDevice::LoopDevice(const std::string& backingFile) {
  std::string output;
  if (!Run("losetup --find --show " + ShellWord(backingFile), &output)) {
    m_why = "losetup found no loop device: " + output;
    return;
  }
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  m_path = output;
}

LoopDevice::~LoopDevice() {
  if (m_path.empty()) return;
  std::string output;
  static_cast<void>(Run("losetup --detach " + ShellWord(m_path), &output));
}

ReadOnlyMount::ReadOnlyMount(const std::string& source, const std::string& mountPoint, unsigned long long offset,
                             unsigned long long sizeLimit)
    : m_mountPoint(mountPoint) {
  std::string options = "ro";
  if (offset != 0 || sizeLimit != 0) {
    options += ",loop,offset=" + std::to_string(offset);
    if (sizeLimit != 0) options += ",sizelimit=" + std::to_string(sizeLimit);
  }
  m_mounted = Run("mount -o " + options + " " + ShellWord(source) + " " + ShellWord(mountPoint), &m_why);
}

ReadOnlyMount::~ReadOnlyMount() {
  if (!m_mounted) return;
  std::string output;
  // A loop device the mount made for itself is cleared with the unmount
  // (mount sets it so); -d would also detach a loop device that was mounted.
  static_cast<void>(Run("umount " + ShellWord(m_mountPoint), &output));
}

}  // namespace tavrix::testing
