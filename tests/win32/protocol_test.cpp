// The frame protocol through a real named pipe: the Windows service and the
// Windows build of the protocol client.
#include <gtest/gtest.h>

#include <memory>

#include "client/client.h"
#include "protocol/service_sessions.h"
#include "tests/protocol_cases.h"
#include "tests/win32/service_process.h"

namespace {

using tavrix::Client;
using tavrix::testing::BinaryDir;
using tavrix::testing::RunProgram;
using tavrix::testing::ServiceProcess;
namespace cases = tavrix::testing::protocol_cases;

class PipeProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_service.Ready()) << "the service did not create " << m_service.Pipe();
    ASSERT_TRUE(m_client.Connect(m_service.Pipe())) << m_service.Pipe();
  }

  ServiceProcess m_service;
  Client m_client;
};

// No removable drive under Wine: an empty record list, among the other
// replies.
TEST_F(PipeProtocol, ListDrivesHasNoRecords) { cases::RepliesKeepCodeArgumentAndValue(m_client); }

TEST_F(PipeProtocol, HandlersWithoutADriveAnswerTheirNoDriveCode) {
  cases::HandlersWithoutADriveAnswerTheirNoDriveCode(m_client);
}

TEST_F(PipeProtocol, OpenDriveOfAMissingDriveFails) { cases::OpenDriveOfAMissingDriveFails(m_client); }

TEST_F(PipeProtocol, BrokenFramesDropTheConnectionOnly) {
  cases::BrokenFramesDropTheConnectionOnly(m_client, m_service);
}

TEST_F(PipeProtocol, FullPayloadOf1024BytesIsAccepted) { cases::FullPayloadOf1024BytesIsAccepted(m_client); }

TEST_F(PipeProtocol, HeaderInTwoPiecesIsOneRequest) { cases::HeaderInTwoPiecesIsOneRequest(m_client); }

// Standard output of a Windows program ends its lines with CR LF.
TEST_F(PipeProtocol, ConsoleLineBeforeEachReply) { cases::ConsoleLineBeforeEachReply(m_client, m_service, "\r?\n"); }

TEST_F(PipeProtocol, SecondClientAfterADisconnect) { cases::ClientGoneThenNextClient(m_client, m_service); }

// One instance at a time: a second client waits while the first is served
// and gets the pipe once the first has gone.
TEST_F(PipeProtocol, SecondClientWaitsForTheFirst) {
  ASSERT_TRUE(m_client.Call(CMD_LIST_DRIVES));
  const HANDLE busy =
      CreateFileA(m_service.Pipe().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(busy, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  if (busy != INVALID_HANDLE_VALUE) CloseHandle(busy);
  m_client.Disconnect();
  Client second;
  ASSERT_TRUE(second.Connect(m_service.Pipe()));
  EXPECT_TRUE(second.Call(CMD_LIST_DRIVES));
}

// With --sessions 2 the pipe has two instances: two clients are served at
// the same time, a third finds the pipe busy until one of them goes, and
// ListDrives with the flag tells the count.
TEST(PipeSessions, TwoClientsAreServedAtOnce) {
  ServiceProcess service({"--sessions", "2"});
  ASSERT_TRUE(service.Ready());
  Client first, second;
  ASSERT_TRUE(first.Connect(service.Pipe()));
  ASSERT_TRUE(first.Call(CMD_LIST_DRIVES));
  ASSERT_TRUE(second.Connect(service.Pipe()));
  const auto counted = second.Call(CMD_LIST_DRIVES | kSessionCountFlag);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->header.Command, kReplyFlag | CMD_LIST_DRIVES | kSessionCountFlag | 2);
  // The first is still served while the second is connected.
  EXPECT_TRUE(first.Call(CMD_LIST_DRIVES));

  const HANDLE busy =
      CreateFileA(service.Pipe().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(busy, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  if (busy != INVALID_HANDLE_VALUE) CloseHandle(busy);
  first.Disconnect();
  Client third;
  ASSERT_TRUE(third.Connect(service.Pipe()));
  EXPECT_TRUE(third.Call(CMD_LIST_DRIVES));
  EXPECT_TRUE(second.Call(CMD_LIST_DRIVES));
}

// A code that is no command ends a service of several sessions with 0, also
// while another client is connected and waits between requests.
TEST(PipeSessions, EndingTheServiceWithAnotherClientConnected) {
  ServiceProcess service({"--sessions", "2"});
  ASSERT_TRUE(service.Ready());
  Client idle, ending;
  ASSERT_TRUE(idle.Connect(service.Pipe()));
  ASSERT_TRUE(idle.Call(CMD_LIST_DRIVES));
  ASSERT_TRUE(ending.Connect(service.Pipe()));
  ASSERT_TRUE(ending.SendRequest(0x3F000000u, 0, {}));
  EXPECT_EQ(service.WaitForExit(20000), 0);
  EXPECT_FALSE(idle.Call(CMD_LIST_DRIVES));
}

TEST_F(PipeProtocol, ClientGoneMidPayloadRunsNothing) { cases::ClientGoneMidPayloadRunsNothing(m_client, m_service); }

TEST(PipeShutdown, CodesThatAreNotCommandsEndTheServiceWithZero) {
  cases::CodesThatAreNotCommandsEndTheServiceWithZero([] {
    auto service = std::make_unique<ServiceProcess>();
    EXPECT_TRUE(service->Ready());
    return service;
  });
}

TEST(PipeShutdown, ServiceListensOnExactlyTheNameGiven) {
  ServiceProcess service;
  ASSERT_TRUE(service.Ready());
  cases::ServiceListensOnExactlyTheNameGiven(service);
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
