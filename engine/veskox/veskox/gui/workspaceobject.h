#pragma once

// The engine-side drawable of one GUI script object: everything needed to
// draw it (rectangle, clip rectangle, layer, colour, blend state, render
// template, and each kind's own record) and, on request, its triangles in
// the GUI vertex format (gui/guicommon.h).
//
// Every record is kept twice for a deferred render side (InterfaceHelper):
// a setter writes the game copy, queues the record with the render-state
// freezer (flags 0), then invalidates the drawing where its change alters
// the triangles. The render side (writers, depth, bounds, shader
// parameters) reads the render copies only.

#include "veskox/device/blendfactor.h"
#include "veskox/device/shaderparametersource.h"
#include "veskox/gui/guicommon.h"
#include "veskox/render/interfacehelper.h"
#include "veskox/render/material.h"
#include "veskox/utility/rtti.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace vko {
class RenderTemplate;
class Texture;
} // namespace vko

namespace vko_gui {

class Workspace;

// An axis-aligned box that starts invalid (max below min) and takes the
// first point it is given.
struct Bounds {
    vko::Vector3 max{-1, -1, -1};
    vko::Vector3 min{1, 1, 1};

    bool valid() const { return max.x >= min.x && max.y >= min.y && max.z >= min.z; }
    void add(const vko::Vector3 &p);
};

class WorkspaceObject : public vko::RTTI {
public:
    static constexpr uint32_t TYPE_ID = 0xAA81ED57;

    struct Interface {
        float x = 0, y = 0, width = 0, height = 0;
        // Effectively unbounded.
        float clip_x = -1e10f, clip_y = -1e10f, clip_width = 2e10f, clip_height = 2e10f;
        int32_t layer = 0;
        std::array<float, 4> color{1, 1, 1, 1};
        vko::idstring render_template_name;
        // The render-template database's version at the last look-up.
        int32_t template_generation = 0;
        vko::RenderTemplate *render_template = nullptr;
        // "normal" blending; "add" is (source alpha, one), "mul" (destination colour, zero).
        int32_t source_blend = vko::BLEND_SOURCE_ALPHA;
        int32_t destination_blend = vko::BLEND_INVERSE_SOURCE_ALPHA;
        int32_t address_mode = vko::ADDRESS_CLAMP; // or ADDRESS_WRAP
    };

    class ShaderParameters;

    explicit WorkspaceObject(Workspace *workspace);
    WorkspaceObject(const WorkspaceObject &) = delete;
    WorkspaceObject &operator=(const WorkspaceObject &) = delete;
    ~WorkspaceObject() override;

    bool is_kind_of(uint32_t type_id) const override { return type_id == TYPE_ID; }
    uint32_t type_id() const override { return TYPE_ID; }

    // Always invalidates.
    virtual void set_rect(float x, float y, float width, float height);
    // Marks the triangles as changed for whoever draws them.
    virtual void invalidate() = 0;
    // Exactly 3 × triangle_count(part) vertices of gui_vertex_size(uv_channel_count()) bytes.
    virtual void write_vertices(uint8_t *buffer, int32_t part) = 0;
    virtual int32_t triangle_count(int32_t part) const = 0;
    virtual vko::Texture *texture(int32_t channel, int32_t part) const;
    virtual vko::Material *material() const { return nullptr; }
    virtual uint32_t uv_channel_count() const = 0;
    // Stores the kind's rotation (radians); the base has none to store.
    virtual void set_rotation(float radians);

    // The same colour again (a NaN never equals): nothing.
    void set_color(float r, float g, float b, float a);
    void set_layer(int32_t layer);
    // Invalidate only when merged: blend and wrap state split atoms, they
    // do not change triangles. Blend factors and address modes are the
    // device's (device/blendfactor.h).
    void set_blend_mode(int32_t source, int32_t destination);
    void set_wrap_mode(int32_t address_mode);
    void set_render_template(vko::idstring name);
    // "VertexColor" and "VertexColorTextured" follow whether the kind has a
    // texture; any other template is left alone.
    void update_default_template();

