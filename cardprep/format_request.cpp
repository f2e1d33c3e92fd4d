#include "cardprep/format_request.h"

#include <algorithm>

#include "protocol/frame.h"
#include "protocol/le.h"

namespace cardprep {

namespace {
// Takes the NUL-terminated string at `*pos`; false when no NUL follows
// inside the payload.
[[nodiscard]] bool TakeString(std::span<const std::uint8_t> payload, std::size_t* pos, std::string* out) {
  const auto rest = payload.subspan(std::min(*pos, payload.size()));
  const auto nul = std::find(rest.begin(), rest.end(), std::uint8_t{0});
  if (nul == rest.end()) return false;
  out->assign(rest.begin(), nul);
  *pos += out->size() + 1;
  return true;
}
}  // namespace

bool ParseFormatRequest(std::span<const std::uint8_t> payload, std::uint32_t argument, FormatRequest* request,
                        const char** missingField) {
  *request = FormatRequest{};
  if (payload.size() < 4) {
    *missingField = "Partition1Sectors";
    return false;
  }
  request->partition1Sectors = static_cast<std::int32_t>(le::Get32(payload.data(), 0));
  if (request->partition1Sectors == -1) {
    request->quick = true;
    return true;
  }
  if (payload.size() < 8) {
    *missingField = "Partition2Sectors";
    return false;
  }
  request->partition2Sectors = static_cast<std::int32_t>(le::Get32(payload.data(), 4));
  request->writtenChunksOnly = argument & kWrittenChunksMask;
  request->verify = (argument & kVerifyFlag) != 0;

  struct Field {
    const char* name;
    std::string* value;
  };
  const Field fields[] = {{"Ext4ImagePath", &request->ext4ImagePath},
                          {"BootImagePath", &request->bootImagePath},
                          {"RootFSImagePath", &request->rootFsImagePath},
                          {"ExtraPartitionFSImagePath", &request->extraImagePath},
                          {"CopyListPath", &request->copyListPath}};
  std::size_t pos = 8;
  for (const Field& field : fields) {
    if (!TakeString(payload, &pos, field.value)) {
      *missingField = field.name;
      return false;
    }
  }
  if (request->rootFsImagePath.empty()) request->rootFsImagePath = kNoImage;
  if (request->extraImagePath.empty()) request->extraImagePath = kNoImage;
  return true;
}

}  // namespace cardprep
