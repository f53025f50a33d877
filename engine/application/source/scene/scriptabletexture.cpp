#include "scene/scriptabletexture.h"

namespace vko {

Texture *ScriptableTexture::take_texture()
{
    Texture *texture = _texture;
    _texture = nullptr;
    return texture;
}

void ScriptBinding<ScriptableTexture>::methods(ScriptMethods<ScriptableTexture> &) {}

} // namespace vko
