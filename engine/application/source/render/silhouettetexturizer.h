#pragma once

// Renders silhouette textures of models with the device it was given.
// The null device draws nothing; the texturizer keeps the device.

#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

namespace vko {

class RenderDevice;
class SilhouetteTexturizer;
VKO_SCRIPT_CLASS(SilhouetteTexturizer, "SilhouetteTexturizer", NoScriptBase);

class SilhouetteTexturizer : public Singleton<SilhouetteTexturizer>, public ScriptReferenceBase, public ScriptReference<SilhouetteTexturizer> {
public:
    static constexpr uint32_t TYPE_ID = 0x66002C5A;
    VKO_SCRIPT_OBJECT(SilhouetteTexturizer, push_cached_handle)

    explicit SilhouetteTexturizer(RenderDevice *device) : _device(device) { publish_instance(); }
    RenderDevice *device() const { return _device; }

private:
    RenderDevice *_device;
};

} // namespace vko
