#pragma once

// How the Application talks to its renderer: frames, synchronisation with
// the render side, settings, viewports and a few queries. The server's only
// implementation is the null render interface.

#include "veskox/render/viewport.h"

#include "veskox/collections/symboltable.h"
#include "veskox/math/vector3.h"
#include "veskox/math/quaternion.h"

#include <string>

#include <cstdint>
#include <vector>

namespace vko {
class NamedValueStack;
class RenderDevice;
class RenderDeviceParameters;
class VariantMap;
} // namespace vko

class RenderInterfaceBase {
public:
    // What the renderer drew from last: the camera's place and the scale of
    // distances for levels of detail.
    struct LastCamera {
        vko::Vector3 position;
        vko::GQuat rotation;
        vko::Vector3 lod_position;
        float distance_scale = 1.0f;
        std::vector<vko::Vector3> extra;
    };
    enum ViewPortType : int32_t { WORLD_VIEWPORT = 0, SCENE_VIEWPORT = 1 };
    // Routines handed to call_now and run_on_render_side.
    using Routine = uint32_t (*)(void *user, uint32_t value);

    RenderInterfaceBase() = default;
    virtual ~RenderInterfaceBase() = default;
    RenderInterfaceBase(const RenderInterfaceBase &) = delete;
    RenderInterfaceBase &operator=(const RenderInterfaceBase &) = delete;

    virtual vko::RenderDevice *render_device() = 0;
    // The render templates to draw with; none without a display.
    virtual void *render_template_source() = 0;
    virtual bool init(const vko::RenderDeviceParameters &parameters) = 0;
    virtual void shutdown_step() = 0;
    virtual bool query(int32_t value) = 0;
    virtual vko::VariantMap &settings() = 0;
    // Hands the render side the frame's state: (0, 0) before programs and
    // scenes load, (1, 0) every rendering frame, (0, 1) at the teardown.
    virtual void synchronise(int32_t first, int32_t second) = 0;
    virtual void end_frame() = 0;
    // Starts a frame that draws nothing, so that loading may use the device.
    virtual void begin_frame_without_drawing() = 0;
    virtual void set_shader_config(const std::string &path) = 0;
    // A new viewport of the type owned by the interface; none for another type.
    virtual vko::ViewPort *create_viewport(int32_t type, float x, float y, float width, float height) = 0;
    virtual void destroy_viewport(vko::ViewPort *viewport) = 0;
    virtual void destroy_all_viewports() = 0;
    virtual const LastCamera &last_camera() = 0;
    virtual void set_clear_color(vko::idstring name, const vko::Vector3 &color, float alpha) = 0;
    // Calls the routine with the user value and 0 and answers its result.
    virtual uint32_t call_now(Routine routine, void *unused, void *user) = 0;
    virtual void reset_status() = 0;
    virtual void set_brightness(float brightness) = 0;
    virtual void after_init() = 0;
    virtual void frame_step() = 0;
    virtual void run_on_render_side(Routine routine, void *argument) = 0;
    virtual void set_loading_mode(bool loading) = 0;
    virtual bool render_side_busy() = 0;
    virtual void frame_end() = 0;
    // The registry of render environments by name, whose pushes nest; none
    // without a display.
    virtual vko::NamedValueStack *named_value_stack() { return nullptr; }
};
