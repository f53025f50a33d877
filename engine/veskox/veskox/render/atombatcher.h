#pragma once

// Draws the atoms of many model instances that share one mesh range and
// material as a few instanced draws. Instances queue their atoms every
// frame; the batcher sorts them nearest first, packs them into batches of
// at most the struct's instances per batch (atoms of one batch agree in
// template and material parameters), refills each batch's per-instance
// lists and submits one atom per batch. Hardware mode (the build's) draws
// the source mesh with a stream of instance numbers; software mode
// replicates the mesh with the instance number in the fourth position
// component. Batches and their scopes are pooled and reused; the shared
// instance stream only grows.
//
// Main thread only, inside the frame's render phase.

#include "veskox/device/geometryproducer.h"
#include "veskox/device/instancesp.h"
#include "veskox/render/instanceparameters.h"
#include "veskox/render/model.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace vko {

class GeometryAccessor;
class RenderDevice;
class RenderTemplate;

namespace atombatcher {

class AtomBatcher;
class AtomBatcherManager;

// Instance numbers 0, 1, 2, ... as one float each.
class HWGeometry final : public GeometryProducer {
public:
    static constexpr uint32_t TYPE_ID = 0x21DC394E;

    explicit HWGeometry(const AtomBatcher &owner) : _owner(owner) {}
    bool is_kind_of(uint32_t type_id) const override { return type_id == TYPE_ID || GeometryProducer::is_kind_of(type_id); }
    uint32_t type_id() const override { return TYPE_ID; }
    void declaration(std::vector<ChannelDescriptor> &channels, uint32_t &vertex_count) override;
    void fill(void *destination, uint32_t first_vertex, uint32_t vertex_count) override;
    void bump() { raise_version(); }

private:
    const AtomBatcher &_owner;
};

// capacity copies of the distinct vertices, positions widened to four
// floats that carry the instance number.
class SWGeometry final : public GeometryProducer {
public:
    explicit SWGeometry(const AtomBatcher &owner) : _owner(owner) {}
    void declaration(std::vector<ChannelDescriptor> &channels, uint32_t &vertex_count) override;
    void fill(void *destination, uint32_t first_vertex, uint32_t vertex_count) override;
    void bump() { raise_version(); }

private:
    const AtomBatcher &_owner;
};

class AtomBatcher {
public:
    class Batch;

    // capacity copies of one instance's indices, copy k offset by k times
    // the distinct vertices.
    class Indices final : public IndexProducer {
    public:
        explicit Indices(const AtomBatcher &owner) : _owner(owner) {}
        void declaration(uint32_t &primitive_kind, uint32_t &index_count) override;
        void fill(uint16_t *destination, uint32_t first_index, uint32_t index_count) override;
        void bump() { raise_version(); }

    private:
        const AtomBatcher &_owner;
    };

    // The atom's mesh range is the one every instance draws; `hardware` is
    // false only where software mode is wanted.
    AtomBatcher(AtomBatcherManager &manager, const RenderAtomRecord &atom, const InstanceParameters &structure,
                idstring render_template_name, bool hardware = true);
    ~AtomBatcher();
    AtomBatcher(const AtomBatcher &) = delete;
    AtomBatcher &operator=(const AtomBatcher &) = delete;

    // Joins the frame's render list with the slot's first atom.
    void queue(RenderAtomRecord *atom, int32_t pass_slot);
    // For the next render only; a null template is a failed check.
    void set_render_template_override(RenderTemplate *render_template);
    // Sorts, places and draws the slot's atoms, then forgets them.
    void render(RenderDevice *device, int32_t pass_slot);

    idstring name() const;
    void set_name(idstring name);
    uint32_t instances_per_batch() const;
    int32_t capacity() const;
    int32_t vertices_per_instance() const;
    int32_t indices_per_instance() const;
    uint32_t mesh_vertex_count() const;
    bool hardware_instancing() const;
    const std::vector<uint16_t> &instance_indices() const;
    const std::vector<uint16_t> &distinct_vertices() const;
    const InstanceParameters &instance_parameters() const;
    RenderTemplate *render_template() const;
    RenderTemplate *render_template_override() const;
    GeometryProducer &instance_stream();
    Indices &indices();
    GeometryAccessor *mesh_accessor() const;
    // Every batch made, in creation order, and those this frame uses.
    const std::vector<std::unique_ptr<Batch>> &batches() const;
    const std::vector<Batch *> &batches_in_use() const;

    struct State;

private:
    friend class Batch;

    void prepare_hardware(const RenderAtomRecord &atom);
    void prepare_software(const RenderAtomRecord &atom);
    void place(RenderAtomRecord *atom, int32_t pass_slot);
    void resolve_render_template();
    // Doubling while below half the limit, then one at a time.
    void grow();

    std::unique_ptr<State> _state;
};

// One draw's worth of instances per pass slot.
class AtomBatcher::Batch {
public:
    class RenderScope;

    explicit Batch(AtomBatcher &owner) : _owner(owner) {}
    ~Batch();

    // Whether the atom joined: room left, and the same template and
    // material parameters as the scope's first atom.
    bool add(RenderAtomRecord *atom, int32_t pass_slot);
    // Null when the batch never had a scope for the slot.
    RenderScope *scope(int32_t pass_slot) const;
    AtomBatcher &owner() const { return _owner; }

private:
    AtomBatcher &_owner;
    std::vector<std::unique_ptr<RenderScope>> _scopes;
};

class AtomBatcher::Batch::RenderScope {
public:
    // What the device asks of the scope's draw: every instance's values
    // from the lists, an identity object matrix, the instance counts, and
    // the first atom's answers to everything else.
    class ShaderParameters final : public ShaderParameterSource, public TransformSP, public InstanceSP {
    public:
        ShaderParameters(const AtomBatcher &owner, const InstanceParameters &parameters)
            : parameters(parameters), _owner(owner)
        {
        }

        RasterizerSP *rasterizer_sp() override { return first()->rasterizer_sp(); }
        TransformSP *transform_sp() override { return this; }
        LightSP *light_sp() override { return first()->light_sp(); }
        MatrixBlendingSP *matrix_blending_sp() override { return first()->matrix_blending_sp(); }
        Texture *texture(int channel) override { return first()->texture(channel); }
        CustomSP *custom_sp() override { return &parameters; }
        BoundingVolumeSP *bounding_volume_sp() override { return first()->bounding_volume_sp(); }
        Material *material() override { return first()->material(); }
        InstanceSP *instance_sp() override { return this; }

        const Matrix4 &object_matrix() override { return Matrix4::identity(); }
        const Matrix4 &view_matrix() override;
        const Matrix4 &projection_matrix() override;

        uint32_t query_0() override { return instance_count; }
        uint32_t query_1() override { return 1; }
        uint32_t query_2() override { return static_cast<uint32_t>(_owner.indices_per_instance()); }
        uint32_t query_3() override { return _owner.mesh_vertex_count(); }

        InstanceParameters parameters;
        RenderAtomRecord *first_atom = nullptr;
        uint32_t instance_count = 0;

    private:
        ShaderParameterSource *first();

        const AtomBatcher &_owner;
    };

    explicit RenderScope(Batch &batch);

    void render(RenderDevice *device);
    std::vector<RenderAtomRecord *> &atoms() { return _atoms; }
    const RenderAtomRecord &submitted_atom() const { return _atom; }
    ShaderParameters &shader_parameters() { return _parameters; }

private:
    Batch &_batch;
    std::vector<RenderAtomRecord *> _atoms;
    ShaderParameters _parameters;
    RenderAtomRecord _atom;
};

} // namespace atombatcher
} // namespace vko
