#include "journal_test_util.h"

#include <cctype>
#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace kittest {

namespace {

struct Fd {
    int fd;
    explicit Fd(const std::string& p, int flags) : fd(::open(p.c_str(), flags))
    {
        if (fd < 0) throw std::runtime_error("cannot open " + p);
    }
    ~Fd() { ::close(fd); }
};

} // namespace

std::string read_block(const std::string& image, uint64_t blk, uint32_t bs)
{
    Fd f(image, O_RDONLY);
    std::string s(bs, '\0');
    if (pread(f.fd, s.data(), bs, static_cast<off_t>(blk * bs)) != static_cast<ssize_t>(bs)) s.clear();
    return s;
}

void write_block(const std::string& image, uint64_t blk, const std::string& data, uint32_t bs)
{
    Fd f(image, O_RDWR);
    if (pwrite(f.fd, data.data(), bs, static_cast<off_t>(blk * bs)) != static_cast<ssize_t>(bs))
        throw std::runtime_error("short write");
}

void copy_image(const std::string& from, const std::string& to)
{
    run("cp --sparse=always " + shell_quote(from) + " " + shell_quote(to));
}

std::vector<uint64_t> journal_blocks(const std::string& image)
{
    // "stat" lists the map as "(0-11):265-276, (IND):277, (12-1023):278-1289";
    // map blocks (IND, DIND, TIND) are not journal blocks.
    // Without the checksum checks: after a replay the bitmaps may fail theirs (the
    // log does not mend what Linux was writing home when the copy was taken; a full
    // e2fsck does), and debugfs would not open the image at all.
    std::string out = run("{ debugfs -n -R 'stat <8>' " + shell_quote(image) + " 2>/dev/null; }");
    std::vector<uint64_t> v;
    size_t p = out.find("BLOCKS:");
    if (p == std::string::npos) p = out.find("EXTENTS:"); // extent-mapped: the same notation
    if (p == std::string::npos) return v;
    std::istringstream in(out.substr(out.find(':', p) + 1));
    std::string item;
    while (in >> item) {
        if (item.back() == ',') item.pop_back();
        if (item.size() < 2 || item[0] != '(' || !std::isdigit(static_cast<unsigned char>(item[1]))) continue;
        size_t close = item.find("):");
        if (close == std::string::npos) continue;
        std::string lr = item.substr(1, close - 1), pr = item.substr(close + 2);
        uint64_t l0 = std::stoull(lr), p0 = std::stoull(pr);
        uint64_t l1 = lr.find('-') != std::string::npos ? std::stoull(lr.substr(lr.find('-') + 1)) : l0;
        if (v.size() < l1 + 1) v.resize(l1 + 1, 0);
        for (uint64_t i = l0; i <= l1; ++i) v[i] = p0 + (i - l0);
    }
    return v;
}

uint32_t be32_at(const std::string& s, size_t off)
{
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[off + i])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

void put_be32_at(std::string* s, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; ++i) (*s)[off + i] = static_cast<char>(v >> (24 - 8 * i));
}

JsbView read_jsb(const std::string& image)
{
    std::string b = read_block(image, journal_blocks(image).at(0));
    return {be32_at(b, 0x18), be32_at(b, 0x1C), be32_at(b, 0x24), be32_at(b, 0x28), be32_at(b, 0x2C)};
}

void patch_jsb(const std::string& image, size_t off, uint32_t value)
{
    uint64_t b0 = journal_blocks(image).at(0);
    std::string b = read_block(image, b0);
    put_be32_at(&b, off, value);
    write_block(image, b0, b);
}

uint32_t fs_incompat(const std::string& image)
{
    std::string b = read_block(image, 0);
    size_t o = 1024 + 0x60;
    return static_cast<uint8_t>(b[o]) | (static_cast<uint8_t>(b[o + 1]) << 8) |
           (static_cast<uint8_t>(b[o + 2]) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(b[o + 3])) << 24);
}

void set_fs_incompat(const std::string& image, uint32_t v)
{
    std::string b = read_block(image, 0);
    for (int i = 0; i < 4; ++i) b[1024 + 0x60 + i] = static_cast<char>(v >> (8 * i));
    write_block(image, 0, b);
}

void transplant_journal(const std::string& src, const std::string& dst, uint32_t rotate_to)
{
    std::vector<uint64_t> from = journal_blocks(src), to = journal_blocks(dst);
    if (from.size() != to.size() || from.empty()) throw std::runtime_error("journal sizes differ");
    std::string jsb = read_block(src, from[0]);
    const uint32_t maxlen = be32_at(jsb, 0x10), first = be32_at(jsb, 0x14);
    const uint32_t start = be32_at(jsb, 0x1C);
    // Log blocks in order, up to the first that is not a journal block.
    std::vector<std::string> log;
    for (uint32_t p = start; p != 0 && p < maxlen; ++p) {
        std::string b = read_block(src, from[p]);
        if (be32_at(b, 0) != 0xC03B3998u) break;
        log.push_back(b);
        // Data copies may start with anything; take the descriptor's word for it.
        if (be32_at(b, 4) == 1) {
            // Count the tags the simple way: every block up to the next journal header
            // block with this sequence is a copy; copies were escaped by the writer.
            for (uint32_t q = p + 1; q < maxlen; ++q) {
                std::string c = read_block(src, from[q]);
                if (be32_at(c, 0) == 0xC03B3998u) break;
                log.push_back(c);
                p = q;
            }
        }
    }
    uint32_t pos = rotate_to ? rotate_to : first;
    for (const std::string& b : log) {
        write_block(dst, to[pos], b);
        pos = pos + 1 == maxlen ? first : pos + 1;
    }
    if (rotate_to) put_be32_at(&jsb, 0x1C, rotate_to);
    write_block(dst, to[0], jsb);
    set_fs_incompat(dst, fs_incompat(dst) | 0x4);
}

void make_fs_with(const std::string& image, uint64_t size_mb, const std::string& features)
{
    make_fs(image, size_mb, kBs,
            "-t ext4 -O ^resize_inode,^ext_attr,^flex_bg," + features + " -b 4096 -I 256 -m 0 -g 32768");
}

int kit_recover(const std::string& image, long writes_left)
{
    FileDev dev;
    if (!dev.open(image)) return -1;
    Mount m(dev);
    if (m.rc != EOK) return m.rc;
    dev.writes_left = writes_left;
    int rc = ext4_recover("/");
    dev.writes_left = -1;
    m.umount();
    return rc;
}

} // namespace kittest
