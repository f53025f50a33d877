/*
 * Holds the current texture source in one pointer, which a source sets itself and clears on
 * destruction.
 */
#include "veskox/fonts/texturesource.h"

namespace vko {

namespace {

TextureSource *current_source = nullptr;

} // namespace

TextureSource *TextureSource::current() { return current_source; }

TextureSource::~TextureSource()
{
    // A source already replaced by another must leave its successor current.
    if (current_source == this)
        current_source = nullptr;
}

void TextureSource::become_current() { current_source = this; }

} // namespace vko
