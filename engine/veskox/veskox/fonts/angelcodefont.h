#pragma once

// A bitmap font described in AngelCode's format (as XML, ".fnt"), read as
// its compiled blob: glyph rectangles, the glyph ids in ascending order with
// the glyph each stands for, kerning pairs in ascending order with their
// amounts, and the font's measures. The blob is compiled again from the
// description when it is missing or older.

#include "veskox/collections/inplacearray.h"
#include "veskox/collections/inplaceblob.h"
#include "veskox/collections/inplacebuffer.h"
#include "veskox/fonts/font.h"

#include <cstdint>
#include <string>

namespace vko {

class Archive;

class AngelCodeFont : public Font {
public:
    static constexpr uint32_t TYPE_TAG = 0xe5bdd873;
    static constexpr uint32_t VERSION = 0;
    static constexpr size_t BUILD_BUFFER_SIZE = 819200;

    // Values from the description are cut to their field's width; the
    // page stays 0.
    using Glyph = vko::Glyph;

    struct Kerning {
        int32_t first, second;
    };

    // The blob's root, 64 bytes.
    struct Record {
        InplaceArray<Glyph> glyphs;     // in the order of the description
        InplaceArray<int32_t> ids;      // ascending
        InplaceArray<int32_t> order;    // the glyph of ids[k]
        InplaceArray<Kerning> kernings; // ascending by first, then second
        InplaceArray<int32_t> amounts;  // of kernings[k]
        InplaceString face;             // unset without an "info" element
        int32_t size, scale_w, scale_h, base, line_height;

        // Besides lying in the blob: one id and one glyph index per glyph,
        // and one amount per pair, as lookups rely on.
        bool valid(const InplaceBlob &blob) const;
        template <class Space> void relocate(uint32_t delta, Space &space)
        {
            glyphs.relocate(delta, space);
            ids.relocate(delta, space);
            order.relocate(delta, space);
            kernings.relocate(delta, space);
            amounts.relocate(delta, space);
            face.relocate(delta, space);
        }
    };
    static_assert(sizeof(Record) == 64);

    // The font of the description at `path` (its blob under the compiled
    // directory), its one page the texture of that name.
    AngelCodeFont(const std::string &path, idstring texture_name);
    ~AngelCodeFont() override;

    int32_t size() const override { return record().size; }
    int32_t line_height() const override { return record().line_height; }
    int32_t num_textures() const override { return 1; }
    int32_t texture_height(int32_t) const override { return record().scale_h; }
    int32_t texture_width(int32_t) const override { return record().scale_w; }
    Texture *texture(int32_t) const override { return _texture; }
    Glyph glyph(uint32_t character) const override;
    bool has_glyph(uint32_t character) const override;
    int32_t kerning(uint32_t first, uint32_t second) const override;

    const Record &record() const { return _blob.root<Record>(); }
    const InplaceBlob &blob() const { return _blob; }

    // The blob of a description: the compile step of its loading. One
    // whose blob would not fit the build buffer is refused naming the file.
    static InplaceBuffer compile(Archive &source);
    // Puts the arrays of a compiled blob into the form a target of the
    // other byte order reads, just before the blob is written: with `swap`
    // every element's words are reversed (of glyphs only x and y), then
    // the count and the offset of each array.
    static void to_file_order(InplaceBuffer &buffer, bool swap);

private:
    // The position of the character among the ids; -1 when absent.
    int32_t find(uint32_t character) const;

    InplaceBlob _blob;
    FontTextures _textures;
    Texture *_texture;
};

} // namespace vko
