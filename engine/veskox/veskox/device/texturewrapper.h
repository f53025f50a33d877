#pragma once

// What a script object that stands for a texture answers: the texture it
// wraps. Engine code takes textures from scripts through it without knowing
// the application's script texture classes. A plain wrapper keeps one
// script handle and pushes it again; the script texture classes built on
// it make a fresh handle on every push.

#include "veskox/script/scriptclass.h"

#include <cstdint>

namespace vko {

class Texture;
class TextureWrapper;
VKO_SCRIPT_CLASS(TextureWrapper, "TextureWrapper", NoScriptBase);

class TextureWrapper : public ScriptReferenceBase, public ScriptReference<TextureWrapper> {
public:
    static constexpr uint32_t TYPE_ID = 0x12B02212;
    VKO_SCRIPT_OBJECT(TextureWrapper, push_cached_handle)

    // Null when the object holds no texture.
    virtual Texture *wrapped_texture() const { return nullptr; }
};

} // namespace vko
