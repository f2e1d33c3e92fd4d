// How many connections `tavrix` holds at once when it prepares several
// cards: as many as the service says it serves, never more, and all of them
// while the cards run.  A stand-in service on a socket tells a session count,
// counts a card from its OpenDrive to its format's reply, and holds every
// format until as many cards as the client may run at once have started one; a client that ran fewer would time out
// there, one that ran more is counted.  So the outcome does not depend on timing.  (Small on purpose: it is the test to
// run against a ThreadSanitizer build.)
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/frame.h"
#include "protocol/service_sessions.h"
#include "tests/service_process.h"

namespace {

using Result = tavrix::testing::ProgramResult;

class StandInService {
 public:
  // `sessions`: the count told (0: the flag is echoed as a service that
  // does not know it echoes it); `hold`: the formats that must have started
  // before any of them ends.
  StandInService(const std::string& path, std::uint32_t sessions, std::size_t hold)
      : m_sessions(sessions), m_hold(hold) {
    m_listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(m_listener, 16), 0);
    m_acceptor = std::thread([this] { AcceptLoop(); });
  }
  ~StandInService() {
    shutdown(m_listener, SHUT_RDWR);
    close(m_listener);
    m_acceptor.join();
    for (std::thread& t : m_peers) t.join();
  }

  std::size_t MostAtOnce() {
    const std::lock_guard lock(m_mutex);
    return m_mostAtOnce;
  }
  std::vector<std::uint32_t> Formatted() {
    const std::lock_guard lock(m_mutex);
    return m_formatted;
  }
  bool HoldTimedOut() {
    const std::lock_guard lock(m_mutex);
    return m_timedOut;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      const int peer = accept(m_listener, nullptr, nullptr);
      if (peer < 0) return;
      m_peers.emplace_back([this, peer] { Serve(peer); });
    }
  }

  static bool Send(int peer, std::uint32_t command, std::uint32_t value, const std::string& text = "") {
    std::array<std::uint8_t, kIoBufferSize> frame{};
    const auto length = static_cast<std::int32_t>(text.empty() ? 0 : text.size() + 1);
    EncodeHeader(FrameHeader{FRAME_MAGIC, length, command, value},
                 std::span<std::uint8_t, kHeaderSize>(frame.data(), kHeaderSize));
    std::memcpy(frame.data() + kHeaderSize, text.c_str(), static_cast<std::size_t>(length));
    return send(peer, frame.data(), kHeaderSize + static_cast<std::size_t>(length), MSG_NOSIGNAL) > 0;
  }

  void Serve(int peer) {
    std::array<std::uint8_t, kIoBufferSize> frame{};
    std::uint32_t drive = 0;
    bool counted = false;
    while (recv(peer, frame.data(), kHeaderSize, MSG_WAITALL) == static_cast<ssize_t>(kHeaderSize)) {
      const FrameHeader request = DecodeHeader(std::span<const std::uint8_t, kHeaderSize>(frame.data(), kHeaderSize));
      if (request.Length > 0)
        recv(peer, frame.data() + kHeaderSize, static_cast<std::size_t>(request.Length), MSG_WAITALL);
      const std::uint32_t code = request.Command & kCodeMask;
      std::uint32_t reply = kReplyFlag | request.Command;
      if (code == CMD_LIST_DRIVES && (request.Command & kSessionCountFlag) != 0) {
        reply = kReplyFlag | CMD_LIST_DRIVES | kSessionCountFlag | m_sessions;
      } else if (code == CMD_OPEN_DRIVE) {
        drive = request.Command & kArgumentMask;
        std::unique_lock lock(m_mutex);
        ++m_open;
        counted = true;
        m_mostAtOnce = std::max(m_mostAtOnce, m_open);
      } else if (code == CMD_FORMAT_CARD) {
        Send(peer, CMD_LOG_FRAME, 0, "PHY:stand-in format of drive " + std::to_string(drive));
        Send(peer, CMD_PROGRESS_FRAME, 500);
        std::unique_lock lock(m_mutex);
        ++m_started;
        m_changed.notify_all();
        if (!m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_started >= m_hold; })) {
          m_timedOut = true;
        }
        m_formatted.push_back(drive);
        // The card is done before its reply goes: whatever the client opens
        // after the reply counts apart from it.
        --m_open;
        counted = false;
      }
      Send(peer, reply, request.Value);
    }
    if (counted) {
      const std::lock_guard lock(m_mutex);
      --m_open;
    }
    close(peer);
  }

  const std::uint32_t m_sessions;
  const std::size_t m_hold;
  int m_listener = -1;
  std::thread m_acceptor;
  std::vector<std::thread> m_peers;  // the acceptor's alone until it has ended
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::size_t m_open = 0, m_mostAtOnce = 0, m_started = 0;
  bool m_timedOut = false;
  std::vector<std::uint32_t> m_formatted;
};

