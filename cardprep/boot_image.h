// The boot image: three copies in three equal slots of partition 2.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "cardprep/boot_signatures.h"
#include "cardprep/written_regions.h"

// Raw images start with this signature (ED FE ED FE); every other boot image
// is an LZMA container.
inline constexpr std::uint32_t kRawBootSignature = 0xFEEDFEED;

// Whether a boot image file is raw (written as it stands) rather than a
// container to unpack: a file of four bytes or fewer never is.
[[nodiscard]] bool IsRawBootImage(std::span<const std::uint8_t> file);

// Writes the image at `path` into the partition of `lengthSectors` sectors at
// `startSector` of the card's drive (kLayoutRange: entry 2 of the layout).  False with
// the card's error code set on failure.  With `written`, the writes are recorded there
// for reading back (and the image is kept in memory until then).  With
// `signatures`, each copy's first sector is not written but handed to it,
// to be written once everything else is on the card; `written` then holds
// the rest of each copy.
[[nodiscard]] bool WriteBootImage(cardprep::Card& card, const std::string& path, std::uint32_t startSector, std::uint32_t lengthSectors,
                                  cardprep::WrittenRegions* written = nullptr,
                                  cardprep::BootSignatures* signatures = nullptr);
