// Explicit little-endian encoding of on-disk and wire fields: the one codec
// of the tree, for the wire format and the ext4 kit alike.  Each takes the
// field's byte offset, or none for a field at `p` itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace le {

inline std::uint16_t Get16(const std::uint8_t* p, std::size_t off) {
  return static_cast<std::uint16_t>(p[off] | (p[off + 1] << 8));
}
inline std::uint32_t Get32(const std::uint8_t* p, std::size_t off) {
  return static_cast<std::uint32_t>(p[off]) | (static_cast<std::uint32_t>(p[off + 1]) << 8) |
         (static_cast<std::uint32_t>(p[off + 2]) << 16) | (static_cast<std::uint32_t>(p[off + 3]) << 24);
}
inline std::uint64_t Get64(const std::uint8_t* p, std::size_t off) {
  return static_cast<std::uint64_t>(Get32(p, off)) | (static_cast<std::uint64_t>(Get32(p, off + 4)) << 32);
}
inline void Put16(std::uint8_t* p, std::size_t off, std::uint16_t v) {
  p[off] = static_cast<std::uint8_t>(v);
  p[off + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Put32(std::uint8_t* p, std::size_t off, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void Put64(std::uint8_t* p, std::size_t off, std::uint64_t v) {
  Put32(p, off, static_cast<std::uint32_t>(v));
  Put32(p, off + 4, static_cast<std::uint32_t>(v >> 32));
}

inline std::uint16_t Get16(const std::uint8_t* p) { return Get16(p, 0); }
inline std::uint32_t Get32(const std::uint8_t* p) { return Get32(p, 0); }
inline std::uint64_t Get64(const std::uint8_t* p) { return Get64(p, 0); }
inline void Put16(std::uint8_t* p, std::uint16_t v) { Put16(p, 0, v); }
inline void Put32(std::uint8_t* p, std::uint32_t v) { Put32(p, 0, v); }
inline void Put64(std::uint8_t* p, std::uint64_t v) { Put64(p, 0, v); }

}  // namespace le
