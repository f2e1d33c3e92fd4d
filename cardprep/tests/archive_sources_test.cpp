// xz, gzip and zstd images against archives made by the xz, gzip and zstd
// command-line tools: the measured size and the bytes read are the data the
// tools packed, byte for byte, whatever the read slices; damaged, cut,
// extended and mis-measured archives are refused with the unpacked byte
// where they went wrong.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cardprep/archive_sources.h"
#include "platform/platform.h"

namespace cardprep {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Measure = bool (*)(const std::string&, std::uint64_t*, std::string*);
using Open = std::unique_ptr<ImageSource> (*)(const std::string&, std::uint64_t, std::string*);

struct Format {
  const char* name;
  const char* pack;  // a shell command that packs standard input to standard output
  const char* unit;  // what the archive is a sequence of
  Measure measure;
  Open open;
};

const Format kXz{"xz", "xz -c -T1", "stream", MeasureXzImage, OpenXzImage};
const Format kGzip{"gzip", "gzip -c -n", "member", MeasureGzipImage, OpenGzipImage};
const Format kZstd{"zstd", "zstd -q -c", "frame", MeasureZstdImage, OpenZstdImage};
const std::array<const Format*, 3> kFormats = {&kXz, &kGzip, &kZstd};

// Half text, half noise, so that a few MiB still pack to more than one
// input slice.
Bytes SampleData(std::size_t size, std::uint32_t seed) {
  Bytes data;
  data.reserve(size + 64);
  std::uint32_t x = seed * 2654435761u + 1;
  char line[64];
  while (data.size() < size) {
    const int n = std::snprintf(line, sizeof line, "line %zu of the sample image\n", data.size());
    data.insert(data.end(), line, line + n);
    for (int i = 0; i < 32; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      data.push_back(static_cast<std::uint8_t>(x));
    }
  }
  data.resize(size);
  return data;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class ArchiveFolder {
 public:
  ArchiveFolder() {
    std::string pattern = platform::TempFolder() + "tavrix-archives-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) m_path = pattern;
  }
  ~ArchiveFolder() {
    std::error_code ignored;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
  }
  ArchiveFolder(const ArchiveFolder&) = delete;
  ArchiveFolder& operator=(const ArchiveFolder&) = delete;

  bool IsMade() const { return !m_path.empty(); }
  std::string Path(const std::string& name) const { return m_path + "/" + name; }

  // `data` packed by the tool's command (with `options`).
  Bytes Pack(const char* command, const Bytes& data, const std::string& options = "") {
    const std::string in = Path("in-" + std::to_string(m_count));
    const std::string out = Path("out-" + std::to_string(m_count++));
    WriteFile(in, data);
    // Through a pipe, as a packing job's output reaches a host: the tools
    // then store no size of the input where the format lets them leave it out.
    const std::string line = std::string("cat '") + in + "' | " + command + " " + options + " > '" + out + "'";
    EXPECT_EQ(std::system(line.c_str()), 0) << line;
    return ReadFile(out);
  }

  std::string Put(const std::string& name, const Bytes& archive) {
    const std::string path = Path(name);
    WriteFile(path, archive);
    return path;
  }

 private:
  std::string m_path;
  int m_count = 0;
};

// Reads the whole source `slice` bytes at a time; false with the failure.
bool ReadAll(ImageSource& source, std::size_t slice, Bytes* out, std::string* why) {
  Bytes buffer(slice);
  for (;;) {
    std::size_t got = 0;
    if (!source.Read(buffer, &got)) {
      *why = source.Failure();
      return false;
    }
    out->insert(out->end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    if (got < slice) return true;
  }
}

// Measures, then reads with the measured size; the first failure's reason.
struct Outcome {
  bool measured = false;
  bool read = false;
  std::uint64_t size = 0;
  std::string why;
};

Outcome MeasureThenRead(const Format& format, const std::string& path, std::size_t slice = std::size_t{1} << 20) {
  Outcome outcome;
  outcome.measured = format.measure(path, &outcome.size, &outcome.why);
  if (!outcome.measured) return outcome;
  auto source = format.open(path, outcome.size, &outcome.why);
  if (!source) return outcome;
  Bytes data;
  outcome.read = ReadAll(*source, slice, &data, &outcome.why);
  return outcome;
}

// Reads with a size the caller names (the data's real size, or a wrong one).
std::string ReadFailure(const Format& format, const std::string& path, std::uint64_t size) {
  std::string why;
  auto source = format.open(path, size, &why);
  if (!source) return "not opened: " + why;
  Bytes data;
  if (ReadAll(*source, std::size_t{1} << 20, &data, &why)) return "";
  return why;
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_folder.IsMade()); }
  ArchiveFolder m_folder;
};

// ---------------------------------------------------------------------------
// Whole archives: the measure and every slice size give the packed data.

struct WholeCase {
  const char* name;
  const Format* format;
  std::size_t size;
  // Makes the archive of `data`.
  std::function<Bytes(ArchiveFolder&, const Format&, const Bytes&)> make;
};

Bytes Plain(ArchiveFolder& folder, const Format& format, const Bytes& data) { return folder.Pack(format.pack, data); }

// Packing many MiB at the tools' default levels takes seconds.
Bytes Fast(ArchiveFolder& folder, const Format& format, const Bytes& data) {
  return folder.Pack(format.pack, data, "-1");
}

// The data in two pieces, each packed on its own, the archives one after
// the other: xz streams, gzip members, zstd frames.
Bytes Concatenated(ArchiveFolder& folder, const Format& format, const Bytes& data) {
  const auto half = static_cast<std::ptrdiff_t>(data.size() / 3);
  return Concat({folder.Pack(format.pack, Bytes(data.begin(), data.begin() + half)),
                 folder.Pack(format.pack, Bytes(data.begin() + half, data.end()))});
}

Bytes SkippableFrame(std::uint32_t magicLow, std::size_t size) {
  Bytes frame = {static_cast<std::uint8_t>(0x50 | magicLow),
                 0x2A,
                 0x4D,
                 0x18,
                 static_cast<std::uint8_t>(size),
                 static_cast<std::uint8_t>(size >> 8),
                 static_cast<std::uint8_t>(size >> 16),
                 static_cast<std::uint8_t>(size >> 24)};
  frame.resize(frame.size() + size, 0xA5);
  return frame;
}

const std::vector<WholeCase>& WholeCases() {
  static const std::vector<WholeCase> cases = {
      {"xz", &kXz, 3u << 20, Plain},
      {"gzip", &kGzip, 3u << 20, Plain},
      {"zstd_no_size", &kZstd, 3u << 20, Plain},
      {"xz_streams", &kXz, 3u << 20, Concatenated},
      {"gzip_members", &kGzip, 3u << 20, Concatenated},
      {"zstd_frames", &kZstd, 3u << 20, Concatenated},
      {"xz_empty", &kXz, 0, Plain},
      {"gzip_empty", &kGzip, 0, Plain},
      {"zstd_empty", &kZstd, 0, Plain},
      {"xz_blocks", &kXz, 3u << 20,
       [](ArchiveFolder& folder, const Format&, const Bytes& data) {
         return folder.Pack("xz -c -T2 --block-size=300KiB", data);
       }},
      {"xz_stream_padding", &kXz, 3u << 20,
       [](ArchiveFolder& folder, const Format& format, const Bytes& data) {
         const auto third = static_cast<std::ptrdiff_t>(data.size() / 3);
         return Concat({folder.Pack(format.pack, Bytes(data.begin(), data.begin() + third)), Bytes(8, 0),
                        folder.Pack(format.pack, Bytes(data.begin() + third, data.end())), Bytes(4, 0)});
       }},
      {"zstd_sized", &kZstd, 3u << 20,
       [](ArchiveFolder& folder, const Format&, const Bytes& data) {
         // Packed from a file, zstd stores the content size in the frame.
         const std::string in = folder.Put("sized-in", data);
         EXPECT_EQ(std::system(("zstd -q -f '" + in + "' -o '" + in + ".zst'").c_str()), 0);
         return ReadFile(in + ".zst");
       }},
      {"zstd_sized_frames", &kZstd, 3u << 20,
       [](ArchiveFolder& folder, const Format&, const Bytes& data) {
         const auto half = static_cast<std::ptrdiff_t>(data.size() / 2);
         const std::string a = folder.Put("a", Bytes(data.begin(), data.begin() + half));
         const std::string b = folder.Put("b", Bytes(data.begin() + half, data.end()));
         EXPECT_EQ(std::system(
                       ("zstd -q -f '" + a + "' '" + b + "' && cat '" + a + ".zst' '" + b + ".zst' > '" + a + ".both'")
                           .c_str()),
                   0);
         return ReadFile(a + ".both");
       }},
      {"zstd_no_content_size", &kZstd, 3u << 20,
       [](ArchiveFolder& folder, const Format&, const Bytes& data) {
         const std::string in = folder.Put("nosize-in", data);
         EXPECT_EQ(std::system(("zstd -q -f --no-content-size '" + in + "' -o '" + in + ".zst'").c_str()), 0);
         return ReadFile(in + ".zst");
       }},
      {"zstd_skippable_frames", &kZstd, 3u << 20,
       [](ArchiveFolder& folder, const Format& format, const Bytes& data) {
         // A frame of the data between skippable frames, one of them
         // larger than an input slice.
         const std::string in = folder.Put("skip-in", data);
         EXPECT_EQ(std::system(("zstd -q -f '" + in + "' -o '" + in + ".zst'").c_str()), 0);
         return Concat({SkippableFrame(0, 100), ReadFile(in + ".zst"), SkippableFrame(0xF, (1u << 20) + 77),
                        folder.Pack(format.pack, Bytes())});
       }},
      {"zstd_frame_header_across_input_slices", &kZstd, 3u << 20,
       [](ArchiveFolder& folder, const Format& format, const Bytes& data) {
         // The data frame's magic begins two bytes before the first input
         // slice ends: the reader must keep those two while it reads on.
         return Concat({SkippableFrame(1, kSourceInputSlice - 2 - 8), folder.Pack(format.pack, data)});
       }},
      {"xz_large", &kXz, 20u << 20, Fast},
      {"gzip_large", &kGzip, 20u << 20, Fast},
      {"zstd_large", &kZstd, 20u << 20, Fast},
  };
  return cases;
}

void PrintTo(const WholeCase& c, std::ostream* os) { *os << c.name; }

class WholeArchiveTest : public ArchiveTest, public ::testing::WithParamInterface<WholeCase> {};

TEST_P(WholeArchiveTest, MeasuresAndReadsTheDataAtEverySliceSize) {
  const WholeCase& c = GetParam();
  const Bytes data = SampleData(c.size, 7);
  const std::string path = m_folder.Put("image", c.make(m_folder, *c.format, data));
  if (c.size >= (3u << 20)) {
    ASSERT_GT(std::filesystem::file_size(path), kSourceInputSlice) << "crosses no input slice";
  }

  std::uint64_t size = 0;
  std::string why;
  ASSERT_TRUE(c.format->measure(path, &size, &why)) << why;
  EXPECT_EQ(size, data.size());

  // One byte at a time is slow for the large images; they cross slices anyway.
  const std::vector<std::size_t> slices = c.size > (3u << 20) ? std::vector<std::size_t>{4095, 1u << 20, 5u << 20}
                                                              : std::vector<std::size_t>{1, 4095, 1u << 20, 5u << 20};
  for (const std::size_t slice : slices) {
    SCOPED_TRACE("slice " + std::to_string(slice));
    auto source = c.format->open(path, size, &why);
    ASSERT_NE(source, nullptr) << why;
    Bytes read;
    ASSERT_TRUE(ReadAll(*source, slice, &read, &why)) << why;
    EXPECT_EQ(read.size(), data.size());
    EXPECT_TRUE(read == data) << "the bytes differ from the packed data";
    EXPECT_EQ(source->Produced(), data.size());
    // After the end: nothing more, and no failure.
    std::array<std::uint8_t, 16> after{};
    std::size_t got = 99;
    EXPECT_TRUE(source->Read(after, &got)) << source->Failure();
    EXPECT_EQ(got, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Archives, WholeArchiveTest, ::testing::ValuesIn(WholeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Damaged archives: refused before or while reading, naming where.

struct DamageCase {
  const char* name;
  // Changes the archive of the sample data.
  std::function<void(Bytes&)> damage;
  // The reason (of Measure, or of Read after it) contains this; %u stands
  // for the format's unit ("stream", "member", "frame").
  const char* gzipReason;
  const char* xzReason;
  const char* zstdReason;
};

std::string Expected(const char* pattern, const Format& format) {
  std::string text = pattern;
  const auto at = text.find("%u");
  if (at != std::string::npos) text.replace(at, 2, format.unit);
  return text;
}

const std::vector<DamageCase>& DamageCases() {
  static const std::vector<DamageCase> cases = {
      // The xz index sits at the end: a cut archive has none.
      {"cut_short", [](Bytes& a) { a.resize(a.size() / 2); }, "is cut short: it ends at unpacked byte ",
       "is cut short: no xz stream footer ends it", "is cut short: it ends"},
      {"cut_in_the_last_bytes", [](Bytes& a) { a.erase(a.end() - 3, a.end()); },
       "is cut short: it ends at unpacked byte ", "is cut short: no xz stream footer ends it", "is cut short: it ends"},
      {"byte_flipped_in_the_middle", [](Bytes& a) { a[a.size() / 2] ^= 0x5A; }, "is damaged: its data ",
       "is damaged: its data is corrupt at unpacked byte ",
       // The frame walk may meet the flipped byte in a block header first.
       "unpacked byte "},
      {"trailing_garbage",
       [](Bytes& a) {
         const char garbage[] = "seventeen bytes!!";
         a.insert(a.end(), garbage, garbage + 17);
       },
       "has 17 bytes after its last %u that are no archive", "has 17 bytes after its last %u that are no archive",
       "has 17 bytes after its last %u that are no archive"},
      // xz's stream padding comes in fours.
      {"trailing_zeros", [](Bytes& a) { a.resize(a.size() + 3, 0); },
       "has 3 bytes after its last %u that are no archive", "has 3 bytes after its last %u that are no archive",
       "has 3 bytes after its last %u that are no archive"},
  };
  return cases;
}

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const Format* f, std::ostream* os) { *os << f->name; }

class DamagedArchiveTest : public ArchiveTest,
                           public ::testing::WithParamInterface<std::tuple<const Format*, DamageCase>> {};

TEST_P(DamagedArchiveTest, IsRefusedWithWhereItWentWrong) {
  const Format& format = *std::get<0>(GetParam());
  const DamageCase& c = std::get<1>(GetParam());
  const Bytes data = SampleData(3u << 20, 3);
  Bytes archive = m_folder.Pack(format.pack, data);
  c.damage(archive);
  const std::string path = m_folder.Put("damaged", archive);

  const Outcome outcome = MeasureThenRead(format, path);
  EXPECT_FALSE(outcome.measured && outcome.read) << "a damaged archive was read as whole";
  const char* reason = &format == &kXz ? c.xzReason : &format == &kGzip ? c.gzipReason : c.zstdReason;
  EXPECT_NE(outcome.why.find(Expected(reason, format)), std::string::npos) << outcome.why;
  // gzip stores no size: its measure unpacks, and so finds every fault.
  if (&format == &kGzip) {
    EXPECT_FALSE(outcome.measured) << outcome.why;
  }

  // Read with the data's true size (the caller's measure is not needed to
  // stop it), a fault whose place is known is named by its unpacked byte.
  // Bytes after the archive are named as the measure names them, by the
  // gzip and zstd readers too; liblzma only tells that the data goes wrong
  // after the last byte.
  const std::string readWhy = ReadFailure(format, path, data.size());
  if (std::string(c.name).rfind("trailing", 0) != 0) {
    EXPECT_NE(readWhy.find("unpacked byte "), std::string::npos) << readWhy;
  } else if (&format == &kXz) {
    EXPECT_EQ(readWhy, "is damaged: its data is corrupt at unpacked byte " + std::to_string(data.size()));
  } else {
    EXPECT_EQ(readWhy, Expected(reason, format));
  }
}

INSTANTIATE_TEST_SUITE_P(Archives, DamagedArchiveTest,
                         ::testing::Combine(::testing::ValuesIn(kFormats), ::testing::ValuesIn(DamageCases())),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)->name) + "_" + std::get<1>(info.param).name;
                         });

// ---------------------------------------------------------------------------
// A source opened with a size other than the archive's: it must not hand
// out a short or a cut image as whole.

class MismeasuredArchiveTest : public ArchiveTest, public ::testing::WithParamInterface<const Format*> {};

TEST_P(MismeasuredArchiveTest, ReadFailsWhenTheSizeIsWrong) {
  const Format& format = *GetParam();
  const Bytes data = SampleData(1u << 20, 5);
  const std::string path = m_folder.Put("image", m_folder.Pack(format.pack, data));
  const std::string n = std::to_string(data.size());

  EXPECT_EQ(ReadFailure(format, path, data.size() - 1),
            "unpacks to more than the " + std::to_string(data.size() - 1) + " bytes measured");
  EXPECT_EQ(ReadFailure(format, path, data.size() + 1),
            "unpacks to only " + n + " bytes, fewer than the " + std::to_string(data.size() + 1) + " measured");
  EXPECT_EQ(ReadFailure(format, path, 0), "unpacks to more than the 0 bytes measured");
  EXPECT_EQ(ReadFailure(format, path, data.size()), "");
}

TEST_P(MismeasuredArchiveTest, AFailedReadStaysFailed) {
  const Format& format = *GetParam();
  const Bytes data = SampleData(100000, 5);
  const std::string path = m_folder.Put("image", m_folder.Pack(format.pack, data));
  std::string why;
  auto source = format.open(path, data.size() + 1, &why);
  ASSERT_NE(source, nullptr) << why;
  Bytes buffer(data.size() + 10);
  std::size_t got = 0;
  ASSERT_FALSE(source->Read(buffer, &got));
  const std::string first = source->Failure();
  EXPECT_FALSE(source->Read(buffer, &got));
  EXPECT_EQ(source->Failure(), first);
}

TEST_P(MismeasuredArchiveTest, FilesThatAreNoImageAreNamedSo) {
  const Format& format = *GetParam();
  // A FIFO would hold the service's thread in its first read.
  const std::string fifo = m_folder.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char* reason;
  };
  for (const Case& c : {Case{m_folder.Path("no-such-image"), "cannot be opened: "},
                        Case{fifo, "is refused: it is a FIFO"}, Case{m_folder.Path(""), "is refused: "}}) {
    SCOPED_TRACE(c.path);
    std::uint64_t size = 0;
    std::string why;
    EXPECT_FALSE(format.measure(c.path, &size, &why));
    EXPECT_EQ(why.rfind(c.reason, 0), 0u) << why;
    why.clear();
    EXPECT_EQ(format.open(c.path, 10, &why), nullptr);
    EXPECT_EQ(why.rfind(c.reason, 0), 0u) << why;
  }
}

