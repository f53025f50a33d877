#pragma once

// How the application makes fonts by name: the font factory it installs in
// the font cache, and the engine's own font of the data tree.

#include "veskox/collections/symboltable.h"

#include <memory>
#include <string>

namespace vko {

class Font;

// From the Context's font folder: "<name>.abc", else "<name>.fnt" (or its
// compiled blob alone), else the main database's "merged_font" entry of
// the name; none when there is no such font. A ".abc" file that gives no
// glyphs counts as none.
std::unique_ptr<Font> make_font(idstring name);

// The font "vesko" of "/data/fonts/vesko.abc", else of
// "/data/fonts/vesko.fnt"; none without either.
std::unique_ptr<Font> make_engine_font();

} // namespace vko
