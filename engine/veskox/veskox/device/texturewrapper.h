#pragma once

// What a script object that stands for a texture answers: the texture it
// wraps. Engine code takes textures from scripts through it without knowing
// the application's script texture classes.

#include <cstdint>

namespace vko {

class Texture;

class TextureWrapper {
public:
    static constexpr uint32_t TYPE_ID = 0x12B02212;

    virtual ~TextureWrapper() = default;
    // Null when the object holds no texture.
    virtual Texture *wrapped_texture() const = 0;
};

} // namespace vko
