// The frame protocol through the service's real socket.
#include <gtest/gtest.h>

#include <chrono>
#include <grp.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

#include "client/client.h"
#include "protocol/error_codes.h"
#include "tests/service_process.h"

namespace {

using tavrix::Client;
using tavrix::Reply;
using tavrix::testing::ServiceProcess;

std::vector<std::uint8_t> Header(std::uint32_t magic, std::int32_t length, std::uint32_t command, std::uint32_t value) {
  std::vector<std::uint8_t> bytes(16);
  EncodeHeader(FrameHeader{magic, length, command, value}, std::span<std::uint8_t, 16>(bytes.data(), 16));
  return bytes;
}

class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_client.Connect(m_service.Pipe())) << m_service.Pipe(); }

  ServiceProcess m_service;
  Client m_client;
};

TEST_F(ProtocolTest, RepliesKeepCodeArgumentAndValue) {
  struct Case {
    std::uint32_t command;
    std::int32_t length;
    std::uint32_t expectedCommand;
  };
  const Case cases[] = {
      // No removable drive: an empty ListDrives reply that keeps the argument bits.
      {CMD_LIST_DRIVES | 0x123456, 0, kReplyFlag | CMD_LIST_DRIVES | 0x123456},
      // Bits 30 and 31 of a request do not change the command.
      {kReplyFlag | kErrorFlag | CMD_LIST_DRIVES | 7, 0, kReplyFlag | kErrorFlag | CMD_LIST_DRIVES | 7},
      // A negative length means no payload.
      {CMD_LIST_DRIVES, -5, kReplyFlag | CMD_LIST_DRIVES},
      // A failed command: error flag, code kept, argument replaced.
      {CMD_OPEN_DRIVE | 3, 0, kReplyFlag | kErrorFlag | CMD_OPEN_DRIVE | ERR_OPEN_DRIVE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(m_client.SendRaw(Header(FRAME_MAGIC, c.length, c.command, 0xCAFEF00D).data(), 16));
    const auto reply = m_client.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.Magic, FRAME_MAGIC);
    EXPECT_EQ(reply->header.Command, c.expectedCommand);
    EXPECT_EQ(reply->header.Length, 0);
    EXPECT_EQ(reply->header.Value, 0xCAFEF00Du);
  }
}

TEST_F(ProtocolTest, HandlersWithoutADriveAnswerTheirNoDriveCode) {
  struct Case {
    std::uint32_t code;
    std::uint32_t error;
  };
  // FormatCard reads this payload as sector counts followed by strings that
  // end too early: it refuses the request before anything is done.
  for (const Case c : {Case{CMD_OPEN_DRIVE, ERR_OPEN_DRIVE}, Case{CMD_FORMAT_CARD, ERR_IMAGE_MISSING},
                       Case{CMD_LIST_FILES, ERR_NO_DRIVE}, Case{CMD_COPY_FROM_DISK, ERR_NO_DRIVE},
                       Case{CMD_COPY_TO_DISK, ERR_NO_DRIVE}, Case{CMD_LIST_FILES_AND_DIRS, ERR_NO_DRIVE}}) {
    SCOPED_TRACE(c.code);
    std::vector<std::uint8_t> payload;
    tavrix::AppendString(payload, "/nowhere/list");
    const auto reply = m_client.Call(c.code, payload);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.Command, kReplyFlag | kErrorFlag | c.code | c.error);
  }
}

TEST_F(ProtocolTest, HeaderInTwoPiecesIsOneRequest) {
  const auto header = Header(FRAME_MAGIC, 0, CMD_LIST_DRIVES | 9, 1);
  ASSERT_TRUE(m_client.SendRaw(header.data(), 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(m_client.SendRaw(header.data() + 5, 11));
  const auto reply = m_client.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.Command, kReplyFlag | CMD_LIST_DRIVES | 9);
}

TEST_F(ProtocolTest, ConsoleLineBeforeEachReply) {
  ASSERT_TRUE(m_client.Call(CMD_LIST_DRIVES));
  ASSERT_TRUE(m_client.Call(CMD_OPEN_DRIVE | 1));
  const std::string out = m_service.Output();
  EXPECT_TRUE(std::regex_search(out, std::regex("^send [0-9]+: 81000000 16\nsend [0-9]+: C200000F 16\n$")))
      << out;
}

// A bad magic or an oversized length drops the connection without a reply;
// the next client is served.
TEST_F(ProtocolTest, BrokenFramesDropTheConnectionOnly) {
  const std::vector<std::vector<std::uint8_t>> broken = {
      Header(0x12345678, 0, CMD_LIST_DRIVES, 0),
      Header(FRAME_MAGIC, 1025, CMD_LIST_DRIVES, 0),
  };
  for (const auto& frame : broken) {
    ASSERT_TRUE(m_client.SendRaw(frame.data(), frame.size()));
    EXPECT_FALSE(m_client.ReadReply()) << "no reply to a broken frame";
    ASSERT_TRUE(m_client.Connect(m_service.Pipe()));
    const auto reply = m_client.Call(CMD_LIST_DRIVES);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.Command, kReplyFlag | CMD_LIST_DRIVES);
  }
}

