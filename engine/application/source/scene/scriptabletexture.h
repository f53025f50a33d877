#pragma once

// The textures scripts hold: a render target they create and size
// themselves (Application:create_texture), or a texture taken from the
// texture cache, which "unretrieve" takes back out. Both are texture
// wrappers that material and render calls accept; each push makes a fresh
// handle, and the object goes with its last one. The cache counts its
// textures; a render target is the object's own.

#include "veskox/device/texturewrapper.h"
#include "veskox/script/scriptclass.h"

#include <array>
#include <cstdint>
#include <memory>

namespace vko {

class SimpleRenderTarget;
class Texture;
class ScriptableTextureBase;
class ScriptableRenderTarget;
class ScriptableTexture;
VKO_SCRIPT_CLASS(ScriptableTextureBase, "ScriptableTextureBase", TextureWrapper);
VKO_SCRIPT_CLASS(ScriptableRenderTarget, "ScriptableRenderTarget", ScriptableTextureBase);
VKO_SCRIPT_CLASS(ScriptableTexture, "ScriptableTexture", ScriptableTextureBase);

class ScriptableTextureBase : public TextureWrapper, public ScriptReference<ScriptableTextureBase> {
public:
    static constexpr uint32_t TYPE_ID = 0x6EFB7907;
    VKO_SCRIPT_OBJECT(ScriptableTextureBase, push_new_handle)

    // Made for scripts only: goes with its last handle.
    void on_last_reference() override { delete this; }
};

class ScriptableRenderTarget final : public ScriptableTextureBase, public ScriptReference<ScriptableRenderTarget> {
public:
    static constexpr uint32_t TYPE_ID = 0x6A5E217E;
    VKO_SCRIPT_OBJECT(ScriptableRenderTarget, push_new_handle)

    // Format 32 at that size, a fourth word of width x 256.
    ScriptableRenderTarget(uint32_t width, uint32_t height);
    ~ScriptableRenderTarget() override;

    Texture *wrapped_texture() const override;
    SimpleRenderTarget &target() const { return *_target; }

    // Released from the device, resized (the other words stay) and
    // prepared again.
    void set_dimension(uint32_t width, uint32_t height);
    void set_clear_color(float r, float g, float b, float a) { clear_color = {r, g, b, a}; }

    std::array<float, 4> clear_color{};

private:
    std::unique_ptr<SimpleRenderTarget> _target;
};

class ScriptableTexture final : public ScriptableTextureBase, public ScriptReference<ScriptableTexture> {
public:
    static constexpr uint32_t TYPE_ID = 0x9514FBC5;
    VKO_SCRIPT_OBJECT(ScriptableTexture, push_new_handle)

    // The texture may be null: a retrieval that failed.
    explicit ScriptableTexture(Texture *texture) : _texture(texture) {}

    Texture *texture() const { return _texture; }
    Texture *wrapped_texture() const override { return _texture; }
    // The texture leaves the object, which then holds none.
    Texture *take_texture();

private:
    Texture *_texture; // counted by the texture cache
};

// Application:create_texture(type, width, height) with the arguments from
// index first on: pushes the new script texture. Raises a script error for
// no argument, an unknown type or a render target without both sizes.
int create_scriptable_texture(lua_State *L, int first);

} // namespace vko
