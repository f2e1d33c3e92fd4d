// The FormatCard handler: parses the request and runs the quick or the full
// format.
#include "cardprep/format_card.h"
#include "cardprep/format_error.h"
#include "core/pipe_state.h"
#include "core/state.h"
#include "disk/physical_drive.h"
#include "protocol/frame.h"
#include "service/handlers.h"
#include "service/request.h"

std::int32_t OnFormatCard() {
  const std::uint32_t command = le::Get32(g_IoBuffer, 8);
  const std::span<const std::uint8_t> payload =
      ReceivedPayload(std::span<const std::uint8_t, kIoBufferSize>(g_IoBuffer, kIoBufferSize));
  const std::size_t received = payload.size();

  cardprep::FormatRequest request;
  const char* missingField = "";
  bool ok = false;
  if (!cardprep::ParseFormatRequest(payload, command & kArgumentMask, &request, &missingField)) {
    // Nothing is done for a request that does not name its images in full.
    g_Drive.m_pProgress->Log("PHY:Format request cut short - %s does not end within its %d payload bytes\n",
                             missingField, static_cast<int>(received));
    ok = cardprep::Fail(ERR_IMAGE_MISSING);
  } else {
    ok = request.quick ? QuickFormat() : FullFormat(request);
    // The reply says the card is ready: what a drive held back is on it first.
    if (ok && g_Drive.IsOpen() && !g_Drive.Flush()) {
      g_Drive.m_pProgress->Log("PHY:Format flush failed\n");
      ok = cardprep::Fail(ERR_WRITE);
    }
  }
  if (!ok) le::Put32(g_IoBuffer, 8, FailedCommand(command, static_cast<std::uint32_t>(g_ErrorCode)));
  return static_cast<std::int32_t>(kHeaderSize);
}
