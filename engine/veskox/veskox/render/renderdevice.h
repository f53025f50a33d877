#pragma once

// The render device and the parameters it is set up with. The server has no
// display: its device is the null device, which keeps the few values the
// rest of the engine reads and answers every other call with nothing.

#include "veskox/math/vector2.h"

#include <cstdint>
#include <string>

namespace vko {

class RenderDeviceParameters {
public:
    virtual ~RenderDeviceParameters() = default;
    virtual Vector2 resolution() const = 0;
    virtual int32_t refresh_rate() const = 0;
    virtual bool fullscreen() const = 0;
};

// The null device's parameters: a refresh rate and a resolution, and two
// texts that stay empty on the server.
class NilRenderDeviceParameters : public RenderDeviceParameters {
public:
    NilRenderDeviceParameters(int32_t refresh_rate, Vector2 resolution)
        : _refresh_rate(refresh_rate), _resolution(resolution)
    {
    }

    Vector2 resolution() const override { return _resolution; }
    int32_t refresh_rate() const override { return _refresh_rate; }
    bool fullscreen() const override { return false; }

private:
    int32_t _refresh_rate;
    Vector2 _resolution;
    std::string _adapter;
    std::string _mode;
};

// x, y, width and height as fractions of the target.
struct ViewportRectangle {
    float x = 0, y = 0, width = 1, height = 1;
};

class RenderDevice {
public:
    virtual ~RenderDevice() = default;
    // Answers whether the device can draw.
    virtual bool init() = 0;
    virtual void set_viewport(const ViewportRectangle &rectangle) = 0;
    // The current rectangle, read to restore it after a viewport drew.
    virtual const ViewportRectangle *viewport() = 0;
    // Callers save the old flag with immediate_render and restore it.
    virtual void set_immediate_render(bool immediate) = 0;
    // True while render calls must draw at once instead of being collected.
    virtual bool immediate_render() = 0;
    // The device's state word: 32 while it was never set up, 11 once it is.
    int32_t status() const { return _status; }

protected:
    int32_t _status = 32;
    int32_t _status_detail[2] = {0, 0};
};

// A device that draws nothing.
class EmptyRenderDevice : public RenderDevice {
public:
    bool init() override;
    void set_viewport(const ViewportRectangle &) override {}
    const ViewportRectangle *viewport() override { return nullptr; }
    void set_immediate_render(bool) override {}
    bool immediate_render() override { return false; }
};

// The server's device: registers itself as the device of the render-device
// resource interface, which must exist.
class NilRenderDevice : public EmptyRenderDevice {
public:
    NilRenderDevice();
    ~NilRenderDevice() override;
};

} // namespace vko
