#pragma once

// Textures by database name, counted per user: what the application's
// texture cache offers the engine library (fonts ask it for their pages).
// One source is current at a time; main thread only.

#include "veskox/collections/symboltable.h"

#include <cstdint>

namespace vko {

class Texture;

class TextureSource {
public:
    // Null before the application made its cache and after it went.
    static TextureSource *current();

    // The name's texture with one more user; null when it cannot be made.
    // Types: 0 normal, 1 cube map, 2 volume.
    virtual Texture *retrieve_texture(idstring name, bool prepare, int32_t type) = 0;
    virtual void release(Texture *texture) = 0;

protected:
    TextureSource() = default;
    // Stops being current.
    virtual ~TextureSource();
    TextureSource(const TextureSource &) = delete;
    TextureSource &operator=(const TextureSource &) = delete;

    void become_current();
};

} // namespace vko
