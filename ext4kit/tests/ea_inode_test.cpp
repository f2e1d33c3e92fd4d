// Removing files whose extended attribute keeps its value in an inode of its own. The
// kernel writes the attributes; two files share one value inode, counted once per file
// whether the entry stands in the inode or in an attribute block the two share. The kit
// writes on such a file system only when the feature flag is off (a file system that
// lost it), so the oracle checks a copy with the flag set back too.
#include "test_util.h"

#include <gtest/gtest.h>

#include <sys/xattr.h>

using namespace kittest;

namespace {

struct Placement {
    const char* name;
    int small_attrs; // 40-byte attributes set first: four fill the inode's room
};

const Placement kPlacements[] = {
    {"entry_in_inode", 0},
    {"entry_in_shared_block", 4},
};

bool set_attr(const std::string& path, const std::string& name, const std::string& value)
{
    return setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
}

class EaInodeRemove : public ::testing::TestWithParam<Placement> {
protected:
    void SetUp() override
    {
        if (!kernel_mounts_available()) GTEST_SKIP() << "the kernel writes the attributes: needs root";
        image_ = dir_.file("ea.img");
        make_ext4(image_, 16, "-O ea_inode");
        {
            KernelMount k(image_, false);
            ASSERT_TRUE(k.ok) << k.why;
            const std::string big = pattern(6000, 7);
            for (const char* f : {"/a", "/b"}) {
                write_host(k.path(f), f);
                for (int i = 0; i < GetParam().small_attrs; ++i)
                    ASSERT_TRUE(set_attr(k.path(f), "user.pad" + std::to_string(i), std::string(40, 'p')));
                ASSERT_TRUE(set_attr(k.path(f), "user.big", big));
            }
            ASSERT_TRUE(k.unmount());
        }
        for (uint32_t ino = 12; ino < 20 && value_ino_ == 0; ++ino)
            if (debugfs(image_, "stat <" + std::to_string(ino) + ">").find("Flags: 0x280000") != std::string::npos)
                value_ino_ = ino;
        ASSERT_NE(value_ino_, 0u) << "the kernel made no value inode";
        ASSERT_EQ(refcount(), "00000002");
        if (GetParam().small_attrs > 0) {
            const std::string acl_a = field(debugfs(image_, "stat a"), "File ACL:");
            ASSERT_NE(acl_a, "0");
            ASSERT_EQ(acl_a, field(debugfs(image_, "stat b"), "File ACL:")) << "the kernel shares no block";
        }
        debugfs(image_, "feature -ea_inode", true);
    }

    static std::string field(const std::string& out, const std::string& label)
    {
        size_t p = out.find(label);
        if (p == std::string::npos) return "";
        p += label.size();
        while (p < out.size() && out[p] == ' ') ++p;
        return out.substr(p, out.find_first_of(" \n", p) - p);
    }

    // The value inode's count, low word (debugfs shows it as the inode's version).
    std::string refcount() const
    {
        const std::string v = field(debugfs(image_, "stat <" + std::to_string(value_ino_) + ">"), "Version:");
        return v.size() > 11 ? v.substr(11) : v;
    }

    bool value_inode_in_use() const
    {
        return debugfs(image_, "testi <" + std::to_string(value_ino_) + ">").find("is marked in use") !=
               std::string::npos;
    }

    // e2fsck on a copy of the image that has the flag again.
    void ExpectFlaggedCopyClean()
    {
        std::string report;
        const std::string copy = dir_.file("flagged.img");
        write_host(copy, read_host(image_));
        debugfs(copy, "feature ea_inode", true);
        EXPECT_TRUE(fsck_clean(copy, &report)) << report;
    }

    void Remove(const char* path)
    {
        FileDev dev;
        ASSERT_TRUE(dev.open(image_));
        Mount m(dev);
        ASSERT_EQ(m.rc, EOK) << ext4_last_refusal();
        ASSERT_EQ(ext4_fremove(path), EOK);
        ASSERT_EQ(m.umount(), EOK);
    }

    TempDir dir_;
    std::string image_;
    uint32_t value_ino_ = 0;
};

TEST_P(EaInodeRemove, LastOfTwoSharersFreesTheValueInode)
{
    Remove("/a");
    EXPECT_TRUE(value_inode_in_use());
    EXPECT_EQ(refcount(), "00000001");
    // Only the flagged copy is a sound file system here: b still names the value.
    ExpectFlaggedCopyClean();
    Remove("/b");
    EXPECT_FALSE(value_inode_in_use());
    std::string report;
    EXPECT_TRUE(fsck_clean(image_, &report)) << report;
    ExpectFlaggedCopyClean();
}

INSTANTIATE_TEST_SUITE_P(Placements, EaInodeRemove, ::testing::ValuesIn(kPlacements),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
