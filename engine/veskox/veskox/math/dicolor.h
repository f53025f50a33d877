#pragma once

// Colour of four floats, nominally 0 to 1 and never clamped until it is
// packed: the colour scripts and the drawing code pass around.

#include <cstdint>
#include <string>

namespace vko {

struct DIColor {
    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;
    float a = 1.0f;

    constexpr DIColor() = default;
    constexpr DIColor(float r_, float g_, float b_, float a_) : r(r_), g(g_), b(b_), a(a_) {}

    constexpr bool operator==(const DIColor &o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }

    // 0xAARRGGBB: each channel clamped to [0, 1] (NaN as 0), times 255,
    // truncated.
    uint32_t to_argb() const;
    // Each byte of 0xAARRGGBB as k / 255.
    static DIColor from_argb(uint32_t argb);
};

// The colour of a hexadecimal text, laid out by the length of the whole
// text: 8 or more AARRGGBB, 6 or 7 RRGGBB, 4 or 5 ARGB, fewer RGB (one digit
// per channel in the short forms); opaque where the layout has no alpha.
// Leading blanks, a sign and a 0x prefix are read as a "%x" scan reads them;
// digits past the eighth shift the first ones out. A text without a number
// gives opaque black.
DIColor color_from_hex(const std::string &text);

// What a "%x" scan of the text reads; false when it holds no hex digit.
bool scan_hex(const std::string &text, uint32_t &value);

// Colour text of data files: with names allowed, one of black, red, green,
// blue, yellow, purple, cyan, white (exact case); else hexadecimal without
// blanks (as color_from_hex); else three or four numbers, 0 to 255 without
// a '.' and 0 to 1 with one, alpha first when four. Never an error: missing
// numbers read as full intensity.
DIColor parse_color(const std::string &text, bool allow_names);

} // namespace vko
