#pragma once

// What scripts hold for a texture they took from the texture cache: the
// texture, until "unretrieve" takes it back out. The handle owns the
// object, not the texture; the cache counts the texture.

#include "veskox/device/texturewrapper.h"
#include "veskox/script/scriptclass.h"

#include <cstdint>

namespace vko {

class Texture;
class ScriptableTexture;
VKO_SCRIPT_CLASS(ScriptableTexture, "ScriptableTexture", NoScriptBase);

class ScriptableTexture : public ScriptReferenceBase, public ScriptReference<ScriptableTexture>, public TextureWrapper {
public:
    static constexpr uint32_t TYPE_ID = 0x9514FBC5;
    VKO_SCRIPT_OBJECT(ScriptableTexture, push_new_handle)

    // The texture may be null: a retrieval that failed.
    explicit ScriptableTexture(Texture *texture) : _texture(texture) {}

    Texture *texture() const { return _texture; }
    Texture *wrapped_texture() const override { return _texture; }
    // The texture leaves the object, which then holds none.
    Texture *take_texture();

    // Made for scripts only: goes with its last handle.
    void on_last_reference() override { delete this; }

private:
    Texture *_texture; // counted by the texture cache
};

} // namespace vko
