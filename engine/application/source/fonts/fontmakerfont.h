#pragma once

// The bitmap font of a compiled ".abc" file (versions 4 and 5): one texture
// page named like the font, a glyph table and a map from character to
// glyph. Version 5 stores its glyph rectangles as fractions of a texture
// whose size it does not store; the size is inferred from the glyphs'
// stored pixel widths and the font size. A file that cannot be used is
// written on ERR and leaves the font without glyphs, which callers do not
// ask for glyphs.

#include "veskox/fonts/font.h"
#include "veskox/utility/stiffobject.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vko {

class Archive;

class FontMakerFont : public Font, public StiffObject {
public:
    // What a file gives a font; the initial values stand until a file is read.
    struct Contents {
        int32_t texture_width = 256;
        int32_t texture_height = 256;
        int32_t size = 12;
        int32_t line_height = 1;
        std::vector<Glyph> glyphs;
        // (character, glyph index), ascending by character.
        std::vector<std::pair<uint32_t, uint32_t>> characters;
    };

    // Reads the file through the program's file system. Raises
    // "[FontMakerFont]Cant find abc file (<path>)" when it cannot be opened.
    FontMakerFont(const std::string &path, idstring name);
    ~FontMakerFont() override;

    // The contents of an opened file; a file of another version or one that
    // cannot be used is written on ERR and gives the initial contents.
    static Contents read(Archive &file, const std::string &path);

    bool has_glyphs() const { return !_contents.glyphs.empty(); }

    int32_t size() const override { return _contents.size; }
    int32_t line_height() const override { return _contents.line_height; }
    int32_t num_textures() const override { return 1; }
    int32_t texture_height(int32_t) const override { return _contents.texture_height; }
    int32_t texture_width(int32_t) const override { return _contents.texture_width; }
    Texture *texture(int32_t) const override { return _texture; }
    // Without glyphs, an empty record.
    Glyph glyph(uint32_t character) const override;
    bool has_glyph(uint32_t character) const override;
    int32_t kerning(uint32_t, uint32_t) const override { return 0; }

private:
    const Glyph *find(uint32_t character) const;

    Contents _contents;
    FontTextures _textures;
    Texture *_texture = nullptr;
};

} // namespace vko
