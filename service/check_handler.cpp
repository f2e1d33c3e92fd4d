// The card check: ListFiles with kCheckCardFlag.  Reads the open card and
// answers with the report record; the card is never written.
#include "cardprep/card_check.h"
#include "cardprep/card_reader.h"
#include "core/pipe_progress.h"
#include "core/pipe_state.h"
#include "core/state.h"
#include "disk/physical_drive.h"
#include "protocol/card_check_report.h"
#include "protocol/error_codes.h"
#include "protocol/frame.h"
#include "service/handlers.h"
#include "service/request.h"

namespace {

[[nodiscard]] std::int32_t Fail(std::uint32_t error) {
  le::Put32(g_IoBuffer, 8, FailedCommand(le::Get32(g_IoBuffer, 8), error));
  return static_cast<std::int32_t>(kHeaderSize);
}

}  // namespace

std::int32_t OnCheckCard() {
  const std::span<const std::uint8_t, kIoBufferSize> frame(g_IoBuffer, kIoBufferSize);
  cardprep::DriveCardReader card;
  if (!card.IsOpen()) {
    g_Progress.Log("CHK:Check failed: no drive is open (OpenDrive first)\n");
    return Fail(ERR_NO_DRIVE);
  }
  std::array<std::string, 3> paths;
  std::string problem;
  if (!CheckCardPaths(frame, &paths, &problem)) {
    g_Progress.Log("CHK:Check request refused - %s\n", problem.c_str());
    return Fail(ERR_IMAGE_MISSING);
  }
  g_Progress.SetTotal(1);
  CardCheckReport report;
  if (!cardprep::CheckCard(card, {paths[0], paths[1], paths[2]}, g_Progress, &report)) {
    return Fail(static_cast<std::uint32_t>(g_ErrorCode));
  }
  EncodeCardCheckReport(report,
                        std::span<std::uint8_t, kCardCheckReportSize>(g_IoBuffer + kHeaderSize, kCardCheckReportSize));
  return static_cast<std::int32_t>(kHeaderSize + kCardCheckReportSize);
}
