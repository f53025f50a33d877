/*
 * Converts numbers to text and back, fits and splits byte strings, and moves text between UTF-8,
 * 16-bit wide text and whole code points. The conversions build on one encoder and one decoder and
 * add the checks their own target needs: wide text refuses surrogates written in UTF-8, while code
 * points let them pass. Malformed UTF-8 raises in the decoder. The XML escaping has a stricter
 * reader of its own and replaces bad bytes instead of raising.
 */
#include "veskox/utility/text.h"

#include "veskox/utility/error.h"
#include "platform/debugoutput.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace vko {

const char *bool_to_text(bool value)
{
    return value ? "TRUE" : "FALSE";
}

std::string int_to_string(int32_t value)
{
    return std::to_string(value);
}

int32_t text_to_int(const char *text)
{
    const long long parsed = std::strtoll(text, nullptr, 10);  // saturates itself past its own range
    // The clamp is done in 64 bits, before the cast: "3000000000" gives 2147483647 and not a
    // wrapped negative number.
    return parsed > INT32_MAX ? INT32_MAX : (parsed < INT32_MIN ? INT32_MIN : static_cast<int32_t>(parsed));
}

std::string to_hex_string(uint32_t value)
{
    // Eight digits for the largest value, ffffffff, and the NUL.
    char buf[9];
    std::snprintf(buf, sizeof buf, "%x", value);
    return buf;
}

std::string general_number_text(double value, int precision)
{
    const int digits = std::max(precision, 0);
    // This first call writes nothing and only answers the length, so the string fits whatever the
    // precision.
    std::string text(static_cast<size_t>(std::snprintf(nullptr, 0, "%.*g", digits, value)), '\0');
    // The size + 1 makes room for the NUL, which lands on the string's own terminator.
    std::snprintf(text.data(), text.size() + 1, "%.*g", digits, value);
    const size_t e = text.find('e');
    // "1e+07" has its 'e' at 1 and two digits from 3 on, so one zero goes in at 3: "1e+007". Texts
    // such as "inf" have no 'e' and stay as they are.
    if (e != std::string::npos && text.size() - (e + 2) < 3)  // 'e', the sign, then the digits
        text.insert(e + 2, 3 - (text.size() - (e + 2)), '0');
    return text;
}

// dest needs room for 2 * count characters; a count of 0 or less writes nothing. The high four
// bits come first: 0xAB gives 'a', then 'b'.
void bytes_to_hex(const uint8_t *source, char *dest, int count)
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < count; ++i) {
        *dest++ = digits[source[i] >> 4];
        *dest++ = digits[source[i] & 0x0F];
    }
}

namespace {

// Where the decoding checks report themselves: script errors about bad
// text have always named these places.
constexpr const char *UTF8_SOURCE = "utility/utility";
// These numbers stand in the messages in place of the real position, so moving code in this file
// does not change them. The tests compare them.
constexpr int TWO_BYTE_LINE = 1108;
constexpr int THREE_BYTE_LINE = 1113;
constexpr int FOUR_BYTE_LINE = 1121;
constexpr int NO_LEAD_LINE = 1129;

} // namespace

// dest needs room for up to four bytes, and no NUL is written. The first byte marks the length and
// each later one carries six bits: 0x20AC splits into 2, 2 and 0x2C, which gives E2 82 AC.
char *utf8_encode(int32_t code_point, char *dest)
{
    // A negative value takes the one-byte form: its low 8 bits.
    if (code_point < 0x80) {
        *dest++ = static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        *dest++ = static_cast<char>(0xC0 | (code_point >> 6));
        *dest++ = static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        *dest++ = static_cast<char>(0xE0 | (code_point >> 12));
        *dest++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        *dest++ = static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x110000) {
        *dest++ = static_cast<char>(0xF0 | (code_point >> 18));
        *dest++ = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        *dest++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        *dest++ = static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        VKO_ASSERT(false, "Undefined character");
    }
    return dest;
}

