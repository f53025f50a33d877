/*
 * Passes the prepare, release and create calls of render resources on to the device that is set at
 * the moment of the call. Nothing is queued or remembered: a resource prepared while no device was
 * set is not prepared later when one arrives. The release calls go through a shared check that
 * also logs the missing device.
 */
#include "veskox/device/renderdeviceresourceinterface.h"

#include "veskox/device/renderdevice.h"
#include "veskox/utility/debugstream.h"

namespace vko {

namespace {

// Says so instead of raising: a resource outliving its device is released
// from a destructor.
bool device_for_release(RenderDevice *device)
{
    if (!device)
        ERR << "[RenderDevice] destruction might cause memory leak" << std::endl;
    // The caller may use the device pointer only when this is true; the log line alone does not
    // stop the release.
    return device != nullptr;
}

} // namespace

void RenderDeviceResourceInterface::prepare_index_producer(IndexProducer *producer)
{
    if (_device)
        _device->prepare_index_producer(producer);
}

void RenderDeviceResourceInterface::prepare_geometry_producer(GeometryProducer *producer)
{
    if (_device)
        _device->prepare_geometry_producer(producer);
}

void RenderDeviceResourceInterface::prepare_texture(Texture *texture)
{
    if (_device)
        _device->prepare_texture(texture);
}

void RenderDeviceResourceInterface::release_index_producer(IndexProducer *producer)
{
    if (device_for_release(_device))
        _device->release_index_producer(producer);
}

void RenderDeviceResourceInterface::release_geometry_producer(GeometryProducer *producer)
{
    if (device_for_release(_device))
        _device->release_geometry_producer(producer);
}

void RenderDeviceResourceInterface::release_texture(Texture *texture)
{
    if (device_for_release(_device))
        _device->release_texture(texture);
}

GeometryAccessor *RenderDeviceResourceInterface::create_geometry_accessor(GeometryProducer *geometry,
                                                                          IndexProducer *indices)
{
    // Callers have to expect null here, since no substitute accessor is made.
    return _device ? _device->create_geometry_accessor(geometry, indices) : nullptr;
}

} // namespace vko
