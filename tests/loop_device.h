// A loop device over a backing file, for tests that take the path a card
// reader takes (an unbuffered, synchronous block device).  Detached again
// on every path out of the test, also when an assertion fails.
#pragma once

#include <string>

namespace tavrix::testing {

class LoopDevice {
 public:
  // Attaches a free loop device to `backingFile` (which must exist).  Path()
  // is empty when the kernel offers none; Why() then says why.
  explicit LoopDevice(const std::string& backingFile);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  const std::string& Path() const { return m_path; }
  const std::string& Why() const { return m_why; }

 private:
  std::string m_path;
  std::string m_why;
};

// Mounts `source` (a block device, or a file at `offset` through a loop
// device of the mount's own) read-only on `mountPoint` and unmounts it when
// it goes.  Mounted() false: mount's own words are in Why().
class ReadOnlyMount {
 public:
  ReadOnlyMount(const std::string& source, const std::string& mountPoint, unsigned long long offset = 0,
                unsigned long long sizeLimit = 0);
  ~ReadOnlyMount();
  ReadOnlyMount(const ReadOnlyMount&) = delete;
  ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;

  bool Mounted() const { return m_mounted; }
  const std::string& Why() const { return m_why; }

 private:
  std::string m_mountPoint;
  bool m_mounted = false;
  std::string m_why;
};

}  // namespace tavrix::testing
