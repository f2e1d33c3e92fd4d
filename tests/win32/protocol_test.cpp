// The frame protocol through a real named pipe: the Windows service and the
// Windows build of the protocol client.
#include <gtest/gtest.h>

#include <regex>

#include "client/client.h"
#include "protocol/error_codes.h"
#include "tests/win32/service_process.h"

namespace {

using tavrix::Client;
using tavrix::testing::BinaryDir;
using tavrix::testing::RunProgram;
using tavrix::testing::ServiceProcess;

std::vector<std::uint8_t> Header(std::uint32_t magic, std::int32_t length, std::uint32_t command, std::uint32_t value) {
  std::vector<std::uint8_t> bytes(16);
  EncodeHeader(FrameHeader{magic, length, command, value}, std::span<std::uint8_t, 16>(bytes.data(), 16));
  return bytes;
}

class PipeProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_service.Ready()) << "the service did not create " << m_service.Pipe();
    ASSERT_TRUE(m_client.Connect(m_service.Pipe())) << m_service.Pipe();
  }

  ServiceProcess m_service;
  Client m_client;
};

// No removable drive under Wine: an empty record list.
TEST_F(PipeProtocol, ListDrivesHasNoRecords) {
  const auto reply = m_client.Call(CMD_LIST_DRIVES | 0x123456, {}, {}, 0xCAFEF00D);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.Magic, FRAME_MAGIC);
  EXPECT_EQ(reply->header.Command, kReplyFlag | CMD_LIST_DRIVES | 0x123456);
  EXPECT_EQ(reply->header.Length, 0);
  EXPECT_EQ(reply->header.Value, 0xCAFEF00Du);
}

TEST_F(PipeProtocol, OpenDriveOfAMissingDriveFails) {
  for (const std::uint32_t drive : {0u, 7u, 63u, 0xFFFFFFu}) {
    SCOPED_TRACE(drive);
    const auto reply = m_client.Call(CMD_OPEN_DRIVE | drive);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.Command, kReplyFlag | kErrorFlag | CMD_OPEN_DRIVE | ERR_OPEN_DRIVE);
    EXPECT_EQ(reply->header.Length, 0);
  }
}

// A bad magic or a length over the payload area drops the connection without
// a reply; the next client is served on the same name.
TEST_F(PipeProtocol, BrokenFramesDropTheConnectionOnly) {
  const std::vector<std::vector<std::uint8_t>> broken = {
      Header(0x12345678, 0, CMD_LIST_DRIVES, 0),
      Header(FRAME_MAGIC, 1025, CMD_LIST_DRIVES, 0),
      Header(FRAME_MAGIC, 0x7FFFFFFF, CMD_LIST_DRIVES, 0),
  };
  for (const auto& frame : broken) {
    ASSERT_TRUE(m_client.SendRaw(frame.data(), frame.size()));
    EXPECT_FALSE(m_client.ReadReply()) << "no reply to a broken frame";
    ASSERT_TRUE(m_client.Connect(m_service.Pipe()));
    const auto reply = m_client.Call(CMD_LIST_DRIVES);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.Command, kReplyFlag | CMD_LIST_DRIVES);
  }
  EXPECT_TRUE(m_service.Running());
}

TEST_F(PipeProtocol, FullPayloadOf1024BytesIsAccepted) {
  const std::vector<std::uint8_t> payload(1024, 'a');
  const auto reply = m_client.Call(CMD_LIST_DRIVES, payload);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.Command, kReplyFlag | CMD_LIST_DRIVES);
}

TEST_F(PipeProtocol, HeaderInTwoPiecesIsOneRequest) {
  const auto header = Header(FRAME_MAGIC, 0, CMD_LIST_DRIVES | 9, 1);
  ASSERT_TRUE(m_client.SendRaw(header.data(), 5));
  Sleep(50);
  ASSERT_TRUE(m_client.SendRaw(header.data() + 5, 11));
  const auto reply = m_client.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.Command, kReplyFlag | CMD_LIST_DRIVES | 9);
}

// "send HANDLE: COMMAND LENGTH" before each reply; standard output of a
// Windows program ends its lines with CR LF.
TEST_F(PipeProtocol, ConsoleLineBeforeEachReply) {
  ASSERT_TRUE(m_client.Call(CMD_LIST_DRIVES));
  ASSERT_TRUE(m_client.Call(CMD_OPEN_DRIVE | 1));
  const std::string out = m_service.Output();
  EXPECT_TRUE(std::regex_search(out, std::regex("^send [0-9]+: 81000000 16\r?\nsend [0-9]+: C200000F 16\r?\n$")))
      << out;
}

