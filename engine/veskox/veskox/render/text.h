#pragma once

// A text drawn on a screen with a font. Callers set its layout, then ask
// it to rebuild.

#include "veskox/render/screenobject.h"

namespace vko {

class Font;

class Text : public ScreenObject {
public:
    Text(Screen *owner, Font *font) : ScreenObject(owner), _font(font) {}

    // The glyph layout comes with the fonts; there is nothing to lay out yet.
    bool rebuild() override { return true; }
    // Nothing to draw before the glyphs are laid out.
    void render(RenderDevice *) override {}

    Font *font() const { return _font; }
    void set_font(Font *font) { _font = font; }

private:
    Font *_font;
};

} // namespace vko
