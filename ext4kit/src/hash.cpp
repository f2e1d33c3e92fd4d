// Directory name hashes: legacy, half-MD4 and TEA, with signed or unsigned bytes.
#include "internal.h"

#include <cstring>

namespace {

inline uint32_t rol(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

inline uint32_t char_val(uint8_t c, bool unsigned_chars)
{
    return unsigned_chars ? static_cast<uint32_t>(c) : static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
}

uint32_t legacy_hash(const uint8_t* name, uint32_t len, bool uns)
{
    uint32_t a = 0x12A3FE2D, b = 0x37ABE8F9;
    for (uint32_t i = 0; i < len; ++i) {
        uint32_t t = b + (a ^ (char_val(name[i], uns) * 7152373u));
        if (t & 0x80000000u) t -= 0x7FFFFFFFu;
        b = a;
        a = t;
    }
    return a << 1;
}

// Turns the rest of the name (`len` bytes from `p`) into `n` words.
void str2hashbuf(const uint8_t* p, uint32_t len, uint32_t* out, int n, bool uns)
{
    uint32_t pad = len | (len << 8);
    pad |= pad << 16;
    uint32_t acc = pad;
    uint32_t take = len < static_cast<uint32_t>(4 * n) ? len : static_cast<uint32_t>(4 * n);
    int w = 0;
    for (uint32_t i = 0; i < take; ++i) {
        acc = (acc << 8) + char_val(p[i], uns);
        if (i % 4 == 3) {
            out[w++] = acc;
            acc = pad;
        }
    }
    if (w < n) out[w++] = acc;
    while (w < n) out[w++] = pad;
}

void half_md4_transform(uint32_t buf[4], const uint32_t x[8])
{
    uint32_t a = buf[0], b = buf[1], c = buf[2], d = buf[3];
    auto F = [](uint32_t p, uint32_t q, uint32_t r) { return r ^ (p & (q ^ r)); };
    auto G = [](uint32_t p, uint32_t q, uint32_t r) { return (p & q) + ((p ^ q) & r); };
    auto H = [](uint32_t p, uint32_t q, uint32_t r) { return p ^ q ^ r; };
    const int k1[8] = {0, 1, 2, 3, 4, 5, 6, 7}, s1[4] = {3, 7, 11, 19};
    const int k2[8] = {1, 3, 5, 7, 0, 2, 4, 6}, s2[4] = {3, 5, 9, 13};
    const int k3[8] = {3, 7, 2, 6, 1, 5, 0, 4}, s3[4] = {3, 9, 11, 15};
    // (v, p, q, r) cycles through (a, b, c, d), (d, a, b, c), (c, d, a, b), (b, c, d, a).
    uint32_t* ord[4][4] = {{&a, &b, &c, &d}, {&d, &a, &b, &c}, {&c, &d, &a, &b}, {&b, &c, &d, &a}};
    for (int i = 0; i < 8; ++i) {
        uint32_t** o = ord[i % 4];
        *o[0] = rol(*o[0] + F(*o[1], *o[2], *o[3]) + x[k1[i]], s1[i % 4]);
    }
    for (int i = 0; i < 8; ++i) {
        uint32_t** o = ord[i % 4];
        *o[0] = rol(*o[0] + G(*o[1], *o[2], *o[3]) + x[k2[i]] + 0x5A827999u, s2[i % 4]);
    }
    for (int i = 0; i < 8; ++i) {
        uint32_t** o = ord[i % 4];
        *o[0] = rol(*o[0] + H(*o[1], *o[2], *o[3]) + x[k3[i]] + 0x6ED9EBA1u, s3[i % 4]);
    }
    buf[0] += a;
    buf[1] += b;
    buf[2] += c;
    buf[3] += d;
}

void tea_transform(uint32_t buf[4], const uint32_t k[4])
{
    uint32_t v0 = buf[0], v1 = buf[1], sum = 0;
    for (int i = 0; i < 16; ++i) {
        sum += 0x9E3779B9u;
        v0 += ((v1 << 4) + k[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k[1]);
        v1 += ((v0 << 4) + k[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k[3]);
    }
    buf[0] += v0;
    buf[1] += v1;
}

} // namespace

int ext4_dir_hash(const char* name, uint32_t len, int version, const uint32_t seed[4], uint32_t* major,
                  uint32_t* minor)
{
    if (!name || len == 0 || len > EXT4_DIRECTORY_FILENAME_LEN || version < 0 || version > 5)
        return EXT4_ERR_INVAL;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(name);
    const bool uns = version >= 3;
    uint32_t buf[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
    if (seed && (seed[0] | seed[1] | seed[2] | seed[3])) std::memcpy(buf, seed, sizeof buf);
    uint32_t hi = 0, lo = 0;
    switch (version % 3) {
    case 0:
        hi = legacy_hash(p, len, uns);
        break;
    case 1: {
        uint32_t x[8];
        for (uint32_t done = 0;;) {
            str2hashbuf(p + done, len - done, x, 8, uns);
            half_md4_transform(buf, x);
            if (len - done <= 32) break;
            done += 32;
        }
        hi = buf[1];
        lo = buf[2];
        break;
    }
    default: {
        uint32_t k[4];
        for (uint32_t done = 0;;) {
            str2hashbuf(p + done, len - done, k, 4, uns);
            tea_transform(buf, k);
            if (len - done <= 16) break;
            done += 16;
        }
        hi = buf[0];
        lo = buf[1];
        break;
    }
    }
    hi &= ~1u;
    if (hi == 0xFFFFFFFEu) hi = 0xFFFFFFFCu;
    if (major) *major = hi;
    if (minor) *minor = lo;
    return EOK;
}
