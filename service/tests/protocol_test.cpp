// The frame protocol through the service's real socket.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "client/client.h"
#include "tests/protocol_cases.h"
#include "tests/service_process.h"

namespace {

using tavrix::Client;
using tavrix::testing::ServiceProcess;
namespace cases = tavrix::testing::protocol_cases;

class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_client.Connect(m_service.Pipe())) << m_service.Pipe(); }

  ServiceProcess m_service;
  Client m_client;
};

TEST_F(ProtocolTest, RepliesKeepCodeArgumentAndValue) { cases::RepliesKeepCodeArgumentAndValue(m_client); }

TEST_F(ProtocolTest, HandlersWithoutADriveAnswerTheirNoDriveCode) {
  cases::HandlersWithoutADriveAnswerTheirNoDriveCode(m_client);
}

TEST_F(ProtocolTest, OpenDriveOfAMissingDriveFails) { cases::OpenDriveOfAMissingDriveFails(m_client); }

TEST_F(ProtocolTest, HeaderInTwoPiecesIsOneRequest) { cases::HeaderInTwoPiecesIsOneRequest(m_client); }

TEST_F(ProtocolTest, ConsoleLineBeforeEachReply) { cases::ConsoleLineBeforeEachReply(m_client, m_service, "\n"); }

TEST_F(ProtocolTest, BrokenFramesDropTheConnectionOnly) {
  cases::BrokenFramesDropTheConnectionOnly(m_client, m_service);
}

TEST_F(ProtocolTest, FullPayloadOf1024BytesIsAccepted) { cases::FullPayloadOf1024BytesIsAccepted(m_client); }

TEST_F(ProtocolTest, ClientGoneMidPayloadRunsNothing) { cases::ClientGoneMidPayloadRunsNothing(m_client, m_service); }

TEST_F(ProtocolTest, ClientGoneThenNextClient) { cases::ClientGoneThenNextClient(m_client, m_service); }

TEST(ProtocolShutdown, CodesThatAreNotCommandsEndTheServiceWithZero) {
  cases::CodesThatAreNotCommandsEndTheServiceWithZero([] { return std::make_unique<ServiceProcess>(); });
}

TEST(ProtocolShutdown, ServiceListensOnExactlyTheNameGiven) {
  ServiceProcess service;
  cases::ServiceListensOnExactlyTheNameGiven(service);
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
