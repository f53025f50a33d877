#pragma once

// Scans of plain XML input (bytes that are their own characters: no
// push-back, one byte per character), eight bytes at a time where it pays.
// The reader and the element parser take the common text straight from the
// bytes with these, and leave everything else to the reader's general path.
//
// The word scans mark, with the high bit of a byte, each byte where a scan
// must stop and look. Only the lowest byte marked is sure to be one (a
// borrow may mark bytes above it); that is the only one they use.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vko::xmlscan {

constexpr uint64_t ONES = 0x0101010101010101u;
constexpr uint64_t HIGHS = 0x8080808080808080u;
constexpr uint64_t SPACES = ONES * ' ';

inline uint64_t load64(const unsigned char *p)
{
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

inline size_t lowest_marked_byte(uint64_t mask) { return static_cast<size_t>(std::countr_zero(mask)) >> 3; }

inline uint64_t zero_bytes(uint64_t word) { return (word - ONES) & ~word & HIGHS; }
inline uint64_t bytes_equal(uint64_t word, unsigned char c) { return zero_bytes(word ^ (ONES * c)); }

// Sixteen bytes at a time, as the compiler's vectors do them, with every
// byte that matters marked (all its bits set) in the two halves.
using Bytes16 = uint8_t __attribute__((vector_size(16)));

struct Marks16 {
    uint64_t low;
    uint64_t high;

    bool any() const { return (low | high) != 0; }
    // The first byte marked; any() must hold.
    size_t first() const { return low != 0 ? lowest_marked_byte(low) : 8 + lowest_marked_byte(high); }
    // Whether one of the first `count` bytes is marked.
    bool any_before(size_t count) const
    {
        const auto below = [](size_t bytes) { return bytes >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * bytes)) - 1; };
        return (low & below(count)) != 0 || (count > 8 && (high & below(count - 8)) != 0);
    }
};

inline Bytes16 load16(const unsigned char *p)
{
    Bytes16 bytes;
    std::memcpy(&bytes, p, sizeof bytes);
    return bytes;
}

inline Marks16 marks_of(Bytes16 marked)
{
    Marks16 marks;
    std::memcpy(&marks.low, &marked, 8);
    std::memcpy(&marks.high, reinterpret_cast<const char *>(&marked) + 8, 8);
    return marks;
}

// Control characters (line ends, tabs, the zero), non-ASCII bytes, and
// the starts of tags, entities and macro references.
inline Bytes16 text_stop_bytes(Bytes16 bytes)
{
    return reinterpret_cast<Bytes16>((bytes < 0x20) | (bytes >= 0x80) | (bytes == '<') | (bytes == '&') |
                                     (bytes == '@'));
}
inline Marks16 text_stops(Bytes16 bytes) { return marks_of(text_stop_bytes(bytes)); }
// Bytes other than spaces.
inline Marks16 not_spaces(Bytes16 bytes) { return marks_of(reinterpret_cast<Bytes16>(bytes != ' ')); }
// Bytes other than spaces, tabs and line feeds: what ends the gap between
// two tags.
inline Marks16 not_blanks(Bytes16 bytes)
{
    return marks_of(reinterpret_cast<Bytes16>((bytes != ' ') & (bytes != '\t') & (bytes != '\n')));
}
// The number of line feeds among the first `count` bytes.
inline int line_feeds_before(Bytes16 bytes, size_t count)
{
    const Marks16 feeds = marks_of(reinterpret_cast<Bytes16>(bytes == '\n'));
    const auto below = [](size_t n) { return n >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * n)) - 1; };
    const uint64_t low = feeds.low & below(count) & ONES;
    const uint64_t high = count > 8 ? feeds.high & below(count - 8) & ONES : 0;
    // One bit per line feed; the multiplication adds the bytes up in the top one.
    return static_cast<int>(((low * ONES) >> 56) + ((high * ONES) >> 56));
}

// The bytes that can continue a name (letters, digits, "_", "-" and ":"),
// each marked exactly: the ranges are tested on the low seven bits, where
// adding to a byte never carries into the next.
inline uint64_t name_bytes(uint64_t word)
{
    const uint64_t low = word & ~HIGHS;
    const auto in_range = [](uint64_t bytes, unsigned char first, unsigned char last) {
        const uint64_t at_least_first = (bytes + ONES * (0x80 - first)) & HIGHS;
        const uint64_t above_last = (bytes + ONES * (0x7F - last)) & HIGHS;
        return at_least_first & ~above_last;
    };
    const uint64_t digits_and_colon = in_range(low, '0', ':');
    const uint64_t letters = in_range(low | (ONES * 0x20), 'a', 'z');
    const uint64_t marks = in_range(low, '-', '-') | in_range(low, '_', '_');
    return (digits_and_colon | letters | marks) & ~(word & HIGHS);
}

