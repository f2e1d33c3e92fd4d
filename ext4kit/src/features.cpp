// Which on-disk features the kit reads and which it writes. A feature it does not know
// keeps it from mounting (incompat), from writing (ro_compat), or changes nothing
// (compat), as the format's rules say.
#include "internal.h"

#include <cstdarg>
#include <cstdio>

using namespace ext4kit;

namespace {

enum class Access { Write, Read, None };
enum Word { kCompat, kIncompat, kRoCompat };

struct Feature {
    Word word;
    uint32_t bit;
    const char* name;
    Access access;
};

constexpr Feature kFeatures[] = {
    {kCompat, EXT4_FCOM_DIR_PREALLOC, "dir_prealloc", Access::Write},
    {kCompat, EXT4_FCOM_IMAGIC_INODES, "imagic_inodes", Access::Write},
    {kCompat, EXT4_FCOM_HAS_JOURNAL, "has_journal", Access::Write},
    {kCompat, EXT4_FCOM_EXT_ATTR, "ext_attr", Access::Write},
    {kCompat, EXT4_FCOM_RESIZE_INODE, "resize_inode", Access::Write},
    {kCompat, EXT4_FCOM_DIR_INDEX, "dir_index", Access::Write},
    {kCompat, EXT4_FCOM_LAZY_BG, "lazy_bg", Access::Read},
    {kCompat, EXT4_FCOM_EXCLUDE_BITMAP, "exclude_bitmap", Access::Read},
    // Backup superblocks in other groups than the sparse rule's: the groups' own
    // metadata would be misjudged when an uninitialised bitmap is built.
    {kCompat, EXT4_FCOM_SPARSE_SUPER2, "sparse_super2", Access::Read},
    {kCompat, EXT4_FCOM_FAST_COMMIT, "fast_commit", Access::Write},
    {kCompat, EXT4_FCOM_STABLE_INODES, "stable_inodes", Access::Write},
    {kCompat, EXT4_FCOM_ORPHAN_FILE, "orphan_file", Access::Write},

    {kIncompat, EXT4_FINCOM_COMPRESSION, "compression", Access::None},
    {kIncompat, EXT4_FINCOM_FILETYPE, "filetype", Access::Write},
    {kIncompat, EXT4_FINCOM_RECOVER, "needs_recovery", Access::Write},
    {kIncompat, EXT4_FINCOM_JOURNAL_DEV, "journal_dev", Access::None},
    {kIncompat, EXT4_FINCOM_META_BG, "meta_bg", Access::Read},
    {kIncompat, EXT4_FINCOM_EXTENTS, "extent", Access::Write},
    {kIncompat, EXT4_FINCOM_64BIT, "64bit", Access::Write},
    {kIncompat, EXT4_FINCOM_MMP, "mmp", Access::Read},
    {kIncompat, EXT4_FINCOM_FLEX_BG, "flex_bg", Access::Write},
    {kIncompat, EXT4_FINCOM_EA_INODE, "ea_inode", Access::Read},
    {kIncompat, EXT4_FINCOM_DIRDATA, "dirdata", Access::None},
    {kIncompat, EXT4_FINCOM_CSUM_SEED, "metadata_csum_seed", Access::Write},
    {kIncompat, EXT4_FINCOM_LARGEDIR, "large_dir", Access::Read},
    {kIncompat, EXT4_FINCOM_INLINE_DATA, "inline_data", Access::Read},
    {kIncompat, EXT4_FINCOM_ENCRYPT, "encrypt", Access::Read},
    {kIncompat, EXT4_FINCOM_CASEFOLD, "casefold", Access::Read},

    {kRoCompat, EXT4_FRO_COM_SPARSE_SUPER, "sparse_super", Access::Write},
    {kRoCompat, EXT4_FRO_COM_LARGE_FILE, "large_file", Access::Write},
    {kRoCompat, EXT4_FRO_COM_HUGE_FILE, "huge_file", Access::Write},
    {kRoCompat, EXT4_FRO_COM_GDT_CSUM, "uninit_bg", Access::Write},
    {kRoCompat, EXT4_FRO_COM_DIR_NLINK, "dir_nlink", Access::Write},
    {kRoCompat, EXT4_FRO_COM_EXTRA_ISIZE, "extra_isize", Access::Write},
    {kRoCompat, EXT4_FRO_COM_QUOTA, "quota", Access::Read},
    {kRoCompat, EXT4_FRO_COM_BIGALLOC, "bigalloc", Access::Read},
    {kRoCompat, EXT4_FRO_COM_METADATA_CSUM, "metadata_csum", Access::Write},
    {kRoCompat, EXT4_FRO_COM_READONLY, "read-only", Access::Read},
    {kRoCompat, EXT4_FRO_COM_PROJECT, "project", Access::Read},
    {kRoCompat, EXT4_FRO_COM_SHARED_BLOCKS, "shared_blocks", Access::Read},
    {kRoCompat, EXT4_FRO_COM_VERITY, "verity", Access::Read},
    // Released with the orphan file when the journal is replayed (see below).
    {kRoCompat, EXT4_FRO_COM_ORPHAN_PRESENT, "orphan_present", Access::Write},
};

// Per thread, like the mount points: a refusal is read back by the thread that met it.
thread_local char g_refusal[128];

uint32_t word_of(const ext4_sblock& sb, Word w)
{
    return w == kCompat ? sb.s_feature_compat : w == kIncompat ? sb.s_feature_incompat : sb.s_feature_ro_compat;
}

// The strictest access the set bits of one word allow, and the bit that decides it.
Access word_access(const ext4_sblock& sb, Word w, const char** name, uint32_t* unknown)
{
    Access worst = Access::Write;
    uint32_t bits = word_of(sb, w);
    for (uint32_t bit = 1; bit != 0; bit <<= 1) {
        if (!(bits & bit)) continue;
        Access a = w == kCompat ? Access::Write : w == kIncompat ? Access::None : Access::Read;
        const char* n = nullptr;
        for (const Feature& f : kFeatures)
            if (f.word == w && f.bit == bit) {
                a = f.access;
                n = f.name;
            }
        if (static_cast<int>(a) > static_cast<int>(worst)) {
            worst = a;
            *name = n;
            *unknown = n ? 0 : bit;
        }
    }
    return worst;
}

// The file system's journal lives on another device.
bool external_journal(const ext4_sblock& sb)
{
    if (!(sb.s_feature_compat & EXT4_FCOM_HAS_JOURNAL)) return false;
    if (sb.s_journal_inum == 0 || sb.s_journal_dev != 0) return true;
    for (uint8_t b : sb.s_journal_uuid)
        if (b != 0) return true;
    return false;
}

} // namespace