TEST_F(PipeProtocol, SecondClientAfterADisconnect) {
  ASSERT_TRUE(m_client.Call(CMD_LIST_DRIVES));
  m_client.Disconnect();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(m_client.Connect(m_service.Pipe()));
    ASSERT_TRUE(m_client.Call(CMD_LIST_DRIVES));
    m_client.Disconnect();
  }
  EXPECT_TRUE(m_service.Running());
}

// One instance at a time: a second client waits while the first is served
// and gets the pipe once the first has gone.
TEST_F(PipeProtocol, SecondClientWaitsForTheFirst) {
  ASSERT_TRUE(m_client.Call(CMD_LIST_DRIVES));
  const HANDLE busy = CreateFileA(m_service.Pipe().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  0, nullptr);
  EXPECT_EQ(busy, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  if (busy != INVALID_HANDLE_VALUE) CloseHandle(busy);
  m_client.Disconnect();
  Client second;
  ASSERT_TRUE(second.Connect(m_service.Pipe()));
  EXPECT_TRUE(second.Call(CMD_LIST_DRIVES));
}

// A client that dies in the middle of a payload: the request (here one that
// would end the service) is not run.
TEST_F(PipeProtocol, ClientGoneMidPayloadRunsNothing) {
  const auto header = Header(FRAME_MAGIC, 100, 0x00000000, 0);
  ASSERT_TRUE(m_client.SendRaw(header.data(), header.size()));
  ASSERT_TRUE(m_client.SendRaw("abc", 3));
  m_client.Disconnect();
  ASSERT_TRUE(m_client.Connect(m_service.Pipe()));
  ASSERT_TRUE(m_client.Call(CMD_LIST_DRIVES));
  EXPECT_TRUE(m_service.Running());
}

TEST(PipeShutdown, CodesThatAreNotCommandsEndTheServiceWithZero) {
  for (const std::uint32_t code : {0x00u, 0x06u, 0x07u, 0x08u, 0x3Fu}) {
    SCOPED_TRACE(code);
    ServiceProcess service;
    ASSERT_TRUE(service.Ready());
    Client client;
    ASSERT_TRUE(client.Connect(service.Pipe()));
    ASSERT_TRUE(client.SendRequest(code << 24, 0, {}));
    EXPECT_FALSE(client.ReadReply());
    EXPECT_EQ(service.WaitForExit(), 0);
    EXPECT_EQ(service.Output(), "");
  }
}

TEST(PipeShutdown, ServiceListensOnExactlyTheNameGiven) {
  ServiceProcess service;
  ASSERT_TRUE(service.Ready());
  Client client;
  EXPECT_FALSE(client.Connect(service.Pipe() + "x"));
  EXPECT_TRUE(client.Connect(service.Pipe()));
}

// A pipe name that cannot be created ends the service with -1.
TEST(PipeShutdown, PipeThatCannotBeCreatedEndsWithMinusOne) {
  ServiceProcess service;
  ASSERT_TRUE(service.Ready());
  std::string out;
  // The name is taken by the running service (one instance at most).
  EXPECT_EQ(RunProgram(BinaryDir() + "tavrix-service.exe", {service.Pipe()}, &out), 0xFFFFFFFF);
  EXPECT_EQ(RunProgram(BinaryDir() + "tavrix-service.exe", {"not-a-pipe-name"}, &out), 0xFFFFFFFF);
}

// The Windows command-line client against the Windows service.
TEST(PipeCli, ListDrivesAndOpenThroughTheCommandLineClient) {
  ServiceProcess service;
  ASSERT_TRUE(service.Ready());
  std::string out;
  EXPECT_EQ(RunProgram(BinaryDir() + "tavrix.exe", {"--pipe", service.Pipe(), "list-drives"}, &out), 0);
  EXPECT_NE(out.find("no removable drives"), std::string::npos) << out;
  EXPECT_EQ(RunProgram(BinaryDir() + "tavrix.exe", {"--pipe", service.Pipe(), "open", "3"}, &out), 1);
  EXPECT_TRUE(service.Running());
}

}  // namespace
