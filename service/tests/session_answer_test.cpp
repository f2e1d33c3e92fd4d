// The one place where a command's result becomes its answer: a failure's
// lines, then the command's closing line, reach the client as log frames,
// and the reply carries the failure's code.  Read back from the other end
// of a socket pair standing in for the pipe.
#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "protocol/frame.h"
#include "service/handlers.h"
#include "service/session.h"

namespace {

class SessionAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds), 0); }
  void TearDown() override {
    close(m_fds[0]);
    close(m_fds[1]);
  }

  // The texts of the log frames sent so far.
  std::vector<std::string> Lines() {
    std::vector<std::uint8_t> bytes(1 << 16);
    const ssize_t n = recv(m_fds[1], bytes.data(), bytes.size(), MSG_DONTWAIT);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at + kHeaderSize <= bytes.size();) {
      const std::uint32_t length = le::Get32(bytes.data(), at + 4);
      EXPECT_EQ(le::Get32(bytes.data(), at + 8), CMD_LOG_FRAME);
      // The text ends in its NUL.
      if (length > 0) lines.emplace_back(reinterpret_cast<const char*>(bytes.data() + at + kHeaderSize), length - 1);
      at += kHeaderSize + length;
    }
    return lines;
  }

  int m_fds[2] = {-1, -1};
};

TEST_F(SessionAnswerTest, AFailureLogsItsLinesThenTheClosingLineAndFailsTheReply) {
  struct Case {
    const char* name;
    Reply result;
    const char* closing;
    std::int32_t length;
    std::uint32_t command;  // the command word of the answer
    std::vector<std::string> lines;
  };
  const std::uint32_t request = CMD_COPY_TO_DISK | kVerifyFlag;
  const Case cases[] = {
      {"success", Reply(16 + 4), "CPY:CopyToDisk error\r\n", 20, request, {}},
      {"failure with a closing line", Reply(Fail(ERR_COPY, "EXT:Copy list %s cannot be opened\n", "a.list")),
       "CPY:CopyToDisk error\r\n", 16, FailedCommand(request, ERR_COPY),
       {"EXT:Copy list a.list cannot be opened\n", "CPY:CopyToDisk error\r\n"}},
      {"two lines, no closing line",
       Reply(Fail(ERR_EXT4_CREATE, "EXT3:Format error 12 - %d\nMore error description\n", 28)), nullptr, 16,
       FailedCommand(request, ERR_EXT4_CREATE), {"EXT3:Format error 12 - 28\n", "More error description\n"}},
      {"lines logged where they happened", Reply(Failure{ERR_WRITE, ""}), nullptr, 16,
       FailedCommand(request, ERR_WRITE), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session(m_fds[0], 1);
    le::Put32(session.Buffer(), 8, request);
    EXPECT_EQ(session.Answer(c.result, c.closing), c.length);
    EXPECT_EQ(le::Get32(session.Buffer(), 8), c.command);
    EXPECT_EQ(Lines(), c.lines);
  }
}

}  // namespace
