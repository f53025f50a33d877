#pragma once

// The model locks of a scene: named sets of static models that share a
// lightmap, merged into a few large models drawn in their place, optionally
// depth only and only within a range of view depths. Models are grouped by
// (lightmap texture, flags word) and each group is cut into buckets whose
// vertices fit 16-bit indices; every bucket becomes one merged model.

#include "veskox/collections/symboltable.h"
#include "veskox/device/geometryaccessor.h"
#include "veskox/device/geometryproducer.h"
#include "veskox/device/shaderparametersource.h"
#include "veskox/math/matrix4.h"
#include "veskox/render/model.h"
#include "veskox/utility/autoptr.h"

#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace vko {

class CullingGroup;
class CullingManager;
class RenderDevice;
class Texture;

class ModelLocker {
public:
    // -1 from scripts: no bound on that side.
    static constexpr float UNBOUNDED = -1.0f;

    class Lock;

    // Takes the device of the render-device resource interface, if any.
    explicit ModelLocker(CullingManager &culling_manager);
    ~ModelLocker();
    ModelLocker(const ModelLocker &) = delete;
    ModelLocker &operator=(const ModelLocker &) = delete;

    // A name in use logs an error and locks nothing. The depths are the
    // scripts' numbers: UNBOUNDED gives the lowest or largest float. A merge
    // that raises leaves no lock behind.
    void lock(idstring name, const std::vector<Model *> &models, bool depth_only, float min_depth, float max_depth);
    // An unknown name does nothing.
    void set_lock_enable(idstring name, bool enabled);
    // Shows the sources again; an unknown name does nothing.
    void unlock(idstring name);
    // Every lock goes without being switched off or showing its sources:
    // the scene unloads next.
    void unlock_all();

    // Null for an unknown name.
    const Lock *find(idstring name) const;
    size_t size() const { return _locks.size(); }

private:
    RenderDevice *_device;
    CullingManager &_culling_manager;
    std::map<idstring, std::unique_ptr<Lock>> _locks;
};

class ModelLocker::Lock {
public:
    class MergedModel;

    Lock(RenderDevice *device, CullingManager &culling_manager, idstring name, const std::vector<Model *> &models,
         bool depth_only, float min_depth, float max_depth);
    ~Lock();
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

    // Shows or hides the merged models and prepares or releases their
    // producers on the device; nothing when unchanged.
    void set_enabled(bool enabled);
    bool enabled() const { return _enabled; }
    // Makes every source model visible again.
    void restore_sources();

    const std::vector<std::unique_ptr<MergedModel>> &merged_models() const { return _merged_models; }
    CullingGroup &culling_group() const { return *_culling_group; }

    const bool depth_only;
    const float min_depth;
    const float max_depth;
    const bool has_depth_range; // false when both sides are unbounded

private:
    RenderDevice *_device;
    bool _enabled = false; // a new lock is not
    std::vector<std::unique_ptr<MergedModel>> _merged_models;
    std::unique_ptr<CullingGroup> _culling_group;
};

// The vertices of a merged model: each source's first-atom vertices moved
// from the source's world into the merged model's space, in bucket order.
// One CPU accessor per distinct source producer; they are kept until the
// producer goes, so that the vertices can be filled again after a lock was
// disabled and enabled.
class LockerGeometry final : public GeometryProducer {
public:
    struct Source {
        GeometryAccessor *accessor;
        Model *model;
        uint32_t vertex_count; // what its producer declares
    };

    ~LockerGeometry() override;

    void declaration(std::vector<ChannelDescriptor> &channels, uint32_t &vertex_count) override;
    void fill(void *destination, uint32_t first_vertex, uint32_t vertex_count) override;
    // Releases every accessor and forgets them.
    void release_sources();

    // The accessor of a source producer, made once through the device.
    GeometryAccessor &accessor_of(RenderDevice *device, GeometryProducer *producer, IndexProducer *indices);

    uint32_t vertex_count = 0;
    std::vector<ChannelDescriptor> channels;
    std::vector<Source> source_list;
    Matrix4 inverse_placement;

private:
    std::map<GeometryProducer *, AutoPtr<GeometryAccessor>> _accessors;
};

class ModelLocker::Lock::MergedModel final : public Model {
public:
    // Answers "lightmap_texture" with the lock key's texture, and the
    // identity placement for "lightmap_scale" and "lightmap_offset": the
    // merged coordinates already lie in the shared lightmap.
    class LightmapSP final : public StaticCustomSPSet<LightmapSP> {
    public:
        static void fill_names(std::map<idstring, uint32_t> &names);
        const Texture *texture(idstring name) override;
        const Vector3 &vector(idstring name) override;

        const Texture *lightmap = nullptr;
    };

    MergedModel(Lock &lock, idstring name, std::vector<Model *> sources);
    ~MergedModel() override;

    // Places the model over its sources, hides them, merges their vertices
    // and indices with one atom per group of materials that render alike.
    // Raises when a source cannot be read or an index does not fit 16 bits.
    void build(RenderDevice *device, const Texture *lightmap, uint32_t flags);
    // A translation to the centre of the sources' world box.
    void place();
    void show_sources();

    // Skipped outside the lock's depth range; depth only with the
    // "depth_only" template.
    void render(RenderDevice *device) override;

    LockerGeometry &geometry() { return *_geometry; }
    IndexProducer &index_producer_of() { return *_index_producer; }
    const std::vector<Model *> &sources() const { return _sources; }
    const LightmapSP &lightmap_sp() const { return _lightmap_sp; }

private:
    struct Merge;
    void merge_indices(Merge &merge);

    Lock &_lock;
    std::unique_ptr<LockerGeometry> _geometry;
    std::unique_ptr<Topology> _topology;
    std::unique_ptr<TopologyIP> _index_producer;
    LightmapSP _lightmap_sp;
    std::vector<Model *> _sources; // not owned
};

} // namespace vko