TEST_F(ProtocolTest, FullPayloadOf1024BytesIsAccepted) {
  const std::vector<std::uint8_t> payload(1024, 'a');
  const auto reply = m_client.Call(CMD_LIST_DRIVES, payload);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.Command, kReplyFlag | CMD_LIST_DRIVES);
}

// A client that dies in the middle of a payload: the request (here one that
// would end the service) is not run, and the next client is served.
TEST_F(ProtocolTest, ClientGoneMidPayloadRunsNothing) {
  const auto header = Header(FRAME_MAGIC, 100, 0x00000000, 0);
  ASSERT_TRUE(m_client.SendRaw(header.data(), header.size()));
  ASSERT_TRUE(m_client.SendRaw("abc", 3));
  m_client.Disconnect();
  ASSERT_TRUE(m_client.Connect(m_service.Pipe()));
  const auto reply = m_client.Call(CMD_LIST_DRIVES);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(m_service.Running());
}

TEST_F(ProtocolTest, ClientGoneThenNextClient) {
  ASSERT_TRUE(m_client.Call(CMD_LIST_DRIVES));
  m_client.Disconnect();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(m_client.Connect(m_service.Pipe()));
    ASSERT_TRUE(m_client.Call(CMD_LIST_DRIVES));
    m_client.Disconnect();
  }
}

TEST(ProtocolShutdown, CodesThatAreNotCommandsEndTheServiceWithZero) {
  for (const std::uint32_t code : {0x00u, 0x06u, 0x07u, 0x08u, 0x0Bu, 0x3Fu}) {
    SCOPED_TRACE(code);
    ServiceProcess service;
    Client client;
    ASSERT_TRUE(client.Connect(service.Pipe()));
    ASSERT_TRUE(client.SendRequest(code << 24, 0, {}));
    EXPECT_FALSE(client.ReadReply());
    EXPECT_EQ(service.WaitForExit(), 0);
    EXPECT_EQ(service.Output(), "");
  }
}

TEST(ProtocolShutdown, ServiceListensOnExactlyTheNameGiven) {
  ServiceProcess service;
  Client client;
  EXPECT_FALSE(client.Connect(service.Pipe() + "x"));
  EXPECT_TRUE(client.Connect(service.Pipe()));
}

}  // namespace

namespace {

TEST(PipeAccess, OnlyTheServicesUserOrTheDiskGroupMayConnect) {
  tavrix::testing::ServiceProcess service;
  struct stat st {};
  ASSERT_EQ(stat(service.Pipe().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  const group* disk = getgrnam("disk");
  if (geteuid() == 0 && disk != nullptr) {
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, disk->gr_gid);
  } else {
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(st.st_uid, geteuid());
}

TEST(PipeAccess, PipeNamesMapToTheRuntimeFolder) {
  const std::string mapped = platform::PipeAddress("\\\\.\\pipe\\TavrixFormat");
  if (geteuid() == 0) {
    EXPECT_EQ(mapped, "/run/tavrix/TavrixFormat");
  } else {
    EXPECT_NE(mapped.find("/tavrix"), std::string::npos);
    EXPECT_EQ(mapped.substr(mapped.size() - 13), "/TavrixFormat");
  }
  // Any other name is a socket path as it stands.
  EXPECT_EQ(platform::PipeAddress("/tmp/x/pipe"), "/tmp/x/pipe");
  EXPECT_EQ(platform::PipeAddress("\\\\.\\pipe\\"), "\\\\.\\pipe\\");
}

}  // namespace
