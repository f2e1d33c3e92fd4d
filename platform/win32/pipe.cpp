// The service's named pipe: one instance at a time, byte mode, blocking,
// local clients only, open to the service's own user only.
#include <windows.h>

#include <algorithm>

#include "platform/platform.h"
#include "platform/win32/handle.h"
#include "platform/win32/owner_only.h"

namespace platform {

namespace {
constexpr DWORD kPipeBufferBytes = 2048;
constexpr DWORD kDefaultTimeoutMs = 120000;
// How long a client waits for the one instance while another client is
// served or the service moves on to the next instance, and how long for a
// pipe that it has not seen at all (a service that is just starting).
constexpr DWORD kClientBusyWaitMs = 5000;
constexpr DWORD kClientMissingWaitMs = 1000;
}  // namespace

// The access list holds the service's user only: no other account, signed in
// or not, may talk to a process that writes raw disks.
bool BuildPipeSecurity(PipeSecurity* security) { return win32::BuildOwnerOnlySecurity(security); }

void ReleasePipeSecurity(PipeSecurity* security) { win32::FreeOwnerOnlySecurity(security); }

Handle CreatePipeInstance(const std::string& name, const PipeSecurity* security, std::uint32_t maxInstances) {
  // Never created with attributes we did not build.
  if (security == nullptr || !security->built) {
    ::SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return kInvalidHandle;
  }
  SECURITY_ATTRIBUTES attributes = win32::AttributesFor(*security);
  const HANDLE pipe = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, maxInstances,
                                       kPipeBufferBytes, kPipeBufferBytes, kDefaultTimeoutMs, &attributes);
  return FromWin(pipe);
}

bool ConnectPipe(Handle* pipe) {
  if (ConnectNamedPipe(ToWin(*pipe), nullptr)) return true;
  // A client that came between creation and this call is connected already.
  return GetLastError() == ERROR_PIPE_CONNECTED;
}

void ClosePipeInstance(Handle pipe) { Close(pipe); }

// A pipe's name goes with its last handle.
void ReleasePipeName() {}

// The session's thread waits in a synchronous ReadFile: cancelling the
// handle's I/O ends it.
void StopReading(Handle pipe) { static_cast<void>(CancelIoEx(ToWin(pipe), nullptr)); }

std::string PipeAddress(const std::string& name) { return name; }
std::string ServedAddress(const std::string& name) { return name; }

std::string DescribeListenError(std::uint32_t error) {
  switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_PIPE_BUSY: return "a service (or another program) holds that pipe name already";
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME: return "not a pipe name (\\\\.\\pipe\\NAME)";
    default: return ErrorText(error);
  }
}

Handle ConnectToPipe(const std::string& name, ConnectFailure* why) {
  ConnectFailure unused;
  if (why == nullptr) why = &unused;
  *why = ConnectFailure::None;
  const DWORD start = GetTickCount();
  bool seen = false;  // the pipe has existed: a missing instance is one between two clients
  for (;;) {
    const HANDLE pipe = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return FromWin(pipe);
    const DWORD error = GetLastError();
    const DWORD waited = GetTickCount() - start;
    if (error == ERROR_PIPE_BUSY && waited < kClientBusyWaitMs) {
      seen = true;
      WaitNamedPipeA(name.c_str(), kClientBusyWaitMs - waited);
    } else if (error == ERROR_FILE_NOT_FOUND && waited < (seen ? kClientBusyWaitMs : kClientMissingWaitMs)) {
      Sleep(10);
    } else {
      switch (error) {
        case ERROR_FILE_NOT_FOUND: *why = ConnectFailure::NoService; break;
        case ERROR_ACCESS_DENIED: *why = ConnectFailure::PermissionDenied; break;
        case ERROR_PIPE_BUSY: *why = ConnectFailure::Busy; break;
        case ERROR_BAD_PATHNAME:
        case ERROR_INVALID_NAME:
        case ERROR_PATH_NOT_FOUND: *why = ConnectFailure::NotAPipe; break;
        default: *why = ConnectFailure::Other; break;
      }
      ::SetLastError(error);
      return kInvalidHandle;
    }
  }
}

PipeWait WaitForPipeData(Handle pipe, std::uint32_t timeoutMs) {
  // A synchronous pipe handle has no wait of its own: it is looked at until
  // bytes stand in it or the time is up.
  constexpr DWORD kLookEveryMs = 20;
  const DWORD start = GetTickCount();
  for (;;) {
    DWORD available = 0;
    if (PeekNamedPipe(ToWin(pipe), nullptr, 0, nullptr, &available, nullptr) == FALSE) {
      // A broken pipe is the server gone: the next read reports it.
      return GetLastError() == ERROR_BROKEN_PIPE ? PipeWait::Readable : PipeWait::Failed;
    }
    if (available > 0) return PipeWait::Readable;
    const DWORD waited = GetTickCount() - start;
    if (waited >= timeoutMs) return PipeWait::TimedOut;
    Sleep(std::min<DWORD>(kLookEveryMs, timeoutMs - waited));
  }
}

void HangUpPipe(Handle pipe, std::uint32_t /*timeoutMs*/) {
  // A named pipe has no half close: the server learns of the end only when
  // the handle goes.
  Close(pipe);
}

}  // namespace platform