const char *utf8_decode_next(const char *text, int32_t &code_point)
{
    // Continuation bytes are tested in order, so the terminating NUL stops a
    // short sequence before anything past it is read.
    const auto *b = reinterpret_cast<const unsigned char *>(text);
    // Read as unsigned: in a signed char, bytes from 0x80 up would be negative and pass the test
    // below.
    const int32_t b0 = b[0];
    // A NUL decodes too, as 0, and the answer then lies past the terminator. Callers must
    // therefore test for the end before each call, as the loops below do.
    if (b0 < 0x80) {
        code_point = b0;
        return text + 1;
    }
    if ((b0 & 0xE0) == 0xC0) {
        const unsigned char d = b[1];
        // The condition's own spelling becomes part of the message, so even changing its blanks
        // changes the error text.
        VKO_ASSERT_AT(UTF8_SOURCE, TWO_BYTE_LINE, (d&0xC0)==0x80, "Archive not utf-8 encoded " << text);
        // C3 A9 gives 3 << 6 | 0x29, which is 0xE9.
        code_point = (b0 & 0x1F) << 6 | (d & 0x3F);
        return text + 2;
    }
    if ((b0 & 0xF0) == 0xE0) {
        const unsigned char *d = b + 1;
        VKO_ASSERT_AT(UTF8_SOURCE, THREE_BYTE_LINE, ((d[0]&0xC0)==0x80) && ((d[1]&0xC0)==0x80),
                      "Archive not utf-8 encoded " << text);
        code_point = (b0 & 0x0F) << 12 | (d[0] & 0x3F) << 6 | (d[1] & 0x3F);
        return text + 3;
    }
    if ((b0 & 0xF8) == 0xF0) {
        const unsigned char *d = b + 1;
        VKO_ASSERT_AT(UTF8_SOURCE, FOUR_BYTE_LINE,
                      ((d[0]&0xc0)==0x80) && ((d[1]&0xc0)==0x80) && ((d[2]&0xc0)==0x80),
                      "Archive not utf-8 encoded " << text);
        code_point = (b0 & 0x07) << 18 | (d[0] & 0x3F) << 12 | (d[1] & 0x3F) << 6 | (d[2] & 0x3F);
        return text + 4;
    }
    // Reached by a continuation byte in first place (0x80 to 0xBF) and by 0xF8 and above.
    VKO_ASSERT_AT(UTF8_SOURCE, NO_LEAD_LINE, false, "Archive not utf-8 encoded " << text);
    return text;
}

namespace {

// The length of the well-formed UTF-8 character at p (shortest form, no
// surrogates, at most U+10FFFF), or 0.
size_t well_formed_utf8_length(const unsigned char *p, const unsigned char *end, int32_t &code_point)
{
    const unsigned char b0 = p[0];
    size_t length = 0;
    int32_t minimum = 0;
    // 0xC0 and 0xC1 could only begin overlong forms, and leads above 0xF4 only values past
    // U+10FFFF, so neither is taken as a lead.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, code_point = b0 & 0x1F, minimum = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, code_point = b0 & 0x0F, minimum = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, code_point = b0 & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    // Tested before a continuation byte is read, because the text is bounded by end and not by a
    // terminator.
    if (size_t(end - p) < length)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        // On failure code_point keeps a half-built value; the caller must look at the length
        // first.
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        code_point = code_point << 6 | (p[i] & 0x3F);
    }
    const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
    // The minimum catches overlong forms the lead byte does not reveal: E0 80 80 decodes to 0,
    // which is below 0x800.
    return code_point < minimum || code_point > 0x10FFFF || surrogate ? 0 : length;
}

} // namespace

