// The boot image: three copies in three equal slots of partition 2.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "cardprep/boot_signatures.h"
#include "cardprep/image_kind.h"
#include "cardprep/image_source.h"
#include "cardprep/written_regions.h"
#include "core/result.h"

// Measures the boot image for a partition 2 of `bootSectors`, before anything
// is written; fails when it is missing, cannot be read, is damaged where its
// structure tells, or does not fit a third of the partition.
[[nodiscard]] Status MeasureBootImage(const std::string& path, std::uint64_t bootSectors,
                                      cardprep::ImageMeasure* measure);

// Writes the image at `path` into the partition of `lengthSectors` sectors at
// `startSector` of the card's drive (kLayoutRange: entry 2 of the layout).  With `written`, the writes are recorded
// there for reading back (and the image is kept in memory until then).  With `signatures`, each copy's first sector is
// not written but handed to it, to be written once everything else is on the card; `written` then holds the rest of
// each copy.
[[nodiscard]] Status WriteBootImage(cardprep::Card& card, const std::string& path, std::uint32_t startSector,
                                    std::uint32_t lengthSectors, cardprep::WrittenRegions* written = nullptr,
                                    cardprep::BootSignatures* signatures = nullptr);