namespace ext4kit {

int note_refusal(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(g_refusal, sizeof g_refusal, fmt, ap);
    va_end(ap);
    return EXT4_ERR_NOTSUP;
}

int fs_check_features(ext4_fs* fs, bool read_only)
{
    const ext4_sblock& sb = fs->sb;
    fs->write_refusal = nullptr;
    // Per thread: fs->write_refusal may point here for as long as the mount lasts,
    // and another thread's mount must not rewrite the text under it.
    thread_local char unknown_name[3][48];
    for (Word w : {kIncompat, kRoCompat, kCompat}) {
        const char* name = nullptr;
        uint32_t unknown = 0;
        Access a = word_access(sb, w, &name, &unknown);
        if (unknown) {
            static const char* const kWord[] = {"compat", "incompat", "ro_compat"};
            std::snprintf(unknown_name[w], sizeof unknown_name[w], "unknown %s feature 0x%X", kWord[w], unknown);
            name = unknown_name[w];
        }
        if (a == Access::None) return note_refusal("%s", name);
        if (a == Access::Read && !fs->write_refusal) fs->write_refusal = name;
    }
    if ((sb.s_feature_ro_compat & EXT4_FRO_COM_METADATA_CSUM) && sb.s_checksum_type != 1)
        return note_refusal("checksum type %u", static_cast<unsigned>(sb.s_checksum_type));
    if (!fs->write_refusal && external_journal(sb)) fs->write_refusal = "external journal";
    // Only the journal's replay releases what the orphan file names.
    const bool orphans_releasable = (sb.s_feature_compat & EXT4_FCOM_ORPHAN_FILE) &&
                                    (sb.s_feature_compat & EXT4_FCOM_HAS_JOURNAL) && !external_journal(sb);
    if (!fs->write_refusal && (sb.s_feature_ro_compat & EXT4_FRO_COM_ORPHAN_PRESENT) && !orphans_releasable)
        fs->write_refusal = "orphan_present without an orphan file";
    if (!fs->write_refusal && ext4_sb_get_blocks_cnt(&sb) > 0xFFFFFFFFull)
        fs->write_refusal = "more than 2^32 blocks";
    if (!read_only && fs->write_refusal) return note_refusal("%s", fs->write_refusal);
    return EOK;
}

} // namespace ext4kit

const char* ext4_last_refusal(void) { return g_refusal; }
