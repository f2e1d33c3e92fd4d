// The FormatCard payload parser on arbitrary payloads: the first four input
// bytes are the request's argument, the rest (up to the payload area) its
// payload.  It must never read past the payload, and what it returns must
// lie inside it.
#include <cstdint>
#include <cstring>
#include <span>

#include "cardprep/format_request.h"
#include "protocol/frame.h"
#include "protocol/le.h"

namespace {

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

bool HasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint32_t argument = le::Get32(data, 0) & kArgumentMask;
  std::span<const std::uint8_t> payload(data + 4, size - 4);
  if (payload.size() > kPayloadCapacity) payload = payload.first(kPayloadCapacity);
  cardprep::FormatRequest request;
  const char* missing = nullptr;
  if (!cardprep::ParseFormatRequest(payload, argument, &request, &missing)) {
    Require(missing != nullptr && std::strlen(missing) > 0);
    return 0;
  }
  if (request.quick) {
    Require(request.ext4ImagePath.empty() && request.bootImagePath.empty());
    return 0;
  }
  // Bit 23 asks for the read-back; bits 0 to 22 are the written-chunks flag.
  Require(request.writtenChunksOnly == (argument & kWrittenChunksMask));
  Require(request.verify == ((argument & kVerifyFlag) != 0));
  for (const std::string* text : {&request.ext4ImagePath, &request.bootImagePath, &request.rootFsImagePath,
                                  &request.extraImagePath, &request.copyListPath}) {
    Require(!HasNul(*text));
  }
  Require(!request.rootFsImagePath.empty() && !request.extraImagePath.empty());
  return 0;
}