TEST_P(MismeasuredArchiveTest, OtherDataIsNoArchiveOfTheFormat) {
  const Format& format = *GetParam();
  const std::string path = m_folder.Put("raw", SampleData(5000, 9));
  const Outcome outcome = MeasureThenRead(format, path);
  EXPECT_FALSE(outcome.measured);
  EXPECT_EQ(outcome.why, std::string("is no ") + format.name + " archive");
}

INSTANTIATE_TEST_SUITE_P(Archives, MismeasuredArchiveTest, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param->name); });

// ---------------------------------------------------------------------------
// Checks that belong to one format.

TEST_F(ArchiveTest, GzipTrailerCheckIsProvedByTheMeasure) {
  const Bytes data = SampleData(1u << 20, 11);
  for (const std::size_t fromEnd : {8u, 4u}) {  // the CRC-32, then the length
    SCOPED_TRACE(fromEnd);
    Bytes archive = m_folder.Pack(kGzip.pack, data);
    archive[archive.size() - fromEnd] ^= 1;
    const std::string path = m_folder.Put("image", archive);
    std::uint64_t size = 0;
    std::string why;
    EXPECT_FALSE(MeasureGzipImage(path, &size, &why));
    EXPECT_EQ(why, "is damaged: its data fails its check at unpacked byte " + std::to_string(data.size()));
  }
}

