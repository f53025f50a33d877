/*
 * Ties the null device's lifetime to the resource interface: construction registers it there,
 * destruction withdraws it, and the operations in between need no graphics hardware.
 */
#include "veskox/device/renderdevice.h"

#include "veskox/device/geometryaccessor.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/script/variant.h"
#include "veskox/utility/error.h"

namespace vko {

NilRenderDevice::NilRenderDevice()
{
    RenderDeviceResourceInterface *resources = RenderDeviceResourceInterface::instance();
    VKO_ASSERT(resources != nullptr, "the null render device needs the render-device resource interface");
    resources->set_device(this);
}

NilRenderDevice::~NilRenderDevice()
{
    RenderDeviceResourceInterface *resources = RenderDeviceResourceInterface::instance();
    // With devices A then B built, destroying A leaves B registered.
    if (resources != nullptr && resources->device() == this) // a later device may have taken its place
        resources->set_device(nullptr);
}

DeviceState *NilRenderDevice::reset_state()
{
    // Until the first call the code is 32, the member default; the returned pointer lasts only as
    // long as the device.
    _state = {11, {0, 0}};
    return &_state;
}

GeometryAccessor *NilRenderDevice::create_geometry_accessor(GeometryProducer *geometry, IndexProducer *indices)
{
    // The device keeps no pointer to the new accessor, so its destructor cannot free it.
    return new GeometryAccessorImpl(geometry, indices);
}

DeviceSettings &NilRenderDevice::settings()
{
    // Being static, the map outlives any one device, and entries a caller adds are seen by later
    // callers.
    static DeviceSettings empty;
    return empty;
}

// No render thread: a routine meant for it runs here and now.
uint32_t NilRenderDevice::run(DeviceRoutine routine, void *, void *user) { return routine(user, 0); }

} // namespace vko
