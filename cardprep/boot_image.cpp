#include "cardprep/boot_image.h"

#include <array>
#include <cstring>
#include <memory>

#include "cardprep/card_device.h"
#include "cardprep/card.h"
#include "cardprep/format_progress.h"
#include "cardprep/host_file.h"
#include "cardprep/io_buffer.h"
#include "cardprep/lzma_decoder.h"
#include "cardprep/partition_sizes.h"
#include "disk/partition.h"
#include "disk/physical_drive.h"
#include "protocol/card_partition.h"
#include "protocol/le.h"

using namespace cardprep;

bool IsRawBootImage(std::span<const std::uint8_t> file) {
  return file.size() > 4 && le::Get32(file.data(), 0) == kRawBootSignature;
}

namespace {

// The three copies from their sector `first` on, and the image kept to tell
// which sector differs.
void RecordBootWrites(WrittenRegions& written, std::uint32_t startSector, std::uint32_t lengthSectors,
                      std::uint32_t slotSectors, std::uint32_t first, std::uint32_t sectors, IoBuffer image) {
  const auto kept = std::make_shared<IoBuffer>(std::move(image));
  const auto region =
      written.AddRegion(PartitionNumber(CardPartition::Boot), startSector, lengthSectors, "boot image",
                        [kept, slotSectors, sectors](std::uint64_t sector, std::uint32_t count, std::uint8_t* out) {
                          for (std::uint32_t s = 0; s < count; ++s) {
                            const std::uint64_t inSlot = (sector + s) % slotSectors;
                            std::uint8_t* to = out + std::size_t{s} * kSectorSize;
                            if (inSlot < sectors) {
                              std::memcpy(to, kept->data() + inSlot * kSectorSize, kSectorSize);
                            } else {
                              std::memset(to, 0, kSectorSize);
                            }
                          }
                          return true;
                        });
  if (first >= sectors) return;
  const std::array<WrittenRegions::Copy, 3> copies{{{region, first},
                                                    {region, std::uint64_t{slotSectors} + first},
                                                    {region, std::uint64_t{slotSectors} * 2 + first}}};
  written.RecordCopies(copies, sectors - first, kept->data() + std::size_t{first} * kSectorSize);
}

}  // namespace

bool WriteBootImage(Card& card, const std::string& path, std::uint32_t startSector, std::uint32_t lengthSectors,
                    WrittenRegions* written, BootSignatures* signatures) {
  CProgress& progress = card.Progress();
  const auto partition = OpenCardPartition(card.m_Drive, PartitionNumber(CardPartition::Boot), startSector, lengthSectors);
  if (!partition->IsOpen()) return Fail(card, ERR_BOOT_PARTITION);
  const std::uint32_t slotSectors = static_cast<std::uint32_t>(partition->Length() / kSectorSize) / 3;
  const std::uint64_t slotBytes = std::uint64_t{slotSectors} * kSectorSize;
  const char* name = path.c_str();

  HostFile file(path);
  if (!file.IsOpen()) {
    progress.Log("PHY:Boot image missing %s\n", name);
    return Fail(card, ERR_IMAGE_MISSING);
  }
  std::uint64_t fileLength = 0;
  if (!file.Size(&fileLength)) {
    progress.Log("PHY:Boot image error %s\n", name);
    return Fail(card, ERR_IMAGE_READ);
  }
  if (fileLength > kMaxImageFileBytes) {
    progress.Log("PHY:Boot image too large to read %s %llu\n", name, static_cast<unsigned long long>(fileLength));
    return Fail(card, ERR_IMAGE_READ);
  }
  // Room for the padding of a raw image's last sector.
  IoBuffer fileBuffer(RoundUpToSector(fileLength));
  if (fileLength > 0 && !fileBuffer) {
    progress.Log("PHY:Boot image error %s\n", name);
    return Fail(card, ERR_NO_MEMORY);
  }
  if (!file.ReadExactly(fileBuffer.data(), fileLength)) {
    progress.Log("PHY:Boot image error %s\n", name);
    return Fail(card, ERR_IMAGE_READ);
  }
  file.Close();
  const std::span<const std::uint8_t> contents(fileBuffer.data(), fileLength);

  IoBuffer image;
  std::uint64_t imageLength = 0;
  const bool unpacked = !IsRawBootImage(contents);
  if (!unpacked) {
    if (fileLength > slotBytes) {
      progress.Log("PHY:%s\n",
                   BootImageTooLargeRefusal(path, fileLength, false, partition->Length() / kSectorSize).c_str());
      return Fail(card, ERR_IMAGE_TOO_LARGE);
    }
    image = std::move(fileBuffer);
    imageLength = fileLength;
  } else {
    if (fileLength < kLzmaHeaderSize) {
      progress.Log("PHY:Boot image too short %s\n", name);
      return Fail(card, ERR_IMAGE_READ);
    }
    // The full 64-bit size: a size beyond 32 bits is too large, not small.
    const std::uint64_t declared = le::Get64(contents.data(), 5);
    if (declared > slotBytes) {
      progress.Log("PHY:%s\n",
                   BootImageTooLargeRefusal(path, declared, true, partition->Length() / kSectorSize).c_str());
      return Fail(card, ERR_IMAGE_TOO_LARGE);
    }
    image = IoBuffer(RoundUpToSector(declared));
    if (declared > 0 && !image) {
      progress.Log("PHY:Boot image memory error %s\n", name);
      return Fail(card, ERR_NO_MEMORY);
    }
    std::size_t produced = 0;
    const bool decoded = DecodeLzmaImage(
        contents, std::span(image.data(), declared), &produced, [&progress, declared](std::size_t done) {
          progress.SetPos(static_cast<std::int32_t>(done * kUnpackPositions / declared));
        });
    fileBuffer.Release();
    if (!decoded) {
      progress.Log("PHY:Boot image %s cannot be unpacked\n", name);
      return Fail(card, ERR_IMAGE_READ);
    }
    imageLength = produced;
    // A failed first attempt may have left bytes behind the shorter output.
    if (image) std::memset(image.data() + produced, 0, image.size() - produced);
  }

  const auto sectors = static_cast<std::uint32_t>(RoundUpToSector(imageLength) / kSectorSize);
  // An image of no bytes leaves its copies' first sectors zero.
  const std::uint32_t withheld = signatures != nullptr && sectors > 0 ? 1 : 0;
  if (signatures != nullptr && !signatures->Hold(withheld != 0 ? image.data() : nullptr)) return false;
  // The copies share out what the unpacking left of the step.
  const std::int32_t first = unpacked ? kUnpackPositions : 0;
  progress.SetPos(first);
  for (std::uint32_t slot = 0; slot < 3; ++slot) {
    if (sectors > withheld && !partition->Write(static_cast<std::int32_t>(slot * slotSectors + withheld),
                                                sectors - withheld, image.data() + withheld * kSectorSize)) {
      progress.Log("PHY:Boot error write %d\n", static_cast<int>(sectors));
      return Fail(card, ERR_WRITE);
    }
    progress.SetPos(first + static_cast<std::int32_t>(slot + 1) * (1000 - first) / 3);
  }
  if (written != nullptr)
    RecordBootWrites(*written, startSector, lengthSectors, slotSectors, withheld, sectors, std::move(image));
  image.Release();
  EnterStep(progress, FormatStep::RootImage);
  return true;
}
