#include "service/server.h"

#include <cstdio>
#include <cstdlib>

#include "core/pipe_progress.h"
#include "core/pipe_state.h"
#include "disk/physical_drive.h"
#include "protocol/frame.h"
#include "service/dispatcher.h"
#include "service/frame_reader.h"
#include "service/handlers.h"

namespace {

// Repeats reads until `size` bytes are in; a failed read or end of stream is
// a client that has gone.
[[nodiscard]] bool ReadFromPipe(std::uint8_t* into, std::uint32_t size) {
  std::uint32_t have = 0;
  while (have < size) {
    std::uint32_t got = 0;
    if (!platform::Read(g_hPipe, into + have, size - have, &got) || got == 0) return false;
    have += got;
  }
  return true;
}

void WriteFully(const std::uint8_t* from, std::uint32_t size) {
  std::uint32_t sent = 0;
  while (sent < size) {
    std::uint32_t put = 0;
    if (!platform::Write(g_hPipe, from + sent, size - sent, &put) || put == 0) return;
    sent += put;
  }
}

// With TAVRIX_IO_COUNTS set (benchmarks), one console line per request:
// what the request cost the drive in transfers and flushes.
void ReportDeviceIo(const DeviceIoCounts& before) {
  static const bool wanted = [] {
    const char* value = std::getenv("TAVRIX_IO_COUNTS");
    return value != nullptr && *value != '\0';
  }();
  if (!wanted) return;
  const DeviceIoCounts& now = g_Drive.m_IoCounts;
  std::printf("device io %08X: %llu writes, %llu bytes written, %llu reads, %llu bytes read, %llu flushes\n",
              le::Get32(g_IoBuffer, 8), static_cast<unsigned long long>(now.writes - before.writes),
              static_cast<unsigned long long>(now.bytesWritten - before.bytesWritten),
              static_cast<unsigned long long>(now.reads - before.reads),
              static_cast<unsigned long long>(now.bytesRead - before.bytesRead),
              static_cast<unsigned long long>(now.flushes - before.flushes));
  std::fflush(stdout);
}

enum class ClientEnd { Gone, Dropped, Shutdown };

// Serves one connected client until it goes away, sends a bad frame, or
// asks the service to end.
[[nodiscard]] ClientEnd ServeClient() {
  for (;;) {
    switch (ReadRequestFrame(ReadFromPipe, std::span<std::uint8_t, kIoBufferSize>(g_IoBuffer, kIoBufferSize))) {
      case FrameRead::Request: break;
      case FrameRead::Gone: return ClientEnd::Gone;
      case FrameRead::Dropped: return ClientEnd::Dropped;
    }
    const DeviceIoCounts before = g_Drive.m_IoCounts;
    const std::int32_t result = DispatchRequest();
    ReportDeviceIo(before);
    if (result < 0) return ClientEnd::Shutdown;
    if (result < static_cast<std::int32_t>(kHeaderSize)) continue;
    const std::uint32_t command = le::Get32(g_IoBuffer, 8) | kReplyFlag;
    le::Put32(g_IoBuffer, 8, command);
    le::Put32(g_IoBuffer, 4, static_cast<std::uint32_t>(result - static_cast<std::int32_t>(kHeaderSize)));
    std::printf("send %d: %08X %d\n", static_cast<int>(g_hPipe), command, result);
    std::fflush(stdout);
    WriteFully(g_IoBuffer, static_cast<std::uint32_t>(result));
  }
}

// Why the first instance cannot be made: the name is taken by a live service,
// by something else, or its folder is missing.
void ComplainCannotListen(const std::string& pipeName, std::uint32_t error) {
  const std::string address = platform::PipeAddress(pipeName);
  std::fprintf(stderr, "tavrix-service: cannot listen on %s%s%s%s: %s\n", pipeName.c_str(),
               address != pipeName ? " (" : "", address != pipeName ? address.c_str() : "",
               address != pipeName ? ")" : "", platform::DescribeListenError(error).c_str());
}

}  // namespace

int RunService(const std::string& pipeName) {
  SetUpProgressFrames();
  g_IoBuffer = static_cast<std::uint8_t*>(std::calloc(1, kIoBufferSize));
  if (g_IoBuffer == nullptr) return -1;
  ConnectDriveProgress();
  platform::PipeSecurity security;
  // Without the access rule the pipe is not created at all.
  if (!platform::BuildPipeSecurity(&security)) {
    std::free(g_IoBuffer);
    return -1;
  }

  int exitCode = -1;
  bool announced = false;
  for (;;) {
    g_hPipe = platform::CreatePipeInstance(pipeName, &security);
    if (!platform::IsValid(g_hPipe)) {
      if (!announced) ComplainCannotListen(pipeName, platform::LastError());
      break;
    }
    if (!announced) {
      const std::string address = platform::PipeAddress(pipeName);
      // Standard error: standard output carries the reply lines alone.
      std::fprintf(stderr, "tavrix-service: listening on %s%s%s%s (drives: %s)\n", pipeName.c_str(),
                   address != pipeName ? " (" : "", address != pipeName ? address.c_str() : "",
                   address != pipeName ? ")" : "", platform::DescribeDrives().c_str());
      announced = true;
    }
    if (!platform::ConnectPipe(&g_hPipe)) break;
    const ClientEnd end = ServeClient();
    if (end == ClientEnd::Shutdown) {
      platform::ClosePipeInstance(g_hPipe);
      g_hPipe = platform::kInvalidHandle;
      exitCode = 0;
      break;
    }
    // Whatever ended the connection, the next client must not find this
    // client's card open: it never asked for it.
    CloseOpenDrive();
    platform::ClosePipeInstance(g_hPipe);
    g_hPipe = platform::kInvalidHandle;
  }
  std::free(g_IoBuffer);
  g_IoBuffer = nullptr;
  platform::ReleasePipeSecurity(&security);
  CloseOpenDrive();
  return exitCode;
}
