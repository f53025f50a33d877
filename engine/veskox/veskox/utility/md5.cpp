/*
 * Computes MD5 digests incrementally: bytes gather in a 64-byte buffer, each full block is folded
 * into four 32-bit chaining words, and finishing pads the message and writes those words out as 16
 * bytes. The bit count in _bits serves twice, as the length appended at the end and as the source
 * of the buffer's fill level. Padding and length go through the same update as message data, so
 * the finished flag is set last. Both digest forms finish first, and after that further data is
 * refused.
 */
#include "veskox/utility/md5.h"

#include "veskox/utility/error.h"

#include <cstring>

namespace vko {

namespace {

// Needs s from 1 to 31, because a shift by 32 is undefined; the amounts in kShift lie between 4
// and 23.
inline uint32_t rotl(uint32_t v, int s) { return (v << s) | (v >> (32 - s)); }

// Built from single bytes, so neither the host's byte order nor the alignment of p matters: 01 02
// 03 04 gives 0x04030201.
inline uint32_t load_le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store_le32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Per-step shift amounts and the sine table, RFC 1321 section 3.4.
constexpr int kShift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

} // namespace

MD5::MD5() : _bits{0, 0}, _state{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, _buffer{}, _digest{} {}

MD5::MD5(const std::string &text) : MD5() { update(text); }

void MD5::update(const std::string &text)
{
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        // The raw overload takes a 32-bit length, so a longer text is fed in pieces of at most
        // 2^30 bytes.
        const uint32_t piece = left > 0x40000000u ? 0x40000000u : uint32_t(left);
        update(p, piece);
        p += piece;
        left -= piece;
    }
}

void MD5::update(const void *data, uint32_t length)
{
    VKO_ASSERT(!_finished, "MD5 digest already finished");
    // Leaves before data is touched, so a null pointer with length 0 is accepted.
    if (length == 0)
        return;
    const uint8_t *in = static_cast<const uint8_t *>(data);
    // Bytes already waiting in the buffer, read before the count moves on. After 70 bytes _bits[0]
    // is 560, and (560 >> 3) & 63 gives 6.
    size_t used = (_bits[0] >> 3) & 63;

    const uint32_t low = _bits[0] + (length << 3);
    // A sum smaller than what it started from has wrapped, so one is carried. The three bits that
    // length << 3 loses reach the high word through length >> 29.
    if (low < _bits[0])
        ++_bits[1];
    _bits[0] = low;
    _bits[1] += length >> 29;

    if (used > 0) {
        const size_t room = 64 - used;
        if (length < room) {
            std::memcpy(_buffer + used, in, length);
            return;
        }
        std::memcpy(_buffer + used, in, room);
        transform(_buffer);
        in += room;
        length -= uint32_t(room);
    }
    for (; length >= 64; in += 64, length -= 64)
        transform(in);
    // The remaining 0 to 63 bytes go to the front of the buffer, which is where the next call
    // expects them from the bit count.
    std::memcpy(_buffer, in, length);
}

void MD5::finish()
{
    if (_finished)
        return;
    uint8_t length_bytes[8];
    // The length is saved before padding, since update counts the padding bytes too.
    store_le32(length_bytes, _bits[0]);
    store_le32(length_bytes + 4, _bits[1]);

    // One 0x80 byte, then zeros up to 56 bytes modulo 64.
    static const uint8_t padding[64] = {0x80};
    const uint32_t used = (_bits[0] >> 3) & 63;
    // With 3 bytes used, 53 are added to reach 56; with 60 used, 60 are added to reach 120, which
    // is 56 in the next block. The 8 length bytes then complete a block, so nothing stays in the
    // buffer.
    update(padding, used < 56 ? 56 - used : 120 - used);
    update(length_bytes, 8);

    for (int i = 0; i < 4; ++i)
        store_le32(_digest + 4 * i, _state[i]);
    // Set only now, because the two updates above assert that it is still unset.
    _finished = true;
}

std::string MD5::raw_digest()
{
    finish();
    return std::string(reinterpret_cast<const char *>(_digest), sizeof(_digest));
}

std::string MD5::hex_digest()
{
    finish();
    static const char digits[] = "0123456789abcdef";
    std::string hex(32, '0');
    for (int i = 0; i < 16; ++i) {
        hex[2 * i] = digits[_digest[i] >> 4];
        hex[2 * i + 1] = digits[_digest[i] & 15];
    }
    return hex;
}

void MD5::transform(const uint8_t block[64])
{
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = load_le32(block + 4 * i);

    uint32_t a = _state[0], b = _state[1], c = _state[2], d = _state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        switch (i >> 4) {
        case 0:
            f = (b & c) | (~b & d);
            g = i;
            break;
        case 1:
            f = (d & b) | (~d & c);
            // The mask is a modulo 16 that visits each message word once per round in a new order:
            // i = 16 takes word 1, i = 17 word 6.
            g = (5 * i + 1) & 15;
            break;
        case 2:
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
            break;
        default:
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
            break;
        }
        const uint32_t rotated = rotl(a + f + kSine[i] + x[g], kShift[i]);
        a = d;
        d = c;
        c = b;
        b = b + rotated;
    }
    // Adding to the old state, not replacing it, chains the blocks and keeps the step from being
    // run backwards.
    _state[0] += a;
    _state[1] += b;
    _state[2] += c;
    _state[3] += d;
}

} // namespace vko
