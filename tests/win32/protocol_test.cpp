// The frame protocol through a real named pipe: the Windows service and the
// Windows build of the protocol client.
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <memory>
#include <string>

#include "client/client.h"
#include "protocol/service_sessions.h"
#include "tests/protocol_cases.h"
#include "tests/win32/service_process.h"

namespace {

using tavrix::Client;
using tavrix::testing::BinaryDir;
using tavrix::testing::MakeTempDir;
using tavrix::testing::RemoveTree;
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

// A recipe's paths on Windows: a relative one is the recipe folder's, with
// either separator; an absolute one, in a literal string, stays.  The client
// checks the files before it connects, so its message shows where each
// path led (in the JSON answer: standard error stays the test's).
TEST(PipeCli, FormatTakesTheRecipesPathsAsWindowsPaths) {
  const std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  ASSERT_TRUE(CreateDirectoryA((dir + "lab").c_str(), nullptr));
  std::ofstream(dir + "lab\\boot.bin", std::ios::binary) << "\xED\xFE\xED\xFE boot";
  const std::string sizes = "p1_sectors = 65536\np2_sectors = 8192\nboot = \"boot.bin\"\n";
  struct Case {
    std::string recipe;
    std::string said;
  };
  const Case cases[] = {
      {sizes + "rootfs = \"img/root.img\"\n", "the root image " + dir + "lab\\img\\root.img does not exist"},
      {sizes + "extra = 'img\\extra.img'\n", "the extra image " + dir + "lab\\img\\extra.img does not exist"},
      {sizes + "rootfs = '" + dir + "elsewhere.img'\n", "the root image " + dir + "elsewhere.img does not exist"},
      {sizes + "verify = 1\n", "card.toml:4: verify takes true or false, not an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recipe);
    std::ofstream(dir + "lab\\card.toml", std::ios::binary | std::ios::trunc) << c.recipe;
    std::string out;
    EXPECT_EQ(RunProgram(BinaryDir() + "tavrix.exe",
                         {"--json", "--pipe", "\\\\.\\pipe\\tavrix-none", "format", "--drive", "0", "--recipe",
                          dir + "lab\\card.toml"},
                         &out),
              2);
    std::string json;
    for (const char ch : c.said) json += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    EXPECT_NE(out.find(json), std::string::npos) << out;
  }
  RemoveTree(dir);
}

}  // namespace