    // Made on demand for every missing part up to this one; owned here.
    ShaderParameters *shader_parameters(int32_t part);
    // The sort key: -layer on the screen, else the view depth of the
    // workspace's origin less a step per layer.
    float depth() const;
    // The rectangle's corners through the workspace's world matrix (and
    // billboard turn); an empty box for a rectangle that is not finite.
    Bounds world_bounds() const;
    // Wholly behind one plane of the current camera's view volume; never on
    // the screen.
    bool outside_view() const;

    Workspace *workspace() const { return _workspace; }
    // The base record: the game copy, which callers write (the clip comes
    // from the parent panel), and what the render side reads.
    vko::InterfaceHelper<Interface> &record() { return _if; }
    const Interface &render_record() const { return _if.render(); }
    void queue() { vko::notify_render_state(&_if, 0); }
    // Raised by each invalidation of a drawn kind.
    uint32_t geometry_version() const { return _geometry_version; }

protected:
    // Whether the game copy of the kind's record holds a texture.
    virtual bool has_texture() const { return false; }
    void raise_geometry_version() { ++_geometry_version; }
    bool merged() const;
    // The rectangle's four corners in world space.
    void world_corners(vko::Vector3 (&corners)[4]) const;

private:
    vko::InterfaceHelper<Interface> _if;
    Workspace *_workspace;
    std::vector<std::unique_ptr<ShaderParameters>> _shader_parameters;
    uint32_t _geometry_version = 0;
};

// What a renderer asks of one part of a workspace object: its blend and
// wrap state, textures and material from the object, the workspace's
// world matrix, and the view and projection of its placement (the screen
// flattens every z to 0).
class WorkspaceObject::ShaderParameters : public vko::ShaderParameterSource,
                                          public vko::TransformSP,
                                          public vko::RasterizerSPConfigurable {
public:
    ShaderParameters(WorkspaceObject &owner, Workspace &workspace, int32_t part);

    vko::RasterizerSP *rasterizer_sp() override;
    vko::TransformSP *transform_sp() override { return this; }
    vko::Texture *texture(int channel) override;
    vko::Material *material() override;

    int32_t query_3() const override;
    int32_t query_4() const override;
    int32_t query_5(int32_t unused) const override;

    const vko::Matrix4 &object_matrix() override;
    const vko::Matrix4 &view_matrix() override;
    const vko::Matrix4 &projection_matrix() override;

    int32_t part() const { return _part; }

private:
    // A material shader that takes its material when asked.
    class MaterialShader : public vko::Material::Shader {
    public:
        void use(vko::Material *material) { set_shader_material(material); }
    };

    WorkspaceObject &_owner;
    Workspace &_workspace;
    MaterialShader _shader;
    int32_t _part;
};

// The drawable kinds: one more record each, a render template to start
// with, and one way to invalidate.
template <class Record> class WorkspaceKind : public WorkspaceObject {
public:
    vko::InterfaceHelper<Record> &kind_record() { return _record; }
    const Record &render_kind_record() const { return _record.render(); }
    const Record &kind_record_game() const { return _record.game(); }
    void queue_kind() { vko::notify_render_state(&_record, 0); }

    void invalidate() override { raise_geometry_version(); }
    void set_rotation(float radians) override
    {
        _record.game().rotation = radians;
        queue_kind();
        invalidate();
    }

protected:
    WorkspaceKind(Workspace *workspace, vko::idstring initial_template) : WorkspaceObject(workspace)
    {
        set_render_template(initial_template);
    }

private:
    vko::InterfaceHelper<Record> _record;
};

// The drawable of a GUI unit: nothing to draw.
class EmptyWorkspaceObject : public WorkspaceObject {
public:
    using WorkspaceObject::WorkspaceObject;

    void invalidate() override {}
    void write_vertices(uint8_t *, int32_t) override {}
    int32_t triangle_count(int32_t) const override { return 0; }
    uint32_t uv_channel_count() const override { return 0; }
};

} // namespace vko_gui
