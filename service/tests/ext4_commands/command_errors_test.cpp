// What the four ext4 commands answer when they cannot work: no open drive,
// no file system in partition 6, a request path without its NUL.
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "protocol/error_codes.h"
#include "service/tests/ext4_commands/command_fixture.h"
#include "tests/protocol_cases.h"

namespace ext4cmd_test {
namespace {

using Lines = std::vector<std::string>;

struct CommandCase {
  std::uint32_t code;
  std::uint32_t error;      // when the work itself fails
  const char* failureLine;  // "CPY:" line of the copies, none for listings
  const char* name;         // in the line that says why it failed
};

const CommandCase kCommands[] = {
    {CMD_COPY_TO_DISK, ERR_COPY, "CPY:CopyToDisk error\r\n", "CopyToDisk"},
    {CMD_COPY_FROM_DISK, ERR_COPY, "CPY:CopyFromDisk error\r\n", "CopyFromDisk"},
    {CMD_LIST_FILES, ERR_LIST, nullptr, "ListFiles"},
    {CMD_LIST_FILES_AND_DIRS, ERR_LIST, nullptr, "ListFiles"},
};

// The reason line that comes before the reply (and before the "CPY:" line).
Lines WithReason(const CommandCase& c, const std::string& why) {
  Lines lines{"EXT:" + std::string(c.name) + " failed: " + why + "\n"};
  if (c.failureLine != nullptr) lines.push_back(c.failureLine);
  return lines;
}

TEST(Ext4CommandsWithoutDrive, AnswerNoDriveAndTouchNothing) {
  const std::string dir = tavrix::testing::MakeTempDir();
  Card card;
  std::string error;
  ASSERT_TRUE(MakeCard(dir + "/card.img", 16, true, &card, &error)) << error;
  ASSERT_TRUE(WriteHostFile(dir + "/list", CopyList({{"", "/made"}})));
  // The card is in the drive table, but nobody opened it.
  tavrix::testing::ServiceProcess service("0=" + card.path);
  tavrix::Client client;
  ASSERT_TRUE(ConnectToService(client, service));
  for (const CommandCase& c : kCommands) {
    SCOPED_TRACE(c.code);
    std::vector<std::uint8_t> payload;
    tavrix::AppendString(payload,
                         c.code == CMD_COPY_TO_DISK || c.code == CMD_COPY_FROM_DISK ? dir + "/list" : dir + "/listing");
    Lines logs;
    tavrix::FrameCallbacks callbacks;
    callbacks.onLog = [&logs](const std::string& line) { logs.push_back(line); };
    const auto reply = client.Call(c.code, payload, callbacks);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->header.Command, kReplyFlag | kErrorFlag | c.code | ERR_NO_DRIVE);
    EXPECT_EQ(logs, WithReason(c, "no drive is open (OpenDrive first)"));
  }
  bool ok = false;
  ReadHostFile(dir + "/listing", &ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(Debugfs(card, "stat /made").output.find("File not found"), std::string::npos);
  tavrix::testing::RemoveTree(dir);
}

class NoFileSystemTest : public CardTest {
 protected:
  NoFileSystemTest() : CardTest(16, false) {}
};

// Every command says the same of the partition; no kit return code reaches
// the client (the copies once showed only "EXT:ext4_mount: rc = 5").
TEST_F(NoFileSystemTest, MountFailureIsTheCommandsFailure) {
  const std::string list = WriteList("list", {{"", "/made"}});
  for (const CommandCase& c : kCommands) {
    SCOPED_TRACE(c.code);
    const bool copy = c.failureLine != nullptr;
    const CallResult r = Call(c.code, copy ? list : Path("listing"));
    EXPECT_EQ(r.Error(), c.error);
    Lines expected;
    if (c.code == CMD_COPY_FROM_DISK) expected.push_back("EXT:CopyFromDisk " + list + "\n");
    for (const std::string& line : WithReason(c, "partition 6 holds no file system the service can read")) {
      expected.push_back(line);
    }
    EXPECT_EQ(r.logs, expected);
    if (!copy) {
      // A listing makes no file when it cannot mount.
      bool ok = false;
      ReadHostFile(Path("listing"), &ok);
      EXPECT_FALSE(ok);
    }
  }
}

// A file system that the kit reads but does not write: copying onto it is
// refused with the feature named, copying from it works on a read-only mount.
TEST_F(NoFileSystemTest, AFileSystemTheKitDoesNotWriteIsNamedAsSuch) {
  const std::string mke2fs = "mke2fs -q -F -t ext4 -O inline_data -E offset=" + std::to_string(m_card.ext4Offset) +
                             " " + m_card.path + " " + std::to_string(m_card.ext4Length / 1024) + "k";
  ASSERT_EQ(std::system(mke2fs.c_str()), 0) << mke2fs;
  ASSERT_EQ(Debugfs(m_card, "write " + HostFile("src", "kept bytes") + " kept", true).exitCode, 0);
  const std::string list = WriteList("list", {{"", "/made"}});
  const CallResult to = Call(CMD_COPY_TO_DISK, list);
  EXPECT_EQ(to.Error(), ERR_COPY);
  EXPECT_EQ(to.logs, WithReason(kCommands[0],
                                "partition 6 holds a file system the service cannot write: it uses "
                                "inline_data"));
  EXPECT_NE(Debugfs(m_card, "stat /made").output.find("File not found"), std::string::npos);

  const std::string back = WriteList("back", {{"/kept", Path("kept")}});
  const CallResult from = Call(CMD_COPY_FROM_DISK, back);
  EXPECT_TRUE(from.Succeeded());
  EXPECT_EQ(from.logs.size() >= 2 ? from.logs[1] : "",
            "EXT:mounting read-only: the kit does not write inline_data\r\n");
  EXPECT_EQ(ReadHostFile(Path("kept")), "kept bytes");
}

class RequestPathTest : public CardTest {};

// Only the bytes that came with the request count: a NUL left in the buffer
// by an earlier, longer request must not complete the path.
TEST_F(RequestPathTest, PathWithoutNulInThePayloadFails) {
  const std::string list = WriteList("list", {{"", "/made"}});
  for (const CommandCase& c : kCommands) {
    SCOPED_TRACE(c.code);
    const bool copy = c.failureLine != nullptr;
    const std::string path = copy ? list : Path("listing");
    ASSERT_TRUE(Call(c.code, path).Succeeded());
    std::remove(Path("listing").c_str());

    for (const std::vector<std::uint8_t>& payload :
         {std::vector<std::uint8_t>(path.begin(), path.end()), std::vector<std::uint8_t>{}}) {
      const CallResult r = CallRaw(c.code, payload);
      EXPECT_EQ(r.Error(), c.error);
      EXPECT_EQ(r.logs, WithReason(c, "the request holds no NUL-terminated path"));
    }
    bool ok = false;
    ReadHostFile(Path("listing"), &ok);
    EXPECT_FALSE(ok);
  }
  ExpectClean();
}

class ConnectionEndTest : public CardTest {};

// However a connection ends, the next client starts without a drive: it must
// never be served from the card that the client before it opened.
TEST_F(ConnectionEndTest, EveryEndClosesTheDrive) {
  struct End {
    const char* name;
    std::function<void(tavrix::Client&)> end;
  };
  const auto sendBroken = [](std::uint32_t magic, std::int32_t length) {
    return [magic, length](tavrix::Client& client) {
      const auto frame = tavrix::testing::protocol_cases::Header(magic, length, CMD_LIST_DRIVES, 0);
      ASSERT_TRUE(client.SendRaw(frame.data(), frame.size()));
      EXPECT_FALSE(client.ReadReply()) << "no reply to a broken frame";
    };
  };
  const std::vector<End> ends = {
      {"bad magic", sendBroken(0x12345678, 0)},
      {"length over 1024", sendBroken(FRAME_MAGIC, 1025)},
      {"length far over 1024", sendBroken(FRAME_MAGIC, 0x7FFFFFFF)},
      {"client gone", [](tavrix::Client& client) { client.Disconnect(); }},
  };
  for (const End& e : ends) {
    SCOPED_TRACE(e.name);
    const auto opened = m_client.Call(CMD_OPEN_DRIVE | 0);
    ASSERT_TRUE(opened.has_value());
    ASSERT_FALSE(opened->Failed());
    e.end(m_client);
    m_client.Disconnect();
    ASSERT_TRUE(ConnectToService(m_client, *m_service));
    const CallResult listed = Call(CMD_LIST_FILES, Path("listing"));
    EXPECT_EQ(listed.Error(), ERR_NO_DRIVE);
    bool ok = false;
    ReadHostFile(Path("listing"), &ok);
    EXPECT_FALSE(ok) << "a listing of the previous client's card";
    std::remove(Path("listing").c_str());
  }
}

}  // namespace
}  // namespace ext4cmd_test