std::string xml_escaped(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const unsigned char *end = p + text.size();
    // Runs by size, so a NUL inside the text is replaced like other control characters and does
    // not end it.
    while (p < end) {
        const unsigned char c = *p;
        // Each continue goes on with the while loop; only characters without a case reach the code
        // below the switch.
        switch (c) {
        case '&': out += "&amp;"; ++p; continue;
        case '<': out += "&lt;"; ++p; continue;
        case '>': out += "&gt;"; ++p; continue;
        case '"': out += "&quot;"; ++p; continue;
        case '\'': out += "&apos;"; ++p; continue;
        // An XML parser turns a literal tab or line end in an attribute value into a blank; as a
        // reference it survives.
        case '\t': out += "&#9;"; ++p; continue;
        case '\n': out += "&#10;"; ++p; continue;
        case '\r': out += "&#13;"; ++p; continue;
        default: break;
        }
        // XML 1.0 cannot hold these characters even as references.
        if (c < 0x20) {
            out += "&#xFFFD;";
            ++p;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++p;
            continue;
        }
        int32_t code_point = 0;
        const size_t length = well_formed_utf8_length(p, end, code_point);
        // U+FFFE and U+FFFF are well-formed UTF-8 but no XML characters. Here, as after a bad
        // sequence, only one byte is passed over, so EF BF BE becomes three replacements: the two
        // bytes left are no lead bytes.
        if (length == 0 || code_point == 0xFFFE || code_point == 0xFFFF) {
            out += "&#xFFFD;";
            ++p;
        } else {
            out.append(reinterpret_cast<const char *>(p), length);
            p += length;
        }
    }
    return out;
}

std::string wstring_to_utf8(const char16_t *text)
{
    std::string out;
    if (!text)
        return out;
    char buf[4];
    for (const char16_t *p = text; *p; ++p) {
        int32_t code_point = *p;
        if ((code_point & 0xFC00) == 0xD800) {
            // Behind the last character this is the terminating NUL, which fails the check, so
            // reading never passes the end.
            const char16_t low = p[1];
            VKO_ASSERT((low & 0xFC00) == 0xDC00, "Unpaired surrogate in wide text");
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200, which is 0x1F600.
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
            // Passes the high half; the loop's own step then passes the low one.
            ++p;
        } else {
            VKO_ASSERT((code_point & 0xFC00) != 0xDC00, "Unpaired surrogate in wide text");
        }
        // The encoder answers the position behind its last byte, so exactly the bytes just written
        // are appended.
        out.append(buf, utf8_encode(code_point, buf));
    }
    return out;
}

std::string wstring_to_utf8(const WideString &text)
{
    return wstring_to_utf8(text.c_str());
}

WideString utf8_to_wstring(const std::string &text)
{
    WideString out;
    const char *p = text.c_str();
    while (*p) {
        int32_t cp = 0;
        const char *next = utf8_decode_next(p, cp);
        // Surrogates have no place in UTF-8, and beyond U+10FFFF no pair can hold the value.
        VKO_ASSERT(cp < 0xD800 || (cp > 0xDFFF && cp <= 0x10FFFF), "Archive not utf-8 encoded " << p);
        if (cp < 0x10000) {
            out.push_back(static_cast<char16_t>(cp));
        } else {
            // Leaves 20 bits, ten for each half: 0x1F600 becomes 0xF600, which splits into 0x3D
            // and 0x200 and gives D83D DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 | (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
        }
        p = next;
    }
    return out;
}

std::u32string utf8_to_code_points(const std::string &text)
{
    std::u32string out;
    // Only a zero byte ends the loop. The overlong C0 80 decodes to 0 and stays in the result as a
    // character.
    for (const char *p = text.c_str(); *p != 0;) {
        int32_t code_point = 0;
        p = utf8_decode_next(p, code_point);
        out.push_back(static_cast<char32_t>(code_point));
    }
    return out;
}

