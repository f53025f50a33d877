/*
 * Serves font queries from public fields that a test sets before or between calls. Glyph lookups
 * try the map first and then build a default from the advance and size, while page sizes and
 * texture pointers are computed from the page number, with no range check.
 */
#pragma once

// A font of made-up glyphs for tests of what uses fonts: every character
// it has advances `advance` pixels unless given a glyph of its own.

#include "veskox/fonts/font.h"

#include <map>
#include <set>

namespace vko::testing {

class FakeFont : public Font {
public:
    explicit FakeFont(int32_t size = 10, int32_t advance = 10, int32_t pages = 1)
        : font_size(size), advance(advance), pages(pages)
    {
    }

    int32_t size() const override { return font_size; }
    int32_t line_height() const override { return line; }
    int32_t num_textures() const override { return pages; }
    int32_t texture_height(int32_t page) const override { return 128 + page; }
    int32_t texture_width(int32_t page) const override { return 256 + page; }
    // Without an entry for the page, the caller's value is left untouched.
    bool page_value(int32_t page, uint32_t &value) const override
    {
        const auto found = page_colors.find(page);
        if (found == page_colors.end())
            return false;
        value = found->second;
        return true;
    }
    // These pointers are only distinct per page for comparing; no texture lies behind them, so
    // they must never be dereferenced.
    Texture *texture(int32_t page) const override { return reinterpret_cast<Texture *>(0x1000 + page); }
    Glyph glyph(uint32_t character) const override
    {
        const auto found = glyphs.find(character);
        if (found != glyphs.end())
            return found->second;
        // The narrowing keeps the low 8 bits, so an advance of 300 would become 44.
        return Glyph{0, static_cast<uint8_t>(advance), static_cast<uint8_t>(font_size), static_cast<uint8_t>(advance),
                     0, 0, 0, 0};
    }
    bool has_glyph(uint32_t character) const override
    {
        // Restricts only this answer: glyph() still returns a glyph for a character that is
        // refused here.
        return only.empty() ? glyphs.count(character) != 0 || character < 128 : only.count(character) != 0;
    }
    // Depends on the first character alone, so the pair 65, 66 gives 65 and the swapped pair 66.
    int32_t kerning(uint32_t first, uint32_t) const override { return static_cast<int32_t>(first); }

    int32_t font_size;
    int32_t advance;
    int32_t pages;
    int32_t line = 10;
    std::map<uint32_t, Glyph> glyphs;
    std::set<uint32_t> only;  // when set, the only characters it has
    std::map<int32_t, uint32_t> page_colors;
};

} // namespace vko::testing
