#pragma once

// The render device and the parameters it is set up with. Everything that
// draws talks to one abstract device: renderables hand it render atoms,
// viewports set its rectangle, resources are prepared on it and released
// from it, and CPU readers of geometry get accessors from it. The server
// has no display: its device is the null device, which answers no, zero or
// null to every query and does real work only in reset_state, the geometry
// accessor, settings and run.
//
// The operations keep the order the renderers were written against. Those
// whose names say nothing about a caller have none on the server; they
// keep their place and their answers.

#include "veskox/collections/symboltable.h"
#include "veskox/math/vector2.h"

#include <cstdint>
#include <map>
#include <string>

namespace vko {

class GeometryAccessor;
class GeometryProducer;
class IndexProducer;
class Texture;
class Variant;
struct RenderAtomRecord;

class RenderDeviceParameters {
public:
    virtual Vector2 resolution() const = 0;
    virtual bool fullscreen() const = 0;
    virtual int32_t refresh_rate() const = 0;
    virtual ~RenderDeviceParameters() = default;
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
    bool fullscreen() const override { return _fullscreen; }
    int32_t refresh_rate() const override { return _refresh_rate; }

private:
    int32_t _refresh_rate;
    Vector2 _resolution;
    std::string _adapter;
    std::string _mode;
    bool _fullscreen = false;
};

// x, y, width and height as fractions of the target.
struct ViewportRectangle {
    float x = 0, y = 0, width = 1, height = 1;
};

// Three words only the device itself reads.
struct DeviceState {
    int32_t code = 32;
    int32_t detail[2] = {0, 0};
};

// A colour or depth target of the device; null is none.
struct RenderTargetHandle;

using DeviceSettings = std::map<idstring, Variant>;
// Run by `run` where the device may touch its resources.
using DeviceRoutine = uint32_t (*)(void *user, uint32_t value);

class RenderDevice {
public:
    virtual ~RenderDevice() = default;
    virtual void present() = 0;
    virtual bool supports(uint32_t feature) = 0;
    virtual void set_viewport(const ViewportRectangle &rectangle) = 0;
    // The current rectangle, read to restore it after a viewport drew.
    virtual const ViewportRectangle *viewport() = 0;
    virtual void set_gamma(float gamma) = 0;
    virtual uint32_t frame_index() = 0;
    virtual DeviceState *reset_state() = 0;
    virtual void prepare_index_producer(IndexProducer *producer) = 0;
    virtual void prepare_geometry_producer(GeometryProducer *producer) = 0;
    virtual void prepare_texture(Texture *texture) = 0;
    virtual void prepare_render_target(Texture *) {}
    virtual void release_index_producer(IndexProducer *producer) = 0;
    virtual void release_geometry_producer(GeometryProducer *producer) = 0;
    virtual void release_texture(Texture *texture) = 0;
    virtual RenderTargetHandle *default_color_target() = 0;
    virtual RenderTargetHandle *default_depth_target() = 0;
    // CPU access to a producer's vertices and, when given, its indices.
    virtual GeometryAccessor *create_geometry_accessor(GeometryProducer *geometry, IndexProducer *indices) = 0;
    // Copies a target's pixels into CPU memory.
    virtual bool read_back(RenderTargetHandle *target, void *destination) = 0;
    // After every rebuild of the render-template database.
    virtual void render_templates_changed() = 0;
    virtual void set_clip_plane(uint32_t, const float *) {}
    virtual void set_fog_color(uint32_t color) = 0;
    // A map the device may fill.
    virtual DeviceSettings &settings() = 0;
    virtual void set_clear_color(uint32_t color) = 0;
    // 0 for an off-screen pass; callers restore what render_mode answered.
    virtual void set_render_mode(uint32_t mode) = 0;
    virtual uint32_t render_mode() = 0;
    virtual void set_depth_bias(float bias) = 0;
    virtual void set_slope_scale_bias(float bias) = 0;
    virtual uint32_t texture_memory() = 0;
    virtual void begin_query(uint32_t query) = 0;
    virtual void end_query(uint32_t query) = 0;
    virtual bool device_lost() = 0;
    virtual uint32_t adapter_count() = 0;
    virtual uint64_t allocated_texture_bytes() = 0;
    virtual uint64_t allocated_buffer_bytes() = 0;
    virtual uint32_t draw_calls() = 0;
    virtual uint32_t primitives_drawn() = 0;
    virtual uint32_t state_changes() = 0;
    virtual uint32_t texture_switches() = 0;
    virtual uint32_t shader_switches() = 0;
    virtual void reset_statistics() = 0;
    // While on, render calls draw at once instead of being collected.
    virtual void set_immediate_render(bool immediate) = 0;
    virtual bool immediate_render() = 0;
    virtual void set_wireframe(bool wireframe) = 0;
    virtual bool wireframe() = 0;
    // Output index 0 or 1.
    virtual void set_render_target(uint32_t index, RenderTargetHandle *target) = 0;
    virtual void set_depth_target(RenderTargetHandle *target) = 0;
    virtual void begin_scene() = 0;
    // Every caller clears colour, depth and stencil: 7.
    virtual void clear(uint32_t flags) = 0;
    // An atom of a model, a text or a unit highlight.
    virtual void render_atom(const RenderAtomRecord &atom) = 0;
    // An atom of custom geometry, line objects, mesh triangles or patches.
    virtual void render_geometry(const RenderAtomRecord &atom) = 0;
    virtual void end_scene() = 0;
    // After end_scene; the particle renderer ignores the answer.
    virtual bool flush_pending() = 0;
    virtual uint32_t run(DeviceRoutine routine, void *unused, void *user) = 0;
};

// A device that draws nothing and answers every query with no, zero or null.
class EmptyRenderDevice : public RenderDevice {
public:
    void present() override {}
    bool supports(uint32_t) override { return false; }
    void set_viewport(const ViewportRectangle &) override {}
    const ViewportRectangle *viewport() override { return nullptr; }
    void set_gamma(float) override {}
    uint32_t frame_index() override { return 0; }
    void prepare_index_producer(IndexProducer *) override {}
    void prepare_geometry_producer(GeometryProducer *) override {}
    void prepare_texture(Texture *) override {}
    void release_index_producer(IndexProducer *) override {}
    void release_geometry_producer(GeometryProducer *) override {}
    void release_texture(Texture *) override {}
    RenderTargetHandle *default_color_target() override { return nullptr; }
    RenderTargetHandle *default_depth_target() override { return nullptr; }
    bool read_back(RenderTargetHandle *, void *) override { return false; }
    void render_templates_changed() override {}
    void set_fog_color(uint32_t) override {}
    void set_clear_color(uint32_t) override {}
    void set_render_mode(uint32_t) override {}
    uint32_t render_mode() override { return 0; }
    void set_depth_bias(float) override {}
    void set_slope_scale_bias(float) override {}
    uint32_t texture_memory() override { return 0; }
    void begin_query(uint32_t) override {}
    void end_query(uint32_t) override {}
    bool device_lost() override { return false; }
    uint32_t adapter_count() override { return 0; }
    uint64_t allocated_texture_bytes() override { return 0; }
    uint64_t allocated_buffer_bytes() override { return 0; }
    uint32_t draw_calls() override { return 0; }
    uint32_t primitives_drawn() override { return 0; }
    uint32_t state_changes() override { return 0; }
    uint32_t texture_switches() override { return 0; }
    uint32_t shader_switches() override { return 0; }
    void reset_statistics() override {}
    void set_immediate_render(bool) override {}
    bool immediate_render() override { return false; }
    void set_wireframe(bool) override {}
    bool wireframe() override { return false; }
    void set_render_target(uint32_t, RenderTargetHandle *) override {}
    void set_depth_target(RenderTargetHandle *) override {}
    void begin_scene() override {}
    void clear(uint32_t) override {}
    void render_atom(const RenderAtomRecord &) override {}
    void render_geometry(const RenderAtomRecord &) override {}
    void end_scene() override {}
    bool flush_pending() override { return false; }
};

// The server's device: registers itself as the device of the render-device
// resource interface, which must exist.
class NilRenderDevice : public EmptyRenderDevice {
public:
    NilRenderDevice();
    ~NilRenderDevice() override;

    // Sets the state to 11, 0, 0.
    DeviceState *reset_state() override;
    // A GeometryAccessorImpl over the producers.
    GeometryAccessor *create_geometry_accessor(GeometryProducer *geometry, IndexProducer *indices) override;
    // One empty map for the whole process.
    DeviceSettings &settings() override;
    // Calls routine(user, 0) at once.
    uint32_t run(DeviceRoutine routine, void *unused, void *user) override;

    const DeviceState &state() const { return _state; }

private:
    DeviceState _state;
};

} // namespace vko