TEST_F(ArchiveTest, ZstdChecksumIsProvedWhileReading) {
  const Bytes data = SampleData(1u << 20, 11);
  const std::string in = m_folder.Put("in", data);
  ASSERT_EQ(std::system(("zstd -q -f '" + in + "' -o '" + in + ".zst'").c_str()), 0);
  Bytes archive = ReadFile(in + ".zst");
  archive.back() ^= 1;  // the frame's XXH64 checksum
  const std::string path = m_folder.Put("image", archive);
  const Outcome outcome = MeasureThenRead(kZstd, path);
  ASSERT_TRUE(outcome.measured) << outcome.why;
  EXPECT_FALSE(outcome.read);
  EXPECT_EQ(outcome.why, "is damaged: the frame that starts at unpacked byte 0 fails its check");
}

TEST_F(ArchiveTest, ZstdWindowLargerThanAllowedIsRefused) {
  const Bytes data = SampleData(200000, 13);
  const std::string path = m_folder.Put("image", m_folder.Pack(kZstd.pack, data, "--long=30"));
  const std::string reason = "needs a 1 GiB window, more than the 128 MiB the service allows";
  std::uint64_t size = 0;
  std::string why;
  EXPECT_FALSE(MeasureZstdImage(path, &size, &why));
  EXPECT_EQ(why, reason);
  // The decoder holds the same limit, measured or not.
  EXPECT_EQ(ReadFailure(kZstd, path, data.size()), reason);
}