std::string code_points_to_utf8(const std::u32string &text)
{
    std::string out;
    for (const char32_t c : text) {
        if (c == 0)
            break;
        // Larger values are written out below because utf8_encode raises from 0x110000 on, while
        // F7 BF BF BF decodes to 0x1FFFFF and has to come back as the same bytes.
        if (c < 0x10000) {
            char buf[4];
            out.append(buf, utf8_encode(static_cast<int32_t>(c), buf));
            continue;
        }
        // Four bytes hold 21 bits: whatever a four-byte lead decoded to.
        VKO_ASSERT(c < 0x200000, "Undefined character");
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

std::string utf8_truncate(const std::string &text, int budget)
{
    // A negative budget counts as 0; clamping before the cast keeps it from becoming a huge size.
    const size_t limit = static_cast<size_t>(std::clamp(budget, 0, 127));
    size_t n = std::min(text.size(), limit);
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    if (n > 0) {
        const unsigned char last = byte(n - 1);
        // A lead byte in last place has lost all its continuation bytes, so it alone is dropped.
        if ((last & 0xC0) == 0xC0) {
            n -= 1;
        } else if ((last & 0xC0) == 0x80) {
            // Looks back for a lead that wants more bytes than were kept. With "a" and E2 82 AC
            // cut to 3 bytes, the last byte is 82 and the one before it a three-byte lead, so 2
            // bytes go and "a" remains. After a two-byte lead the character is complete and stays.
            if (n >= 2 && ((byte(n - 2) & 0xF0) == 0xE0 || (byte(n - 2) & 0xF8) == 0xF0))
                n -= 2;
            else if (n >= 3 && (byte(n - 3) & 0xF8) == 0xF0)
                n -= 3;
        }
    }
    const size_t zero = text.find('\0');
    // Without a zero in the text, find answers npos, the largest size, and n decides.
    return text.substr(0, std::min(n, zero));
}

std::string trim(const std::string &text)
{
    static const char blanks[] = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    // A first non-blank was found, so a last one exists too: in " a b " they are at 1 and 3, which
    // makes 3 characters.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string fit_to_width(const std::string &text, int width, char fill, bool cut)
{
    if (cut && width <= 0)
        return std::string();
    // A negative width must not reach the cast, where it would turn into a huge size.
    const size_t w = width > 0 ? static_cast<size_t>(width) : 0;
    const size_t len = text.size();
    std::string out(w > len ? w - len : 0, fill);
    if (cut && len > w) {
        // The dots count towards the width: "abcdef" in 5 becomes "ab...". With 3 or less there is
        // room for dots alone, as many as the width.
        if (w > 3)
            out.append(text, 0, w - 3).append("...");
        else
            out.append("...", w);
    } else {
        out += text;
    }
    return out;
}

std::string pad_left(const std::string &text, int width, char fill)
{
    const size_t w = width > 0 ? static_cast<size_t>(width) : 0;
    if (w <= text.size())
        return text;
    return std::string(w - text.size(), fill) + text;
}

std::string directory_of(const std::string &path)
{
    // Both kinds of slash count and the last one decides: "a/b\c.dll" gives "a/b\".
    const size_t pos = path.find_last_of("/\\");
    return pos == std::string::npos ? path : path.substr(0, pos + 1);
}

void split_string(std::vector<std::string> &out, const std::string &text, const std::string &separator,
                  bool keep_empty)
{
    // An empty separator would be found at the same place for ever.
    VKO_ASSERT(!separator.empty(), "split_string needs a separator");
    size_t begin = 0;
    for (;;) {
        const size_t found = text.find(separator, begin);
        const size_t end = found == std::string::npos ? text.size() : found;
        // In "a," the last round begins at 2, the text's size: the piece there is empty and is
        // added only with keep_empty.
        if (begin < end || (keep_empty && begin <= text.size()))
            out.push_back(text.substr(begin, end - begin));
        if (found == std::string::npos)
            return;
        begin = found + separator.size();
    }
}

void debug_output(const char *format, ...)
{
    char buf[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    platform::debugger_output(buf);
}

} // namespace vko
