// Parsing the lines of partitioning scripts.
#include <gtest/gtest.h>

#include "tools/diskpart/fat_format.h"
#include "tools/diskpart/script_line.h"

namespace {

using diskpart::FatKind;
using diskpart::ParseScriptLine;
using diskpart::ScriptLine;
using diskpart::Verb;

ScriptLine Parse(std::string_view text) {
  ScriptLine line;
  std::string error;
  bool noErr = false;
  EXPECT_TRUE(ParseScriptLine(text, &line, &error, &noErr)) << text << ": " << error;
  return line;
}

TEST(ScriptLine, EveryLineTheServiceWritesIsUnderstood) {
  struct Case {
    const char* text;
    Verb verb;
    bool noErr;
  };
  for (const Case c :
       {Case{"select disk 2", Verb::SelectDisk, false}, Case{"", Verb::Empty, false},
        Case{"remove letter = E noerr", Verb::RemoveLetter, true}, Case{"clean", Verb::Clean, false},
        Case{"convert mbr noerr", Verb::ConvertMbr, true}, Case{"convert gpt noerr", Verb::ConvertGpt, true},
        Case{"create partition primary offset = 64", Verb::CreatePrimary, false},
        Case{"format FS=FAT32 label =\"TAVRIX-SD\" quick", Verb::Format, false},
        Case{"assign noerr", Verb::Assign, true}, Case{"exit", Verb::Exit, false},
        Case{"list volume", Verb::ListVolume, false}, Case{"select partition 7", Verb::SelectPartition, false},
        Case{"gpt attributes= 0xC000000000000000", Verb::GptAttributes, false},
        Case{"SELECT DISK 1 NOERR", Verb::SelectDisk, true}, Case{"  \t", Verb::Empty, false}}) {
    SCOPED_TRACE(c.text);
    const ScriptLine line = Parse(c.text);
    EXPECT_EQ(line.verb, c.verb);
    EXPECT_EQ(line.noErr, c.noErr);
  }
}

TEST(ScriptLine, ArgumentsOfCreateFormatSelectAndAttributes) {
  const ScriptLine create =
      Parse("create partition primary size = 512 offset = 1024 id = EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
  EXPECT_EQ(create.sizeMiB.value_or(0), 512u);
  EXPECT_EQ(create.offsetKiB.value_or(0), 1024u);
  EXPECT_EQ(create.id.value_or(""), "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
  const ScriptLine rest = Parse("create partition primary id=C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  EXPECT_FALSE(rest.sizeMiB);
  EXPECT_FALSE(rest.offsetKiB);

  const ScriptLine fat16 = Parse("format FS=FAT label =\"TAVRIX-SD2\" quick");
  EXPECT_EQ(fat16.fat, FatKind::Fat16);
  EXPECT_EQ(fat16.label.value_or(""), "TAVRIX-SD2");
  const ScriptLine fat32 = Parse("format fs = fat32 label=\"A B\"");
  EXPECT_EQ(fat32.fat, FatKind::Fat32);
  EXPECT_EQ(fat32.label.value_or(""), "A B");

  EXPECT_EQ(Parse("select disk 63").number, 63);
  EXPECT_EQ(Parse("gpt attributes=0x8000000000000001").attributes, 0x8000000000000001u);
}

TEST(ScriptLine, BadLinesAreErrorsAndKeepTheirNoerr) {
  struct Case {
    const char* text;
    bool noErr;
  };
  for (const Case c : {Case{"frobnicate", false},
                       Case{"frobnicate noerr", true},
                       Case{"select disk", false},
                       Case{"select disk -1", false},
                       Case{"select disk x", false},
                       Case{"select disk 1 2", false},
                       Case{"create partition extended", false},
                       Case{"create partition primary size = 0", false},
                       Case{"create partition primary size =", false},
                       Case{"create partition primary weird = 1", false},
                       Case{"create partition primary size = 99999999999999", false},
                       Case{"format FS=NTFS quick", false},
                       Case{"format label=\"X\"", false},
                       Case{"format FS=FAT label=\"open", false},
                       Case{"gpt attributes= 12", false},
                       Case{"gpt attributes= 0x1FFFFFFFFFFFFFFFF", false},
                       Case{"clean all", false},
                       Case{"remove letter = EE noerr", true},
                       Case{"list disk", false},
                       Case{"\"clean\"", false},
                       Case{"= 5", false}}) {
    SCOPED_TRACE(c.text);
    ScriptLine line;
    std::string error;
    bool noErr = !c.noErr;
    EXPECT_FALSE(ParseScriptLine(c.text, &line, &error, &noErr));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(noErr, c.noErr);
  }
}

TEST(MkfsFatArguments, FileSystemAtThePartitionWithHiddenSectorsAndSize) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(diskpart::MkfsFatArguments({"/img/card.img", false, 128, 8388480, FatKind::Fat32, "TAVRIX-SD"}),
            (Args{"-F", "32", "-n", "TAVRIX-SD", "--mbr=n", "--offset=128", "-h", "128", "/img/card.img", "4194240"}));
  EXPECT_EQ(diskpart::MkfsFatArguments({"/dev/mmcblk0", true, 2048, 131072, FatKind::Fat16, std::nullopt}),
            (Args{"-F", "16", "--mbr=n", "--offset=2048", "-h", "2048", "-I", "/dev/mmcblk0", "65536"}));
}

}  // namespace
