// The frame protocol's cases, run through the real pipe by both runners: the
// Linux one over the service's socket and the Windows one over its named
// pipe under Wine.  Both services have no drive to offer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "protocol/card_check_report.h"
#include "protocol/error_codes.h"
#include "protocol/frame.h"

namespace tavrix::testing::protocol_cases {

inline std::vector<std::uint8_t> Header(std::uint32_t magic, std::int32_t length, std::uint32_t command,
                                        std::uint32_t value) {
  std::vector<std::uint8_t> bytes(kHeaderSize);
  EncodeHeader(FrameHeader{magic, length, command, value},
               std::span<std::uint8_t, kHeaderSize>(bytes.data(), kHeaderSize));
  return bytes;
}

// A request as raw bytes, and the command word of its reply.
struct ReplyCase {
  std::uint32_t command;
  std::int32_t length;
  std::uint32_t expectedCommand;
};
inline constexpr ReplyCase kReplies[] = {
    // No removable drive: an empty ListDrives reply that keeps the argument bits.
    {CMD_LIST_DRIVES | 0x123456, 0, kReplyFlag | CMD_LIST_DRIVES | 0x123456},
    // Bits 30 and 31 of a request do not change the command.
    {kReplyFlag | kErrorFlag | CMD_LIST_DRIVES | 7, 0, kReplyFlag | kErrorFlag | CMD_LIST_DRIVES | 7},
    // A negative length means no payload.
    {CMD_LIST_DRIVES, -5, kReplyFlag | CMD_LIST_DRIVES},
    // A failed command: error flag, code kept, argument replaced.
    {CMD_OPEN_DRIVE | 3, 0, kReplyFlag | kErrorFlag | CMD_OPEN_DRIVE | ERR_OPEN_DRIVE},
};

// Every command without an open drive.  FormatCard reads the payload that
// goes with them as sector counts followed by strings that end too early: it
// refuses the request before anything is done.
struct NoDriveCase {
  std::uint32_t code;
  std::uint32_t error;
};
inline constexpr NoDriveCase kWithoutADrive[] = {
    {CMD_OPEN_DRIVE, ERR_OPEN_DRIVE},
    {CMD_FORMAT_CARD, ERR_IMAGE_MISSING},
    {CMD_LIST_FILES, ERR_NO_DRIVE},
    {CMD_COPY_FROM_DISK, ERR_NO_DRIVE},
    {CMD_COPY_TO_DISK, ERR_NO_DRIVE},
    {CMD_LIST_FILES_AND_DIRS, ERR_NO_DRIVE},
    // The card check (ListFiles, bit 23) also wants the open drive first.
    {CMD_LIST_FILES | kCheckCardFlag, ERR_NO_DRIVE},
};

// Drive numbers that the service does not have, up to the largest argument.
inline constexpr std::uint32_t kMissingDrives[] = {0u, 7u, 63u, 0xFFFFFFu};

// A bad magic, a length over the payload area, the largest length.
struct BrokenFrame {
  std::uint32_t magic;
  std::int32_t length;
};
inline constexpr BrokenFrame kBrokenFrames[] = {
    {0x12345678, 0},
    {FRAME_MAGIC, 1025},
    {FRAME_MAGIC, 0x7FFFFFFF},
};

// Codes that are no command: the service ends with exit code 0.
inline constexpr std::uint32_t kNotCommands[] = {0x00u, 0x06u, 0x07u, 0x08u, 0x0Bu, 0x3Fu};

// What the cases check, each on a client connected to a running `service`
// (a ServiceProcess of the runner's platform).

inline void RepliesKeepCodeArgumentAndValue(Client& client) {
  for (const ReplyCase& c : kReplies) {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(client.SendRaw(Header(FRAME_MAGIC, c.length, c.command, 0xCAFEF00D).data(), kHeaderSize));
    const auto reply = client.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.Magic, FRAME_MAGIC);
    EXPECT_EQ(reply->header.Command, c.expectedCommand);
    EXPECT_EQ(reply->header.Length, 0);
    EXPECT_EQ(reply->header.Value, 0xCAFEF00Du);
  }
}

inline void HandlersWithoutADriveAnswerTheirNoDriveCode(Client& client) {
  for (const NoDriveCase& c : kWithoutADrive) {
    SCOPED_TRACE(c.code);
    std::vector<std::uint8_t> payload;
    AppendString(payload, "/nowhere/list");
    const auto reply = client.Call(c.code, payload);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.Command, kReplyFlag | FailedCommand(c.code, c.error));
  }
}

