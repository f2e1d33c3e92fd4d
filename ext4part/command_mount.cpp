// The mount of a copy command: what the user reads when it fails is why the
// data partition cannot be used, not the kit's return codes.
#include <array>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "ext4part/ext3_partition.h"

namespace {

// Keeps the mount's lines until it is known whether they are worth showing.
class HeldLines final : public CProgress {
 public:
  std::int32_t Log(const char* format, ...) override __attribute__((format(printf, 2, 3))) {
    std::array<char, 512> text{};
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    if (n < 0) return 0;
    m_lines.emplace_back(text.data());
    return 1;
  }
  void PassOn(CProgress& sink) const {
    for (const std::string& line : m_lines) sink.Log("%s", line.c_str());
  }

 private:
  std::vector<std::string> m_lines;
};

}  // namespace

Status CExt3Partition::MountForCommand(const char* command, MountPurpose purpose) {
  HeldLines held;
  CProgress* const sink = m_pProgress;
  m_pProgress = &held;
  const Status mounted = Mount(purpose);
  m_pProgress = sink;
  // A success says only what is worth knowing, e.g. that the mount is read-only.
  if (mounted) {
    held.PassOn(*m_pProgress);
    return Ok();
  }

  const std::string where = m_nPartition >= 0 ? "partition " + std::to_string(m_nPartition) : std::string("the image");
  const std::string refusal = RefusedFeature(mounted.failure());
  if (!refusal.empty()) {
    return Fail(ERR_COPY, "EXT:%s failed: %s holds a file system the service cannot %s: it uses %s\n", command,
                where.c_str(), purpose == MountPurpose::Read ? "read" : "write", refusal.c_str());
  }
  if (mounted.failure().cause == EXT4_ERR_NEEDS_RECOVERY) {
    return Fail(ERR_COPY, "EXT:%s failed: the file system in %s has a journal that must be replayed first\n", command,
                where.c_str());
  }
  return Fail(ERR_COPY, "EXT:%s failed: %s holds no file system the service can read\n", command, where.c_str());
}
