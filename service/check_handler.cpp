// The card check: ListFiles with kCheckCardFlag.  Reads the open card and
// answers with the report record; the card is never written.
#include "cardprep/card_check.h"
#include "cardprep/card_reader.h"
#include "disk/physical_drive.h"
#include "protocol/card_check_report.h"
#include "protocol/error_codes.h"
#include "protocol/frame.h"
#include "service/handlers.h"
#include "service/session.h"
#include "service/request.h"

Reply OnCheckCard(Session& session) {
  const std::span<const std::uint8_t, kIoBufferSize> frame = session.Frame();
  cardprep::DriveCardReader card(session.m_Drive);
  if (!card.IsOpen()) {
    return Fail(ERR_NO_DRIVE, "CHK:Check failed: no drive is open (OpenDrive first)\n");
  }
  std::array<std::string, 3> paths;
  std::string problem;
  if (!CheckCardPaths(frame, &paths, &problem)) {
    return Fail(ERR_IMAGE_MISSING, "CHK:Check request refused - %s\n", problem.c_str());
  }
  session.m_Progress.SetTotal(1);
  CardCheckReport report;
  TRY(cardprep::CheckCard(card, {paths[0], paths[1], paths[2]}, session.m_Progress, &report));
  EncodeCardCheckReport(
      report, std::span<std::uint8_t, kCardCheckReportSize>(session.Buffer() + kHeaderSize, kCardCheckReportSize));
  return static_cast<std::int32_t>(kHeaderSize + kCardCheckReportSize);
}
