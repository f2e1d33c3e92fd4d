// What the xz, gzip and zstd sources share: the rule that an archive hands
// out exactly the size it was measured at, and the reasons they give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "cardprep/image_source.h"

namespace cardprep {

// The size of a source that counts what its archive holds: it hands out
// everything up to the archive's end.
inline constexpr std::uint64_t kUnmeasured = std::numeric_limits<std::uint64_t>::max();

class UnpackingSource : public ImageSource {
 public:
  explicit UnpackingSource(std::uint64_t size) : m_size(size) {}

  // Once Read has failed it fails again, with the same reason: the decoder's
  // state is lost, and going on would hand out bytes from a wrong place.
  [[nodiscard]] bool Read(std::span<std::uint8_t> into, std::size_t* got) final;

 protected:
  enum class Step { Full, End, Failed };
  // Unpacks the archive's next bytes into all of `out` (Full), or into less
  // where the archive ends (End); *made counts them either way.  `at` is the
  // unpacked byte that out[0] is, for the reason *why given with Failed.
  virtual Step Unpack(std::span<std::uint8_t> out, std::uint64_t at, std::size_t* made, std::string* why) = 0;

 private:
  [[nodiscard]] bool Broken(std::string why);

  std::uint64_t m_size;
  bool m_ended = false;
  bool m_broken = false;
};

// Reads `source` to its end, counting; false with *why as the source failed.
[[nodiscard]] bool CountUnpacked(ImageSource& source, std::uint64_t* size, std::string* why);

// "2 GiB", "129 MiB", "64 KiB", "100 bytes": a size for a reason, rounded up.
[[nodiscard]] std::string SizeText(std::uint64_t bytes);

[[nodiscard]] std::string CorruptAt(std::uint64_t at);
[[nodiscard]] std::string CheckFailsAt(std::uint64_t at);
[[nodiscard]] std::string CutShortAt(std::uint64_t at);
// `unit` is "stream", "member" or "frame".
[[nodiscard]] std::string BytesAfterLast(std::uint64_t bytes, const char* unit);
[[nodiscard]] std::string WindowTooLarge(std::uint64_t window, std::uint64_t allowed);
[[nodiscard]] std::string MemoryTooLarge(std::uint64_t needed, std::uint64_t allowed);
inline constexpr const char* kNoMemory = "needs more memory than can be had";

}  // namespace cardprep