TEST(CardTurns, AsManyCardsAtOnceAsTheServiceServesAndNoMore) {
  struct Case {
    std::uint32_t sessions;  // what the service tells
    std::size_t atOnce;      // what the client must hold
    std::string notice;
  };
  const Case cases[] = {
      {0, 1, "the service serves one card at a time; the cards are prepared in turn"},
      {2, 2, "the service serves 2 cards at a time; the others wait their turn"},
      {4, 4, ""},
      {9, 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sessions);
    const std::string dir = tavrix::testing::MakeTempDir();
    Result r;
    std::size_t most = 0;
    std::vector<std::uint32_t> formatted;
    bool timedOut = false;
    {
      StandInService service(dir + "/sock", c.sessions, c.atOnce);
      r = tavrix::testing::RunProgram("tavrix", {"--pipe", dir + "/sock", "format", "--drive", "3,1,0,2", "--quick"},
                                      dir);
      most = service.MostAtOnce();
      formatted = service.Formatted();
      timedOut = service.HoldTimedOut();
    }
    tavrix::testing::RemoveTree(dir);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(most, c.atOnce);
    EXPECT_FALSE(timedOut) << "the client held fewer cards at once than the service serves";
    std::sort(formatted.begin(), formatted.end());
    EXPECT_EQ(formatted, (std::vector<std::uint32_t>{0, 1, 2, 3}));
    if (c.notice.empty()) {
      EXPECT_EQ(r.err.find("at a time"), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find("tavrix: " + c.notice + "\n"), std::string::npos) << r.err;
    }
    for (const std::uint32_t drive : {0u, 1u, 2u, 3u}) {
      const std::string d = "drive " + std::to_string(drive) + ": ";
      EXPECT_NE(r.err.find(d + "PHY:stand-in format of drive " + std::to_string(drive) + "\n"), std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find(d + "progress  50%\n"), std::string::npos) << r.err;
    }
  }
}

// On a terminal the cards stand on one line each, redrawn in place (cursor
// up over the board, clear to the end) and never wider than the terminal;
// the log lines go above the board, each naming its card.
TEST(CardTurns, OnATerminalOneLinePerCardWithinItsWidth) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1) for a terminal";
  const std::string dir = tavrix::testing::MakeTempDir();
  std::string screen;
  {
    StandInService service(dir + "/sock", 4, 4);
    const std::string command = "stty cols 14; " + tavrix::testing::BinaryDir() + "tavrix --pipe " + dir +
                                "/sock format --drive 3,1,0,2 --quick";
    const std::string run = "script -qfec '" + command + "' " + dir + "/screen >/dev/null 2>&1";
    ASSERT_EQ(std::system(run.c_str()), 0) << run;
    screen = tavrix::testing::ReadAll(dir + "/screen");
  }
  tavrix::testing::RemoveTree(dir);
  EXPECT_NE(screen.find("\x1b[4A\x1b[J"), std::string::npos) << screen;
  // What each line shows once the cursor moves are taken out.
  std::vector<std::string> lines;
  for (std::size_t from = 0; from < screen.size();) {
    std::size_t end = screen.find("\r\n", from);
    if (end == std::string::npos) end = screen.size();
    std::string line = screen.substr(from, end - from);
    for (const char* move : {"\x1b[4A", "\x1b[J"}) {
      for (std::size_t at = line.find(move); at != std::string::npos; at = line.find(move)) {
        line.erase(at, std::strlen(move));
      }
    }
    lines.push_back(line);
    from = end + 2;
  }
  std::vector<std::string> board;  // the last drawing of each card's line
  for (const std::string& line : lines) {
    // A card's line: "drive N  STATE" (a log line is "drive N: ...", the
    // table's header "drive  result ...").
    if (line.rfind("drive ", 0) != 0 || line.size() < 7 || !std::isdigit(static_cast<unsigned char>(line[6])) ||
        line.find(':') != std::string::npos) {
      continue;
    }
    EXPECT_LT(line.size(), 14u) << line;
    board.push_back(line);
  }
  ASSERT_GE(board.size(), 4u) << screen;
  const std::vector<std::string> last(board.end() - 4, board.end());
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(last[i].rfind("drive " + std::to_string(std::vector<int>{3, 1, 0, 2}[i]) + "  ok", 0), 0u) << last[i];
  }
  EXPECT_NE(screen.find("drive 1: PHY:stand-in format of drive 1\r\n"), std::string::npos) << screen;
}

}  // namespace
