#include "service/frame.h"
#include "service/handlers.h"
#include "service/state.h"

std::int32_t OnFormatCard() {
  le::Put32(g_IoBuffer, 8, FailedCommand(le::Get32(g_IoBuffer, 8), ERR_NO_DRIVE));
  return static_cast<std::int32_t>(kHeaderSize);
}
