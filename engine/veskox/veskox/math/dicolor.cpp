#include "veskox/math/dicolor.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>

namespace vko {

namespace {

uint32_t channel_byte(float value)
{
    const float clamped = std::isnan(value) ? 0.0f : std::clamp(value, 0.0f, 1.0f);
    return static_cast<uint32_t>(clamped * 255.0f);
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

const std::map<std::string, DIColor> &color_names()
{
    static const std::map<std::string, DIColor> names = {
        {"black", {0, 0, 0, 1}},  {"red", {1, 0, 0, 1}},    {"green", {0, 1, 0, 1}}, {"blue", {0, 0, 1, 1}},
        {"yellow", {1, 1, 0, 1}}, {"purple", {1, 0, 1, 1}}, {"cyan", {0, 1, 1, 1}},  {"white", {1, 1, 1, 1}},
    };
    return names;
}

// Up to four numbers as "%f %f %f %f" reads them; four are alpha first,
// fewer are red, green, blue with `full` for each one missing.
DIColor color_from_numbers(const std::string &text, float full)
{
    float v[4] = {full, full, full, full};
    const int read = std::sscanf(text.c_str(), "%f %f %f %f", &v[0], &v[1], &v[2], &v[3]);
    if (read == 4)
        return {v[1] / full, v[2] / full, v[3] / full, v[0] / full};
    return {v[0] / full, v[1] / full, v[2] / full, 1.0f};
}

} // namespace

// What "%x" reads: blanks, a sign, an optional 0x, then hex digits. Kept to
// 32 bits by dropping the high digits, where the scan itself would have no
// defined result.
bool scan_hex(const std::string &text, uint32_t &value)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        ++i;
    if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        hex_digit(text[i + 2]) >= 0)
        i += 2;
    uint32_t v = 0;
    size_t digits = 0;
    for (; i < text.size() && hex_digit(text[i]) >= 0; ++i, ++digits)
        v = v << 4 | static_cast<uint32_t>(hex_digit(text[i]));
    if (digits == 0)
        return false;
    value = negative ? 0u - v : v;
    return true;
}

uint32_t DIColor::to_argb() const
{
    return channel_byte(a) << 24 | channel_byte(r) << 16 | channel_byte(g) << 8 | channel_byte(b);
}

DIColor DIColor::from_argb(uint32_t argb)
{
    const auto byte = [argb](int shift) { return static_cast<float>(argb >> shift & 0xffu) / 255.0f; };
    return DIColor(byte(16), byte(8), byte(0), byte(24));
}

DIColor color_from_hex(const std::string &text)
{
    // The factors are the float reciprocals colours have always been read with.
    constexpr float BYTE = 0.003921569f;
    constexpr float NIBBLE = 0.06666667f;
    DIColor c;
    uint32_t v = 0;
    if (!scan_hex(text, v))
        return c;
    const size_t n = text.size();
    const auto part = [v](int shift, uint32_t mask) { return static_cast<float>((v >> shift) & mask); };
    if (n >= 8) {
        c = {part(16, 255) * BYTE, part(8, 255) * BYTE, part(0, 255) * BYTE, part(24, 255) * BYTE};
    } else if (n >= 6) {
        c = {part(16, 255) * BYTE, part(8, 255) * BYTE, part(0, 255) * BYTE, 1.0f};
    } else {
        c = {part(8, 15) * NIBBLE, part(4, 15) * NIBBLE, part(0, 15) * NIBBLE, n >= 4 ? part(12, 15) * NIBBLE : 1.0f};
    }
    return c;
}

DIColor parse_color(const std::string &text, bool allow_names)
{
    if (allow_names) {
        const auto named = color_names().find(text);
        if (named != color_names().end())
            return named->second;
    }
    if (text.find_first_of(" \t") == std::string::npos)
        return color_from_hex(text);
    if (text.find('.') == std::string::npos)
        return color_from_numbers(text, 255.0f);
    return color_from_numbers(text, 1.0f);
}

} // namespace vko