constexpr bool is_name_start(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
}
constexpr bool is_name_byte(unsigned char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == ':'; }

// What each byte means to a direct scan. Anything the general path would
// change or must look at (an entity, a macro reference, decoding, the end)
// is OTHER; a "<" may start a comment.
enum class ByteClass : uint8_t { TEXT, BLANK, QUOTE, LINE_FEED, CARRIAGE_RETURN, TAG, AMPERSAND, OTHER };

constexpr std::array<ByteClass, 256> make_byte_classes()
{
    std::array<ByteClass, 256> classes{};
    for (int b = 0; b < 256; ++b)
        classes[b] = b < 0x80 ? ByteClass::TEXT : ByteClass::OTHER;
    classes['\0'] = classes['@'] = ByteClass::OTHER;
    classes['&'] = ByteClass::AMPERSAND;
    classes[' '] = classes['\t'] = classes['\f'] = ByteClass::BLANK;
    classes['"'] = classes['\''] = ByteClass::QUOTE;
    classes['\n'] = ByteClass::LINE_FEED;
    classes['\r'] = ByteClass::CARRIAGE_RETURN;
    classes['<'] = ByteClass::TAG;
    return classes;
}
inline constexpr std::array<ByteClass, 256> BYTE_CLASSES = make_byte_classes();

constexpr std::array<bool, 256> make_name_bytes()
{
    std::array<bool, 256> bytes{};
    for (int b = 0; b < 256; ++b)
        bytes[b] = is_name_byte(static_cast<unsigned char>(b));
    return bytes;
}
inline constexpr std::array<bool, 256> NAME_BYTES = make_name_bytes();

// The end of the name bytes from p: the first byte that cannot continue a
// name, or end. Names are short: four bytes a step, no loop per byte.
inline const unsigned char *name_end(const unsigned char *p, const unsigned char *end)
{
    for (; end - p >= 4; p += 4) {
        if (!NAME_BYTES[p[0]])
            return p;
        if (!NAME_BYTES[p[1]])
            return p + 1;
        if (!NAME_BYTES[p[2]])
            return p + 2;
        if (!NAME_BYTES[p[3]])
            return p + 3;
    }
    while (p < end && NAME_BYTES[*p])
        ++p;
    return p;
}

// The blanks between the parts of a tag: 1 for a space or a tab, 2 for a
// line feed, 0 for anything else.
constexpr std::array<uint8_t, 256> make_tag_blanks()
{
    std::array<uint8_t, 256> blanks{};
    blanks[' '] = blanks['\t'] = 1;
    blanks['\n'] = 2;
    return blanks;
}
inline constexpr std::array<uint8_t, 256> TAG_BLANKS = make_tag_blanks();

// Past spaces, tabs and line feeds, counting the line feeds.
inline const unsigned char *skip_blanks(const unsigned char *p, const unsigned char *end, int &lines)
{
    for (; p < end; ++p) {
        const uint8_t blank = TAG_BLANKS[*p];
        if (blank == 0)
            break;
        lines += blank >> 1;
    }
    return p;
}

// The bytes where a scan of a quoted value must stop and look: both
// quotes, line ends, tags, entities, macro references, the zero and every
// byte that needs decoding.
constexpr std::array<bool, 256> make_value_stops()
{
    std::array<bool, 256> stops{};
    for (int b = 0x80; b < 256; ++b)
        stops[b] = true;
    for (const unsigned char b : {'"', '\'', '\n', '\r', '<', '&', '@', '\0'})
        stops[b] = true;
    return stops;
}
inline constexpr std::array<bool, 256> VALUE_STOPS = make_value_stops();

// The first value stop from p, or end. Most values are a few bytes: four a
// step, as names are read, beats a vector scan that must first be set up.
inline const unsigned char *value_stop(const unsigned char *p, const unsigned char *end)
{
    for (; end - p >= 4; p += 4) {
        if (VALUE_STOPS[p[0]])
            return p;
        if (VALUE_STOPS[p[1]])
            return p + 1;
        if (VALUE_STOPS[p[2]])
            return p + 2;
        if (VALUE_STOPS[p[3]])
            return p + 3;
    }
    while (p < end && !VALUE_STOPS[*p])
        ++p;
    return p;
}

// The closing quote of a value starting at p: the value holds only bytes
// that the general path would keep as they are (line feeds counted). Null
// when something else comes first.
inline const unsigned char *plain_value_end(const unsigned char *p, const unsigned char *end, unsigned char quote,
                                            int &lines)
{
    for (;; ++p) {
        p = value_stop(p, end);
        if (p >= end)
            return nullptr;
        if (*p == quote)
            return p;
        if (*p == '\n')
            ++lines;
        else if (*p != '"' && *p != '\'')  // the other quote is kept
            return nullptr;
    }
}

} // namespace vko::xmlscan
