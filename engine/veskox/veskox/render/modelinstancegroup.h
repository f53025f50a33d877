#pragma once

// One model drawn many times in one draw by replicating its mesh on the
// CPU: for every instance matrix the group writes a transformed copy of the
// source vertices and an offset copy of the source indices into its own
// producers, and submits a single atom. The model groups of particle
// effects hand it their matrix lists. One 16-bit index list covers all
// instances, so the count is capped to what such a list can address.

#include "veskox/device/geometry.h"
#include "veskox/device/geometryproducer.h"
#include "veskox/render/model.h"
#include "veskox/render/renderableobject3d.h"

#include <cstdint>
#include <vector>

namespace vko {

class ModelInstanceGroup : public RenderableObject3D {
public:
    // The transformed copies, instance after instance.
    class Geometry final : public GeometryProducer {
    public:
        explicit Geometry(ModelInstanceGroup &group) : _group(group) {}
        void declaration(std::vector<ChannelDescriptor> &channels, uint32_t &vertex_count) override;
        // Only the whole list from its start.
        void fill(void *destination, uint32_t vertex_offset, uint32_t vertices) override;
        void bump() { raise_version(); }

    private:
        ModelInstanceGroup &_group;
    };
    // The source indices once per instance, each copy offset by the
    // source's vertex count.
    class GIndices final : public IndexProducer {
    public:
        explicit GIndices(ModelInstanceGroup &group) : _group(group) {}
        void declaration(uint32_t &primitive_kind, uint32_t &index_count) override;
        void fill(uint16_t *destination, uint32_t index_offset, uint32_t vertices) override;

    private:
        ModelInstanceGroup &_group;
    };

    static constexpr uint32_t INSTANCE_LISTS_CHANGED = 4; // render-state flag

    // The source is unlinked and put at the origin, so that the instance
    // matrices are world matrices; its mesh stays in CPU memory.
    ModelInstanceGroup(Model &source, bool deferred);
    ModelInstanceGroup(const ModelInstanceGroup &) = delete;
    ModelInstanceGroup &operator=(const ModelInstanceGroup &) = delete;
    ~ModelInstanceGroup() override;

    // The list stays the caller's; a deferred group copies it at the next
    // render-side sync.
    void add_instance_list(const std::vector<Matrix4> *list);
    void sync(uint32_t flags) override;

    // The matrices held, capped to what 16-bit indices address; the first
    // time the cap bites a warning is written.
    uint32_t size();
    void render(RenderDevice *device) override;

    const RenderAtomRecord &atom() const { return _atom; }
    const std::vector<uint16_t> &source_indices() const { return _indices; }
    uint32_t source_vertex_count() const { return _source_geometry.vertex_count(); }
    Geometry &vertex_producer() { return _vertex_producer; }
    GIndices &index_producer() { return _index_producer; }

private:
    // The first `count` matrices of the lists drawn now, in list order.
    const std::vector<Matrix4> &drawn_matrices(uint32_t count);

    vko::Geometry _source_geometry;
    Geometry _vertex_producer;
    GIndices _index_producer;
    uint32_t _template_version = UINT32_MAX;
    RenderAtomRecord _atom;
    std::vector<uint16_t> _indices;
    bool _warned = false;
    bool _deferred;
    std::vector<const std::vector<Matrix4> *> _instance_lists;
    std::vector<std::vector<Matrix4>> _render_copies;
    bool _reads_copies; // rendering threaded: the copies are drawn
    Model *_source;
    std::vector<Matrix4> _drawn; // scratch of drawn_matrices
};

} // namespace vko
