/*
 * Keeps one map from name to texture: a held name is answered from it whatever prepare and kind
 * ask, others come from the cache, and release_all gives each one back.
 */
#include "scene/retainedtextures.h"

#include "scene/texturecache.h"

namespace vko {

Texture *RetainedTextures::retrieve(idstring name, int32_t prepare, int32_t kind)
{
    const auto found = _textures.find(name);
    if (found != _textures.end())
        return found->second;
    TextureCache *cache = TextureCache::instance();
    if (cache == nullptr)
        return nullptr;
    Texture *texture = cache->retrieve_texture(name, prepare != 0, kind);
    // A miss is not stored, so the next call asks again.
    if (texture != nullptr)
        _textures.emplace(name, texture);
    return texture;
}

void RetainedTextures::release_all()
{
    TextureCache *cache = TextureCache::instance();
    if (cache != nullptr)
        for (const auto &[name, texture] : _textures)
            cache->release(texture);
    _textures.clear();
}

} // namespace vko