TEST_F(ArchiveTest, ZstdWindowAtTheLimitIsRead) {
  const Bytes data = SampleData(200000, 13);
  const std::string path = m_folder.Put("image", m_folder.Pack(kZstd.pack, data, "--long=27"));
  const Outcome outcome = MeasureThenRead(kZstd, path);
  EXPECT_TRUE(outcome.measured && outcome.read) << outcome.why;
  EXPECT_EQ(outcome.size, data.size());
}

TEST_F(ArchiveTest, XzNeedingMoreMemoryThanAllowedIsRefusedByTheMeasure) {
  const Bytes data = SampleData(100000, 17);
  const std::string path = m_folder.Put("image", m_folder.Pack("xz -c -T1", data, "--lzma2=dict=300MiB,mf=hc3"));
  const std::string reason = "needs 385 MiB of memory to unpack, more than the 256 MiB the service allows";
  std::uint64_t size = 0;
  std::string why;
  EXPECT_FALSE(MeasureXzImage(path, &size, &why));
  EXPECT_EQ(why, reason);
  EXPECT_EQ(ReadFailure(kXz, path, data.size()), reason);
}

// The xz index is read from the end, so what lies after the last stream
// is told by the last footer in the file's tail.
TEST_F(ArchiveTest, XzTailIsNamedByItsLastBytes) {
  const Bytes data = SampleData(100000, 19);
  const Bytes whole = m_folder.Pack(kXz.pack, data);
  const Bytes next = m_folder.Pack(kXz.pack, SampleData(5000, 23));
  struct Case {
    const char* name;
    Bytes archive;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"padding of 1", Concat({whole, Bytes(1, 0)}), "has 1 byte after its last stream that is no archive"},
      {"padding of 2", Concat({whole, Bytes(2, 0)}), "has 2 bytes after its last stream that are no archive"},
      {"padding of 3", Concat({whole, Bytes(3, 0)}), "has 3 bytes after its last stream that are no archive"},
      {"padding of 5", Concat({whole, Bytes(5, 0)}), "has 5 bytes after its last stream that are no archive"},
      {"a second stream cut", Concat({whole, Bytes(next.begin(), next.begin() + 40)}),
       "is cut short: its last stream does not end"},
      {"a second stream's header alone", Concat({whole, Bytes(next.begin(), next.begin() + 12)}),
       "is cut short: its last stream does not end"},
      {"no footer", Bytes(whole.begin(), whole.end() - 12), "is cut short: no xz stream footer ends it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = MeasureThenRead(kXz, m_folder.Put("image", c.archive));
    EXPECT_FALSE(outcome.measured);
    EXPECT_EQ(outcome.why, c.reason);
  }
}

