// Directory hashes against the fact-sheet vectors and against debugfs dx_hash.
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

using namespace kittest;

namespace {

const uint32_t kSeedS[4] = {0x44CE9297u, 0xFB4470D9u, 0xA6EC339Au, 0x4B6E9D78u};
const char* kSeedSText = "9792ce44-d970-44fb-9a33-eca6789d6e4b";

struct Vec {
    const char* name;
    bool seeded;
    int version;
    uint32_t major, minor;
};

const Vec kVectors[] = {
    {"a", false, 0, 0xe74b53e2, 0},
    {"a", false, 1, 0xd5fa7d7a, 0xacb48187},
    {"a", false, 2, 0x6d0ea4c0, 0xc18922df},
    {"lost+found", false, 1, 0x591de422, 0x6ffc56e0},
    {"lost+found", false, 2, 0x2dbf9e80, 0xbfebee4f},
    {"file_with_a_longish_name_33", false, 0, 0x4a7f5928, 0},
    {"file_with_a_longish_name_33", false, 1, 0x2eaef0a6, 0x8fac70d0},
    {"0123456789abcdefghijklmnopqrstuvwxyzABCD", false, 1, 0x4059ff28, 0x8b91bf23},
    {"0123456789abcdefghijklmnopqrstuvwxyzABCD", false, 2, 0x4d79b500, 0xa70a1877},
    {"a", true, 1, 0xe3c93ee2, 0x8b46fd50},
    {"lost+found", true, 1, 0x4e3576f2, 0xf937f818},
    {"lost+found", true, 2, 0x4d29ef42, 0x720ad7b3},
    {"file_with_a_longish_name_33", true, 1, 0x007ad7a6, 0xe33ecc71},
    {"0123456789abcdefghijklmnopqrstuvwxyzABCD", true, 2, 0x4544c6ae, 0x324ffc7f},
    {"caf\xC3\xA9", false, 0, 0x96ca5a2c, 0},
    {"caf\xC3\xA9", false, 3, 0x6dde4230, 0},
    {"caf\xC3\xA9", false, 1, 0xfb9c5e5c, 0x0573e8b8},
    {"caf\xC3\xA9", false, 4, 0x9d72aed6, 0xf6138c6a},
    {"caf\xC3\xA9", false, 2, 0x105842ea, 0xfb9165ca},
    {"caf\xC3\xA9", false, 5, 0x6621f032, 0xf86699c6},
    {"caf\xC3\xA9", true, 4, 0xbbcfb330, 0x6044a8ad},
    {"caf\xC3\xA9", true, 5, 0x75f1d616, 0x133b8799},
};

} // namespace

TEST(DirHash, FactSheetVectors)
{
    for (const Vec& v : kVectors) {
        uint32_t major = 0, minor = 0;
        ASSERT_EQ(EOK, ext4_dir_hash(v.name, static_cast<uint32_t>(strlen(v.name)), v.version,
                                     v.seeded ? kSeedS : nullptr, &major, &minor));
        EXPECT_EQ(v.major, major) << v.name << " v" << v.version;
        EXPECT_EQ(v.minor, minor) << v.name << " v" << v.version;
    }
}

TEST(DirHash, RejectsBadArguments)
{
    uint32_t h = 0;
    EXPECT_EQ(EXT4_ERR_INVAL, ext4_dir_hash("a", 0, 1, nullptr, &h, nullptr));
    EXPECT_EQ(EXT4_ERR_INVAL, ext4_dir_hash("a", 1, 6, nullptr, &h, nullptr));
    std::string longname(256, 'x');
    EXPECT_EQ(EXT4_ERR_INVAL, ext4_dir_hash(longname.data(), 256, 1, nullptr, &h, nullptr));
}

// Random names with high bytes, every version, both seeds, against debugfs.
TEST(DirHash, MatchesDebugfsForAllVersions)
{
    TempDir t;
    std::string img = t.file("h.img");
    make_fs(img, 8);
    std::mt19937 rng(1234);
    std::string script;
    struct Case {
        std::string name;
        int version;
        bool seeded;
    };
    std::vector<Case> cases;
    for (int i = 0; i < 60; ++i) {
        size_t len = 1 + rng() % (i < 50 ? 40 : 255);
        std::string n;
        for (size_t k = 0; k < len; ++k) {
            uint8_t c = static_cast<uint8_t>(33 + rng() % 222);
            if (c == '/' || c == '"' || c == '\\' || c == 0x7F) c = 'q';
            n += static_cast<char>(c);
        }
        for (int v = 0; v < 6; ++v) {
            for (bool seeded : {false, true}) {
                cases.push_back({n, v, seeded});
                script += "dx_hash -h " + std::to_string(v) + (seeded ? std::string(" -s ") + kSeedSText : "") +
                          " \"" + n + "\"\n";
            }
        }
    }
    std::string out = debugfs_script(img, script, false);
    size_t pos = 0;
    for (const Case& c : cases) {
        pos = out.find("Hash of ", pos);
        ASSERT_NE(std::string::npos, pos);
        size_t is = out.find(" is 0x", pos);
        ASSERT_NE(std::string::npos, is);
        unsigned major = 0, minor = 0;
        ASSERT_EQ(2, sscanf(out.c_str() + is, " is 0x%x (minor 0x%x)", &major, &minor));
        pos = is + 1;
        uint32_t km = 0, kn = 0;
        ASSERT_EQ(EOK, ext4_dir_hash(c.name.data(), static_cast<uint32_t>(c.name.size()), c.version,
                                     c.seeded ? kSeedS : nullptr, &km, &kn));
        if (major == 0xFFFFFFFEu) major = 0xFFFFFFFCu;
        EXPECT_EQ(major, km) << "version " << c.version << " seeded " << c.seeded << " name " << c.name;
        EXPECT_EQ(minor, kn) << "version " << c.version << " seeded " << c.seeded;
    }
}
