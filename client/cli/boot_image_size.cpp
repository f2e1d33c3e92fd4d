#include "client/cli/boot_image_size.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "protocol/le.h"

namespace tavrix::cli {
namespace {

constexpr std::uint32_t kRawSignature = 0xFEEDFEED;
constexpr std::size_t kContainerHeader = 13;  // properties, dictionary size, unpacked size
constexpr std::uint64_t kSectorsPerMiB = 2048;

// Bytes in MiB with two decimals, rounded the asked way (a header's size
// may take all 64 bits).
std::string Mib(std::uint64_t bytes, bool roundUp) {
  constexpr std::uint64_t kMiB = 1u << 20;
  const std::uint64_t hundredths = bytes / kMiB * 100 + (bytes % kMiB * 100 + (roundUp ? kMiB - 1 : 0)) / kMiB;
  char text[48];
  std::snprintf(text, sizeof text, "%llu.%02llu MiB", static_cast<unsigned long long>(hundredths / 100),
                static_cast<unsigned long long>(hundredths % 100));
  return text;
}

}  // namespace

bool CheckBootImageSize(const Subcommand& command, const std::string& path, std::int32_t p2Sectors) {
  const std::filesystem::path file(std::u8string(path.begin(), path.end()));
  std::error_code error;
  const std::uintmax_t length = std::filesystem::file_size(file, error);
  if (error) return true;
  std::array<std::uint8_t, kContainerHeader> head{};
  std::ifstream in(file, std::ios::binary);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  const auto got = static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0));
  // As the service tells them: the raw signature, else an LZMA container's
  // header with the unpacked size.
  bool unpacked = false;
  std::uint64_t bytes = 0;
  if (length > 4 && got >= 4 && le::Get32(head.data(), 0) == kRawSignature) {
    bytes = length;
  } else if (got == kContainerHeader) {
    bytes = le::Get64(head.data(), 5);
    unpacked = true;
  } else {
    return true;
  }
  // The service makes partition 2 of whole MiB and puts a copy in each third.
  const std::uint64_t bootSectors = static_cast<std::uint64_t>(p2Sectors) / kSectorsPerMiB * kSectorsPerMiB;
  const std::uint64_t slotBytes = bootSectors / 3 * 512;
  if (bytes <= slotBytes) return true;
  const std::uint64_t sectors = bytes / 512 + (bytes % 512 != 0 ? 1 : 0);
  const std::uint64_t needMiB = std::max<std::uint64_t>(
      1, sectors / kSectorsPerMiB * 3 + (sectors % kSectorsPerMiB * 3 + kSectorsPerMiB - 1) / kSectorsPerMiB);
  char fits[96] = "no --p2-sectors holds three copies";
  if (needMiB <= static_cast<std::uint64_t>(INT32_MAX) / kSectorsPerMiB) {
    std::snprintf(fits, sizeof fits, "--p2-sectors %llu (%llu MiB) holds three copies",
                  static_cast<unsigned long long>(needMiB * kSectorsPerMiB), static_cast<unsigned long long>(needMiB));
  }
  std::fprintf(stderr,
               "tavrix %s: the boot image %s is too large: it %s %s (%llu bytes), a third of partition 2 "
               "(--p2-sectors %d: %llu MiB) holds %s (%llu bytes); %s\n",
               command.name, path.c_str(), unpacked ? "unpacks to" : "is", Mib(bytes, true).c_str(),
               static_cast<unsigned long long>(bytes), static_cast<int>(p2Sectors),
               static_cast<unsigned long long>(bootSectors / kSectorsPerMiB), Mib(slotBytes, false).c_str(),
               static_cast<unsigned long long>(slotBytes), fits);
  return false;
}

}  // namespace tavrix::cli