// ---------------------------------------------------------------------------
// Detection by the first bytes.

TEST(ArchiveFormatOfTest, TellsTheArchivesByTheirMagicBytes) {
  struct Case {
    const char* name;
    Bytes head;
    std::optional<ImageFormat> format;
  };
  const std::vector<Case> cases = {
      {"xz", {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00, 0x00, 0x04}, ImageFormat::Xz},
      {"xz magic alone", {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00}, ImageFormat::Xz},
      {"xz magic cut", {0xFD, 0x37, 0x7A, 0x58, 0x5A}, std::nullopt},
      {"xz magic with a wrong last byte", {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x01}, std::nullopt},
      {"gzip", {0x1F, 0x8B, 0x08, 0x00}, ImageFormat::Gzip},
      {"gzip magic cut", {0x1F}, std::nullopt},
      {"zstd", {0x28, 0xB5, 0x2F, 0xFD, 0x04}, ImageFormat::Zstd},
      {"zstd magic cut", {0x28, 0xB5, 0x2F}, std::nullopt},
      {"zip", {'P', 'K', 0x03, 0x04, 0x14, 0x00}, std::nullopt},
      {"LZMA container", {0x5D, 0x00, 0x00, 0x80, 0x00, 0xFF}, std::nullopt},
      {"boot image", {0xED, 0xFE, 0xED, 0xFE, 0, 0}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ArchiveFormatOf(c.head), c.format) << c.name;
}

TEST(ArchiveFormatOfTest, TellsWhatTheToolsWrite) {
  ArchiveFolder folder;
  ASSERT_TRUE(folder.IsMade());
  for (const Format* format : kFormats) {
    const Bytes archive = folder.Pack(format->pack, SampleData(1000, 1));
    const auto detected = ArchiveFormatOf(archive);
    ASSERT_TRUE(detected.has_value()) << format->name;
    EXPECT_STREQ(format->name, detected == ImageFormat::Xz ? "xz" : detected == ImageFormat::Gzip ? "gzip" : "zstd");
  }
}

}  // namespace
}  // namespace cardprep
