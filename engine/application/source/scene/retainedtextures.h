#pragma once

// Textures a scene takes from the texture cache and keeps until it lets
// all of them go at once (the projection textures of its lights).

#include "veskox/collections/symboltable.h"

#include <cstdint>
#include <map>

namespace vko {

class Texture;

class RetainedTextures {
public:
    RetainedTextures() = default;
    RetainedTextures(const RetainedTextures &) = delete;
    RetainedTextures &operator=(const RetainedTextures &) = delete;
    ~RetainedTextures() { release_all(); }

    // The name's texture: from the cache on first use (prepare and kind
    // passed on: 0 simple, 1 cubic, 2 volumetric), then held. Null when
    // there is no cache or the cache has none.
    Texture *retrieve(idstring name, int32_t prepare, int32_t kind);
    // Every held texture back to the cache.
    void release_all();
    size_t size() const { return _textures.size(); }

private:
    std::map<idstring, Texture *> _textures;
};

} // namespace vko
