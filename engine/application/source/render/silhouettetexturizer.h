#pragma once

// Renders silhouette textures of models with the device it was given.
// The null device draws nothing; the texturizer keeps the device.

#include "veskox/utility/singleton.h"

namespace vko {

class RenderDevice;
class SilhouetteTexturizer : public Singleton<SilhouetteTexturizer> {
public:
    explicit SilhouetteTexturizer(RenderDevice *device) : _device(device) { publish_instance(); }
    RenderDevice *device() const { return _device; }

private:
    RenderDevice *_device;
};

} // namespace vko
