// Progress arithmetic and log framing, read back from the other end of a
// socket pair standing in for the pipe.
#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "service/pipe_progress.h"

namespace {

// The sink under test (the case tables' lambdas reach it without captures).
CMyProgress g_sink;

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds), 0);
    g_sink = CMyProgress(m_fds[0]);
  }
  void TearDown() override {
    close(m_fds[0]);
    close(m_fds[1]);
  }

  // Everything sent so far, split into frames.
  std::vector<std::vector<std::uint8_t>> Frames() {
    std::vector<std::uint8_t> bytes(1 << 16);
    const ssize_t n = recv(m_fds[1], bytes.data(), bytes.size(), MSG_DONTWAIT);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::size_t at = 0; at + 16 <= bytes.size();) {
      const auto length = static_cast<std::int32_t>(le::Get32(bytes.data(), at + 4));
      const std::size_t size = 16 + static_cast<std::size_t>(length > 0 ? length : 0);
      frames.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
      at += size;
    }
    return frames;
  }

  std::vector<std::uint32_t> ProgressValues() {
    std::vector<std::uint32_t> values;
    for (const auto& f : Frames()) {
      EXPECT_EQ(le::Get32(f.data(), 0), FRAME_MAGIC);
      EXPECT_EQ(le::Get32(f.data(), 8), CMD_PROGRESS_FRAME);  // never the reply flag
      EXPECT_EQ(le::Get32(f.data(), 4), 0u);
      values.push_back(le::Get32(f.data(), 12));
    }
    return values;
  }

  int m_fds[2] = {-1, -1};
};

TEST_F(ProgressTest, StepArithmeticMatchesTheClientsPerMille) {
  struct Case {
    const char* what;
    void (*act)();
    std::vector<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"SetTotal(15)", [] { g_sink.SetTotal(15); }, {0}},
      {"SetStep(1,1) then SetPos(500)",
       [] {
         g_sink.SetTotal(15);
         g_sink.SetStep(1, 1);
         g_sink.SetPos(500);
       },
       {0, 66, 100}},
      {"last step",
       [] {
         g_sink.SetTotal(15);
         g_sink.SetStep(15, 1);
       },
       {0, 1000}},
      {"not clamped past the end",
       [] {
         g_sink.SetTotal(15);
         g_sink.SetStep(15, 1);
         g_sink.SetPos(500);
       },
       {0, 1000, 1033}},
      {"AddStep",
       [] {
         g_sink.SetTotal(4);
         g_sink.AddStep(2);
       },
       {0, 500}},
      {"total 0 sends nothing", [] { EXPECT_EQ(g_sink.SetPos(500), 1); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_sink = CMyProgress(m_fds[0]);
    c.act();
    EXPECT_EQ(ProgressValues(), c.expected);
  }
}

TEST_F(ProgressTest, SetStepKeepsSpanAndResetsPosition) {
  g_sink.SetTotal(15);
  g_sink.SetPos(700);
  g_sink.SetStep(3, 7);
  EXPECT_EQ(g_sink.m_nStep, 3);
  EXPECT_EQ(g_sink.m_nSpan, 7);
  EXPECT_EQ(g_sink.m_nPos, 0);
}

TEST_F(ProgressTest, LogLinesAreCutTo511Characters) {
  for (const std::size_t size : {0u, 1u, 511u, 512u, 600u}) {
    SCOPED_TRACE(size);
    const std::string line(size, 'x');
    EXPECT_NE(g_sink.Log("%s", line.c_str()), 0);
    const auto frames = Frames();
    ASSERT_EQ(frames.size(), 1u);
    const std::size_t kept = std::min<std::size_t>(size, 511);
    EXPECT_EQ(le::Get32(frames[0].data(), 4), kept + 1);
    EXPECT_EQ(le::Get32(frames[0].data(), 8), CMD_LOG_FRAME);
    EXPECT_EQ(le::Get32(frames[0].data(), 12), 0u);
    ASSERT_EQ(frames[0].size(), 16 + kept + 1);
    EXPECT_EQ(std::string(frames[0].begin() + 16, frames[0].end() - 1), line.substr(0, kept));
    EXPECT_EQ(frames[0].back(), 0);
  }
}

TEST_F(ProgressTest, LogFormatsLikePrintf) {
  g_sink.Log("PHY:open %s %d\n", "\\\\.\\PhysicalDrive3", 0);
  const auto frames = Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(frames[0].data() + 16)), "PHY:open \\\\.\\PhysicalDrive3 0\n");
}

TEST_F(ProgressTest, IdleSinkSendsNothing) {
  CProgress idle;
  EXPECT_EQ(idle.Log("EXT:%d\n", 1), 0);
  EXPECT_EQ(idle.SetTotal(15), 1);
  EXPECT_EQ(idle.SetPos(500), 1);
  EXPECT_EQ(idle.m_nPos, 500);
  EXPECT_TRUE(Frames().empty());
}

TEST_F(ProgressTest, FailedWriteIsReportedAsZero) {
  g_sink.m_hPipe = platform::kInvalidHandle;
  g_sink.SetTotal(15);
  EXPECT_EQ(g_sink.SetPos(10), 0);
  EXPECT_EQ(g_sink.Log("x"), 0);
}

}  // namespace
