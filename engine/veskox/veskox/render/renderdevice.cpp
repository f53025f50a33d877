/*
 * Sets up the device that draws nothing and ties its registration with the resource interface to
 * its lifetime.
 */
#include "veskox/render/renderdevice.h"

#include "veskox/render/renderdeviceresourceinterface.h"
#include "veskox/utility/error.h"

namespace vko {

bool EmptyRenderDevice::init()
{
    _status = 11;
    _status_detail[0] = _status_detail[1] = 0;
    return true;
}

NilRenderDevice::NilRenderDevice()
{
    RenderDeviceResourceInterface *resources = RenderDeviceResourceInterface::instance();
    VKO_ASSERT(resources != nullptr, "the null render device needs the render-device resource interface");
    resources->set_device(this);
}

NilRenderDevice::~NilRenderDevice()
{
    // The interface may already be gone, or another device may have registered since; only this
    // device's own registration is cleared.
    RenderDeviceResourceInterface *resources = RenderDeviceResourceInterface::instance();
    if (resources != nullptr && resources->device() == this)
        resources->set_device(nullptr);
}

} // namespace vko
