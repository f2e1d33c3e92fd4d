#include "service/frame.h"
#include "service/handlers.h"
#include "service/state.h"

namespace {
std::int32_t NoDrive() {
  le::Put32(g_IoBuffer, 8, FailedCommand(le::Get32(g_IoBuffer, 8), ERR_NO_DRIVE));
  return static_cast<std::int32_t>(kHeaderSize);
}
}  // namespace

std::int32_t OnListFiles(int /*withDirs*/) { return NoDrive(); }
std::int32_t OnCopyFromDisk() { return NoDrive(); }
std::int32_t OnCopyToDisk() { return NoDrive(); }
