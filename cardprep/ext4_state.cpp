#include "cardprep/ext4_state.h"

#include "protocol/le.h"

namespace cardprep {
namespace {

constexpr std::size_t kMagic = 0x38;
constexpr std::size_t kState = 0x3A;
constexpr std::size_t kIncompat = 0x60;
constexpr std::size_t kErrorCount = 0x194;
constexpr std::uint16_t kExt4Magic = 0xEF53;
constexpr std::uint16_t kStateValid = 0x1;
constexpr std::uint16_t kStateErrors = 0x2;
constexpr std::uint32_t kIncompatRecover = 0x4;

}  // namespace

CheckState Ext4StateOf(std::span<const std::uint8_t, kSuperblockBytes> superblock) {
  const std::uint8_t* sb = superblock.data();
  if (le::Get16(sb, kMagic) != kExt4Magic) return CheckState::Missing;
  const std::uint16_t state = le::Get16(sb, kState);
  if ((state & kStateErrors) != 0 || le::Get32(sb, kErrorCount) != 0) return CheckState::Invalid;
  if ((le::Get32(sb, kIncompat) & kIncompatRecover) != 0) return CheckState::NeedsRecovery;
  return (state & kStateValid) != 0 ? CheckState::Ok : CheckState::Invalid;
}

}  // namespace cardprep
