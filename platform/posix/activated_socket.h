// A listening socket handed over by the service manager (socket activation).
#pragma once

namespace platform {

enum class Activation { None, Taken, Unusable };

// The manager passes sockets from descriptor 3 on and names the process they
// are meant for in LISTEN_PID, their count in LISTEN_FDS. Exactly one
// listening Unix stream socket is taken (*fd); the variables are cleared so
// that the programs the service starts do not take it for theirs. Unusable:
// the variables name this process but what they hand over is not that socket.
[[nodiscard]] Activation TakeActivatedListener(int* fd);

}  // namespace platform
