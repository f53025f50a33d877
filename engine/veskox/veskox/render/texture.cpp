/*
 * Has the render device's resource interface release a texture as it is destroyed.
 */
#include "veskox/render/texture.h"

#include "veskox/render/renderdeviceresourceinterface.h"

namespace vko {

Texture::~Texture()
{
    if (RenderDeviceResourceInterface *resources = RenderDeviceResourceInterface::instance())
        resources->release_texture(this);
}

} // namespace vko
