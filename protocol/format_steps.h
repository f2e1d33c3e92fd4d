// The progress steps of a full format.  Progress frames carry the overall
// per mille, (step * 1000 + position) / kFormatSteps, so the client can tell
// the step from them.
#pragma once

#include <cstdint>

enum class FormatStep : std::int32_t {
  Layout = 0,       // image sizes, layout check, partitioning, reopening the drive
  ImageFile = 1,    // creating and zero-filling the ext4 image file: kImageFileSteps steps
  FileSystem = 9,   // creating the ext4 file system in the image
  CopyList = 10,    // copying the copy list's files into the image
  CopyToCard = 11,  // copying the image onto the data partition
  BootImage = 12,   // the boot image, three times into the boot partition
  RootImage = 13,   // the root file-system image into the three root partitions
  ExtraImage = 14,  // the extra image into the extra partition
  Done = 15,        // the end of a format that was not asked to verify
  // Reading back what was written, only when the request asks for it: the
  // format then has one step more and ends at kVerifiedFormatSteps.  Peers
  // that do not ask see the 15 steps they always saw.
  Verify = 15,
};

inline constexpr std::int32_t kFormatSteps = static_cast<std::int32_t>(FormatStep::Done);
inline constexpr std::int32_t kVerifiedFormatSteps = kFormatSteps + 1;
inline constexpr std::int32_t FormatStepCount(bool verify) { return verify ? kVerifiedFormatSteps : kFormatSteps; }
// The image file's positions run from 0 to kImageFileSteps * 1000, counted
// from its first step.
inline constexpr std::int32_t kImageFileSteps =
    static_cast<std::int32_t>(FormatStep::FileSystem) - static_cast<std::int32_t>(FormatStep::ImageFile);

// A step that writes a container image (an LZMA-packed boot, root or extra
// image) spends its positions up to kUnpackPositions on unpacking it and
// the rest on writing; a plain image's writing spans the whole step.
inline constexpr std::int32_t kUnpackPositions = 500;

inline constexpr std::int32_t StepNumber(FormatStep step) { return static_cast<std::int32_t>(step); }
