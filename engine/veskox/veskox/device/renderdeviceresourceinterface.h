#pragma once

// Where render resources (textures, geometry and index producers) find the
// device they live on, without knowing which device exists. The null device
// registers itself here when it is made. Preparing without a device does
// nothing; releasing without one is logged, since the callers are
// destructors, which must not throw.

#include "veskox/utility/singleton.h"

namespace vko {

class GeometryAccessor;
class GeometryProducer;
class IndexProducer;
class RenderDevice;
class Texture;

class RenderDeviceResourceInterface : public Singleton<RenderDeviceResourceInterface> {
public:
    RenderDeviceResourceInterface() { publish_instance(); }

    RenderDevice *device() const { return _device; }
    void set_device(RenderDevice *device) { _device = device; }

    void prepare_index_producer(IndexProducer *producer);
    void prepare_geometry_producer(GeometryProducer *producer);
    void prepare_texture(Texture *texture);
    void release_index_producer(IndexProducer *producer);
    void release_geometry_producer(GeometryProducer *producer);
    void release_texture(Texture *texture);
    // A new accessor (count 1) from the device; null without a device.
    GeometryAccessor *create_geometry_accessor(GeometryProducer *geometry, IndexProducer *indices);

private:
    RenderDevice *_device = nullptr;
};

} // namespace vko
