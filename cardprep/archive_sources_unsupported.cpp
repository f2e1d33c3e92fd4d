// The Windows build has no liblzma, zlib and libzstd to link: an archive
// image is named and refused before the card is touched, never written as
// its packed bytes.
#include "cardprep/archive_sources.h"

namespace cardprep {

namespace {
bool Unsupported(const char* format, std::string* why) {
  *why = std::string("is ") + format + " archive, which this build of the service cannot unpack (unpack it first)";
  return false;
}
}  // namespace

bool MeasureXzImage(const std::string&, std::uint64_t*, std::string* why) { return Unsupported("an xz", why); }
bool MeasureGzipImage(const std::string&, std::uint64_t*, std::string* why) { return Unsupported("a gzip", why); }
bool MeasureZstdImage(const std::string&, std::uint64_t*, std::string* why) { return Unsupported("a zstd", why); }

std::unique_ptr<ImageSource> OpenXzImage(const std::string&, std::uint64_t, std::string* why) {
  Unsupported("an xz", why);
  return nullptr;
}
std::unique_ptr<ImageSource> OpenGzipImage(const std::string&, std::uint64_t, std::string* why) {
  Unsupported("a gzip", why);
  return nullptr;
}
std::unique_ptr<ImageSource> OpenZstdImage(const std::string&, std::uint64_t, std::string* why) {
  Unsupported("a zstd", why);
  return nullptr;
}

}  // namespace cardprep
