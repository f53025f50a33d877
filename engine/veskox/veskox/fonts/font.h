#pragma once

// What text drawing asks of a bitmap font: its measures, its texture pages
// and, per character, the glyph to cut from them. Every font kind (compiled
// AngelCode descriptions, ".abc" files, merged fonts) answers through it;
// the font cache owns the fonts.

#include "veskox/collections/symboltable.h"

#include <cstdint>
#include <map>
#include <string>

namespace vko {

class Texture;

// One character's rectangle in its page and how it sits on the line; also
// the element of compiled font blobs, so its layout is the file's.
struct Glyph {
    uint8_t page;              // texture page
    uint8_t width, height;     // pixels
    uint8_t xadvance;          // pixels to advance after the glyph
    int8_t xoffset, yoffset;   // pixels from the pen, y downward from the line's top
    uint16_t x, y;             // top-left corner in the page
};
static_assert(sizeof(Glyph) == 10);

class Font {
public:
    virtual ~Font() = default;

    virtual int32_t size() const = 0;
    virtual int32_t line_height() const = 0;
    virtual int32_t num_textures() const = 0;
    virtual int32_t texture_height(int32_t page) const = 0;
    virtual int32_t texture_width(int32_t page) const = 0;
    // Whether the page carries a colour of its own (packed ARGB), and which.
    virtual bool page_value(int32_t page, uint32_t &value) const;
    virtual Texture *texture(int32_t page) const = 0;
    // A character the font lacks draws the default letter's glyph, else the
    // font's first.
    virtual Glyph glyph(uint32_t character) const = 0;
    virtual bool has_glyph(uint32_t character) const = 0;
    virtual int32_t kerning(uint32_t first, uint32_t second) const = 0;

    // Program-wide, '?' at start; any thread may read it.
    static uint32_t default_letter();
    static void set_default_letter(uint32_t character);
};

// The sum of the advances of the UTF-8 text's characters, without kerning.
// A malformed sequence raises as the decoder does.
int32_t text_width(const Font &font, const std::string &text);

// The textures a font asked for by name, each asked of the texture source
// once and given back with the font.
class FontTextures {
public:
    FontTextures() = default;
    ~FontTextures();
    FontTextures(const FontTextures &) = delete;
    FontTextures &operator=(const FontTextures &) = delete;

    // Null when there is no texture source or it has no such texture.
    Texture *get(idstring name);

private:
    std::map<idstring, Texture *> _textures;
};

} // namespace vko
