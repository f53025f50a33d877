#pragma once

// Where render resources (textures, buffers, shaders) find the device they
// live on. The null device registers itself here when it is made.

#include "veskox/utility/singleton.h"

namespace vko {

class RenderDevice;

class RenderDeviceResourceInterface : public Singleton<RenderDeviceResourceInterface> {
public:
    RenderDeviceResourceInterface() { publish_instance(); }

    RenderDevice *device() const { return _device; }
    void set_device(RenderDevice *device) { _device = device; }

private:
    RenderDevice *_device = nullptr;
};

} // namespace vko
