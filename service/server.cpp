#include "service/server.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "protocol/frame.h"
#include "service/dispatcher.h"
#include "service/frame_reader.h"
#include "service/session.h"
#include "service/session_board.h"

namespace {

// Repeats reads until `size` bytes are in; a failed read or end of stream is
// a client that has gone.
[[nodiscard]] bool ReadFromPipe(platform::Handle pipe, std::uint8_t* into, std::uint32_t size) {
  std::uint32_t have = 0;
  while (have < size) {
    std::uint32_t got = 0;
    if (!platform::Read(pipe, into + have, size - have, &got) || got == 0) return false;
    have += got;
  }
  return true;
}

void WriteFully(platform::Handle pipe, const std::uint8_t* from, std::uint32_t size) {
  std::uint32_t sent = 0;
  while (sent < size) {
    std::uint32_t put = 0;
    if (!platform::Write(pipe, from + sent, size - sent, &put) || put == 0) return;
    sent += put;
  }
}

// With TAVRIX_IO_COUNTS set (benchmarks), one console line per request:
// what the request cost the drive in transfers and flushes.
void ReportDeviceIo(Session& session, const DeviceIoCounts& before) {
  static const bool wanted = [] {
    const char* value = std::getenv("TAVRIX_IO_COUNTS");
    return value != nullptr && *value != '\0';
  }();
  if (!wanted) return;
  const DeviceIoCounts& now = session.m_Drive.m_IoCounts;
  std::printf("device io %08X: %llu writes, %llu bytes written, %llu reads, %llu bytes read, %llu flushes\n",
              le::Get32(session.Buffer(), 8), static_cast<unsigned long long>(now.writes - before.writes),
              static_cast<unsigned long long>(now.bytesWritten - before.bytesWritten),
              static_cast<unsigned long long>(now.reads - before.reads),
              static_cast<unsigned long long>(now.bytesRead - before.bytesRead),
              static_cast<unsigned long long>(now.flushes - before.flushes));
  std::fflush(stdout);
}

enum class ClientEnd { Gone, Dropped, Shutdown, Stopped };

// Serves one connected client until it goes away, sends a bad frame, asks
// the service to end, or the service stops.
[[nodiscard]] ClientEnd ServeClient(Session& session, SessionBoard& board) {
  const platform::Handle pipe = session.m_hPipe;
  const ReadExactlyFn read = [pipe](std::uint8_t* into, std::uint32_t size) { return ReadFromPipe(pipe, into, size); };
  for (;;) {
    switch (ReadRequestFrame(read, session.Frame())) {
      case FrameRead::Request: break;
      case FrameRead::Gone: return ClientEnd::Gone;
      case FrameRead::Dropped: return ClientEnd::Dropped;
    }
    // A stopping service starts nothing new: the request is left unanswered.
    if (!board.BeginRequest()) return ClientEnd::Stopped;
    const DeviceIoCounts before = session.m_Drive.m_IoCounts;
    const std::int32_t result = DispatchRequest(session);
    ReportDeviceIo(session, before);
    if (result >= static_cast<std::int32_t>(kHeaderSize)) {
      const std::uint32_t command = le::Get32(session.Buffer(), 8) | kReplyFlag;
      le::Put32(session.Buffer(), 8, command);
      le::Put32(session.Buffer(), 4, static_cast<std::uint32_t>(result - static_cast<std::int32_t>(kHeaderSize)));
      std::printf("send %d: %08X %d\n", static_cast<int>(pipe), command, result);
      std::fflush(stdout);
      WriteFully(pipe, session.Buffer(), static_cast<std::uint32_t>(result));
    }
    board.EndRequest();
    if (result < 0) return ClientEnd::Shutdown;
  }
}

// A session asked the service to end: no client or request is taken from
// now on.  An acceptor waiting for a client is woken by a connection of our
// own, which it closes unserved.
void StopService(SessionBoard& board, const std::string& pipeName) {
  if (!board.Stop()) return;
  const platform::Handle wake = platform::ConnectToPipe(pipeName);
  if (platform::IsValid(wake)) platform::Close(wake);
}

// With several sessions each runs on a thread of its own, which owns the
// session (buffer, sink, drive) and ends it when its client does.
void StartSessionThread(const std::shared_ptr<SessionBoard>& board, platform::Handle pipe, const std::string& pipeName,
                        std::uint32_t sessions) {
  board->Started(pipe);
  std::thread([board, pipe, pipeName, sessions] {
    {
      Session session(pipe, sessions);
      const ClientEnd end = ServeClient(session, *board);
      // The card is let go before the session counts as ended: the next
      // client may ask for it.
      session.m_Drive.Close();
      if (end == ClientEnd::Shutdown) StopService(*board, pipeName);
    }
    board->Ended(pipe);
  }).detach();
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

int RunService(const std::string& pipeName, std::uint32_t sessions) {
  platform::PipeSecurity security;
  // Without the access rule the pipe is not created at all.
  if (!platform::BuildPipeSecurity(&security)) return -1;

  // Shared with the session threads, which may outlive this function by a
  // moment when the service stops.
  const auto board = std::make_shared<SessionBoard>(sessions);
  int exitCode = -1;
  bool announced = false;
  for (;;) {
    if (!board->WaitForRoom()) {
      exitCode = 0;
      break;
    }
    platform::Handle pipe = platform::CreatePipeInstance(pipeName, &security, sessions);
    if (!platform::IsValid(pipe)) {
      if (!announced) ComplainCannotListen(pipeName, platform::LastError());
      break;
    }
    if (!announced) {
      const std::string address = platform::ServedAddress(pipeName);
      // Standard error: standard output carries the reply lines alone.
      std::fprintf(stderr, "tavrix-service: listening on %s%s%s%s (drives: %s)\n", pipeName.c_str(),
                   address != pipeName ? " (" : "", address != pipeName ? address.c_str() : "",
                   address != pipeName ? ")" : "", platform::DescribeDrives().c_str());
      announced = true;
    }
    const bool accepting = board->Accepting();
    const bool connected = accepting && platform::ConnectPipe(&pipe);
    board->NotAccepting();
    if (!connected) {
      platform::ClosePipeInstance(pipe);
      if (!accepting) exitCode = 0;
      break;
    }
    if (board->Stopping()) {
      // Our own wake-up call, or a client that came too late.
      platform::ClosePipeInstance(pipe);
      exitCode = 0;
      break;
    }
    if (sessions > 1) {
      StartSessionThread(board, pipe, pipeName, sessions);
      continue;
    }
    // One session at a time: served right here, the next client waits.
    Session session(pipe, sessions);
    const ClientEnd end = ServeClient(session, *board);
    // Whatever ended the connection, the next client must not find this
    // client's card open: it never asked for it.
    session.m_Drive.Close();
    platform::ClosePipeInstance(pipe);
    if (end == ClientEnd::Shutdown) {
      exitCode = 0;
      break;
    }
  }
  static_cast<void>(board->Stop());
  board->Drain();
  // Once the service has ended, clients find no service rather than a name
  // nobody answers on.
  platform::ReleasePipeName();
  platform::ReleasePipeSecurity(&security);
  return exitCode;
}
