#pragma once

// A font made of several fonts of the font cache: a character comes from
// the first of them that has it, and the pages of all of them are one list,
// so a glyph's page is moved past the pages of the fonts before its own.
// Each part may paint all its pages one colour.

#include "veskox/fonts/font.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vko {

class Node;

class MergedFont : public Font {
public:
    // One part per child of the definition: its "name" is the font's name
    // in the font cache, its optional "color" a colour text. Raises "Must
    // have at least one font." without parts, and when the cache has no
    // font of a part's name.
    explicit MergedFont(const Node &definition);
    // Gives every part back to the font cache.
    ~MergedFont() override;
    MergedFont(const MergedFont &) = delete;
    MergedFont &operator=(const MergedFont &) = delete;

    int32_t size() const override { return _size; }
    int32_t line_height() const override { return _line_height; }
    int32_t num_textures() const override { return static_cast<int32_t>(_pages.size()); }
    int32_t texture_height(int32_t page) const override { return _pages.at(static_cast<size_t>(page)).height; }
    int32_t texture_width(int32_t page) const override { return _pages.at(static_cast<size_t>(page)).width; }
    bool page_value(int32_t page, uint32_t &value) const override;
    Texture *texture(int32_t page) const override { return _pages.at(static_cast<size_t>(page)).texture; }
    Glyph glyph(uint32_t character) const override;
    bool has_glyph(uint32_t character) const override;
    int32_t kerning(uint32_t first, uint32_t second) const override;

private:
    void add_parts(const Node &definition);
    void release_parts();

    struct Page {
        Texture *texture;
        int32_t width, height;
        bool has_color;
        uint32_t color;
    };

    std::vector<Font *> _fonts;
    int32_t _size = 0;
    int32_t _line_height = 0;
    std::vector<Page> _pages;
    std::vector<uint32_t> _first_page;  // per font, its first page
};

// A colour text as data files write it (hexadecimal AARRGGBB, RRGGBB, ARGB
// or RGB; or three or four numbers, 0 to 255 without a '.' and 0 to 1 with
// one, alpha first when four), packed ARGB. Never an error: what is
// missing reads as full intensity.
uint32_t packed_color_text(const std::string &text);

} // namespace vko