inline void OpenDriveOfAMissingDriveFails(Client& client) {
  for (const std::uint32_t drive : kMissingDrives) {
    SCOPED_TRACE(drive);
    const auto reply = client.Call(CMD_OPEN_DRIVE | drive);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.Command, kReplyFlag | kErrorFlag | CMD_OPEN_DRIVE | ERR_OPEN_DRIVE);
    EXPECT_EQ(reply->header.Length, 0);
  }
}

inline void HeaderInTwoPiecesIsOneRequest(Client& client) {
  const auto header = Header(FRAME_MAGIC, 0, CMD_LIST_DRIVES | 9, 1);
  ASSERT_TRUE(client.SendRaw(header.data(), 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(client.SendRaw(header.data() + 5, 11));
  const auto reply = client.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.Command, kReplyFlag | CMD_LIST_DRIVES | 9);
}

// "send HANDLE: COMMAND LENGTH" before each reply; `lineEnd` is how the
// platform's standard output ends a line, as a regular expression.
template <class Service>
void ConsoleLineBeforeEachReply(Client& client, Service& service, const std::string& lineEnd) {
  ASSERT_TRUE(client.Call(CMD_LIST_DRIVES));
  ASSERT_TRUE(client.Call(CMD_OPEN_DRIVE | 1));
  const std::string out = service.Output();
  EXPECT_TRUE(std::regex_search(
      out, std::regex("^send [0-9]+: 81000000 16" + lineEnd + "send [0-9]+: C200000F 16" + lineEnd + "$")))
      << out;
}

// A bad magic or an oversized length drops the connection without a reply;
// the next client is served on the same name.
template <class Service>
void BrokenFramesDropTheConnectionOnly(Client& client, Service& service) {
  for (const BrokenFrame& broken : kBrokenFrames) {
    SCOPED_TRACE(broken.length);
    const auto frame = Header(broken.magic, broken.length, CMD_LIST_DRIVES, 0);
    ASSERT_TRUE(client.SendRaw(frame.data(), frame.size()));
    EXPECT_FALSE(client.ReadReply()) << "no reply to a broken frame";
    ASSERT_TRUE(client.Connect(service.Pipe()));
    const auto reply = client.Call(CMD_LIST_DRIVES);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.Command, kReplyFlag | CMD_LIST_DRIVES);
  }
  EXPECT_TRUE(service.Running());
}

inline void FullPayloadOf1024BytesIsAccepted(Client& client) {
  const std::vector<std::uint8_t> payload(kPayloadCapacity, 'a');
  const auto reply = client.Call(CMD_LIST_DRIVES, payload);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.Command, kReplyFlag | CMD_LIST_DRIVES);
}

// A client that dies in the middle of a payload: the request (here one that
// would end the service) is not run, and the next client is served.
template <class Service>
void ClientGoneMidPayloadRunsNothing(Client& client, Service& service) {
  const auto header = Header(FRAME_MAGIC, 100, 0x00000000, 0);
  ASSERT_TRUE(client.SendRaw(header.data(), header.size()));
  ASSERT_TRUE(client.SendRaw("abc", 3));
  client.Disconnect();
  ASSERT_TRUE(client.Connect(service.Pipe()));
  const auto reply = client.Call(CMD_LIST_DRIVES);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(service.Running());
}

template <class Service>
void ClientGoneThenNextClient(Client& client, Service& service) {
  ASSERT_TRUE(client.Call(CMD_LIST_DRIVES));
  client.Disconnect();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(client.Connect(service.Pipe()));
    ASSERT_TRUE(client.Call(CMD_LIST_DRIVES));
    client.Disconnect();
  }
  EXPECT_TRUE(service.Running());
}

// A code that is no command ends the service with 0 and no reply; a fresh
// service (made by `start`, ready to connect) for each.
template <class StartService>
void CodesThatAreNotCommandsEndTheServiceWithZero(StartService start) {
  for (const std::uint32_t code : kNotCommands) {
    SCOPED_TRACE(code);
    auto service = start();
    Client client;
    ASSERT_TRUE(client.Connect(service->Pipe()));
    ASSERT_TRUE(client.SendRequest(code << 24, 0, {}));
    EXPECT_FALSE(client.ReadReply());
    EXPECT_EQ(service->WaitForExit(), 0);
    EXPECT_EQ(service->Output(), "");
  }
}

template <class Service>
void ServiceListensOnExactlyTheNameGiven(Service& service) {
  Client client;
  EXPECT_FALSE(client.Connect(service.Pipe() + "x"));
  EXPECT_TRUE(client.Connect(service.Pipe()));
}

}  // namespace tavrix::testing::protocol_cases
