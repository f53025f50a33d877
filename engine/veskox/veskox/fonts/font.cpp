/*
 * Holds what fonts share: the program-wide default letter, the measuring of a text by its glyphs'
 * advances, and the textures a font has asked for. Textures come from the current TextureSource
 * and go back to whichever source is current when the font ends.
 */
#include "veskox/fonts/font.h"

#include "veskox/fonts/texturesource.h"
#include "veskox/utility/text.h"

#include <atomic>

namespace vko {

namespace {

// Relaxed access is enough, as no other data is published together with the letter.
std::atomic<uint32_t> default_letter_code{'?'};

} // namespace

bool Font::page_value(int32_t, uint32_t &) const { return false; }

uint32_t Font::default_letter() { return default_letter_code.load(std::memory_order_relaxed); }

void Font::set_default_letter(uint32_t character) { default_letter_code.store(character, std::memory_order_relaxed); }

int32_t text_width(const Font &font, const std::string &text)
{
    int32_t width = 0;
    // Stops at the first zero byte, even one inside the string.
    for (const char *p = text.c_str(); *p != '\0';) {
        int32_t character = 0;
        p = utf8_decode_next(p, character);
        width += font.glyph(static_cast<uint32_t>(character)).xadvance;
    }
    return width;
}

FontTextures::~FontTextures()
{
    TextureSource *source = TextureSource::current();
    if (source == nullptr)  // gone with the application: nothing left to give back to
        return;
    for (const auto &[name, texture] : _textures) {
        if (texture != nullptr)
            source->release(texture);
    }
}

Texture *FontTextures::get(idstring name)
{
    const auto found = _textures.find(name);
    if (found != _textures.end())
        return found->second;
    TextureSource *source = TextureSource::current();
    Texture *texture = source != nullptr ? source->retrieve_texture(name, true, 0) : nullptr;
    // A null is stored too, so a missing texture is not asked for again.
    _textures.emplace(name, texture);
    return texture;
}

} // namespace vko
