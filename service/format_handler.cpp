// The FormatCard handler: parses the request and runs the quick or the full
// format.
#include "cardprep/format_card.h"
#include "cardprep/card.h"
#include "disk/physical_drive.h"
#include "protocol/frame.h"
#include "service/handlers.h"
#include "service/session.h"
#include "service/request.h"

Reply OnFormatCard(Session& session) {
  const std::uint32_t command = le::Get32(session.Buffer(), 8);
  const std::span<const std::uint8_t> payload = ReceivedPayload(session.Frame());
  const std::size_t received = payload.size();

  cardprep::FormatRequest request;
  const char* missingField = "";
  cardprep::Card card(session.m_Drive);
  if (!cardprep::ParseFormatRequest(payload, command & kArgumentMask, &request, &missingField)) {
    // Nothing is done for a request that does not name its images in full.
    return Fail(ERR_IMAGE_MISSING, "PHY:Format request cut short - %s does not end within its %d payload bytes\n",
                missingField, static_cast<int>(received));
  }
  TRY(request.quick ? QuickFormat(card) : FullFormat(card, request));
  // The reply says the card is ready: what a drive held back is on it first.
  if (session.m_Drive.IsOpen() && !session.m_Drive.Flush()) return Fail(ERR_WRITE, "PHY:Format flush failed\n");
  return static_cast<std::int32_t>(kHeaderSize);
}
