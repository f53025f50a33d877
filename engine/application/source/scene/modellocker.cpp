#include "scene/modellocker.h"

#include "scene/cullingmanager.h"

#include "veskox/device/geometryaccessor.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/rendertemplatedatabase.h"
#include "veskox/device/vertexstream.h"
#include "veskox/render/material.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/vesko.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

namespace vko {

namespace {

// The lines the merge's two internal checks report, kept as the engine
// has always reported them.
constexpr const char SOURCE[] = "modellocker";
constexpr int UNREADABLE_SOURCE_LINE = 645;
constexpr int INDEX_RANGE_LINE = 724;

// One merged model draws with 16-bit indices.
constexpr uint32_t INDEX_LIMIT = 65536;

const idstring LIGHTMAP_TEXTURE("lightmap_texture");
const idstring LIGHTMAP_SCALE("lightmap_scale");
const idstring LIGHTMAP_OFFSET("lightmap_offset");
constexpr uint32_t SEM_LIGHTMAP_UV = SEM_UV0 + 3;

// A lock's models of one key, cut so that each merged model's vertices fit
// 16-bit indices.
struct Bucket {
    std::vector<Model *> models;
    uint32_t vertex_total = 0;
};
using Key = std::pair<const Texture *, uint32_t>; // lightmap texture, flags word

const Texture *lightmap_of(const Model &model)
{
    Material *material = model.materials().empty() ? nullptr : model.materials().front();
    return material != nullptr ? material->texture(LIGHTMAP_TEXTURE) : nullptr;
}

// The producers a model's atoms draw from; the merge reads one per source.
size_t geometry_producer_count(const Model &model)
{
    std::set<GeometryProducer *> producers;
    for (const RenderAtomRecord &atom : model.atoms())
        producers.insert(atom.geometry_producers.begin(), atom.geometry_producers.end());
    return producers.size();
}

// Whether the model may be merged; a warning says why not.
bool lockable(const Model &model, idstring lock)
{
    if (geometry_producer_count(model) != 1) {
        WRN << "[ModelLocker] Model: " << model.name().c_str()
            << " does not draw from one geometry producer, left out of lock: " << lock.c_str() << std::endl;
        return false;
    }
    if (model.vertex_count() >= INDEX_LIMIT) {
        WRN << "[ModelLocker] Model: " << model.name().c_str() << " has " << model.vertex_count()
            << " vertices, too many for one merged model, left out of lock: " << lock.c_str() << std::endl;
        return false;
    }
    return true;
}

void place_in_bucket(std::vector<Bucket> &buckets, Model *model)
{
    const uint32_t count = model->vertex_count();
    auto fits = [count](const Bucket &bucket) { return bucket.vertex_total + count < INDEX_LIMIT; };
    auto bucket = std::find_if(buckets.begin(), buckets.end(), fits);
    if (bucket == buckets.end())
        bucket = buckets.emplace(buckets.end());
    bucket->models.push_back(model);
    bucket->vertex_total += count;
}

float lowest_if_unbounded(float depth)
{
    return depth == ModelLocker::UNBOUNDED ? std::numeric_limits<float>::lowest() : depth;
}

float largest_if_unbounded(float depth)
{
    return depth == ModelLocker::UNBOUNDED ? std::numeric_limits<float>::max() : depth;
}

// Transposed rotation, translation -t x R^T: placements are rigid.
Matrix4 rigid_inverse(const Matrix4 &m)
{
    Matrix4 inverse;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            inverse.m[r][c] = m.m[c][r];
    inverse.set_translation(-inverse.transform_vector(m.translation()));
    return inverse;
}

bool render_alike(Material *a, Material *b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    return a == b || a->same_render_setup(*b);
}

struct UV {
    float u, v;
};

// Appends a source atom's indices moved by its source's vertex base,
// widening [lowest, highest]; the highest decides whether all of them fit
// 16 bits.
void append_indices(std::vector<uint16_t> &out, const uint16_t *from, size_t count, uint32_t base, uint32_t &lowest,
                    uint32_t &highest)
{
    if (count == 0)
        return;
    const auto [low, high] = std::minmax_element(from, from + count);
    const int64_t index = int64_t(*high) + base;
    VKO_ASSERT_AT(SOURCE, INDEX_RANGE_LINE, index >= 0 && index < 65536,
                  "does not handle atom splitting due to too many vertices for the moment..");
    const size_t at = out.size();
    out.resize(at + count);
    for (size_t i = 0; i < count; ++i)
        out[at + i] = uint16_t(from[i] + base);
    lowest = std::min(lowest, uint32_t(*low) + base);
    highest = std::max(highest, uint32_t(index));
}

} // namespace

// ---------------------------------------------------------------- locker

ModelLocker::ModelLocker(CullingManager &culling_manager)
    : _device(RenderDeviceResourceInterface::instance() ? RenderDeviceResourceInterface::instance()->device()
                                                         : nullptr),
      _culling_manager(culling_manager)
{
}

ModelLocker::~ModelLocker() = default;

void ModelLocker::lock(idstring name, const std::vector<Model *> &models, bool depth_only, float min_depth,
                       float max_depth)
{
    if (_locks.count(name) != 0) {
        ERR << "[ModelLocker] Failed locking models, a lock with name: " << name.c_str()
            << " already exists. Failed locking models." << std::endl;
        return;
    }
    auto lock = std::make_unique<Lock>(_device, _culling_manager, name, models, depth_only, min_depth, max_depth);
    _locks.emplace(name, std::move(lock));
}

void ModelLocker::set_lock_enable(idstring name, bool enabled)
{
    const auto found = _locks.find(name);
    if (found == _locks.end())
        return;
    INF << "[ModelLocker] " << (enabled ? "enabling" : "disabling") << " lock: " << name.c_str() << std::endl;
    found->second->set_enabled(enabled);
}

void ModelLocker::unlock(idstring name)
{
    const auto found = _locks.find(name);
    if (found == _locks.end())
        return;
    INF << "[ModelLocker] Unlocking: " << name.c_str() << std::endl;
    found->second->set_enabled(false);
    found->second->restore_sources();
    _locks.erase(found);
}

void ModelLocker::unlock_all()
{
    _locks.clear();
}

const ModelLocker::Lock *ModelLocker::find(idstring name) const
{
    const auto found = _locks.find(name);
    return found != _locks.end() ? found->second.get() : nullptr;
}

// ---------------------------------------------------------------- lock

ModelLocker::Lock::Lock(RenderDevice *device, CullingManager &culling_manager, idstring name,
                        const std::vector<Model *> &models, bool depth_only, float min_depth, float max_depth)
    : depth_only(depth_only),
      min_depth(lowest_if_unbounded(min_depth)),
      max_depth(largest_if_unbounded(max_depth)),
      has_depth_range(min_depth != UNBOUNDED || max_depth != UNBOUNDED),
      _device(device)
{
    std::map<Key, std::vector<Bucket>> keys;
    for (Model *model : models) {
        if (model->has_bones() || !lockable(*model, name))
            continue;
        place_in_bucket(keys[Key(lightmap_of(*model), model->flags)], model);
    }
    INF << "[ModelLocker] Locked: " << name.c_str() << ". Lock resulted in " << keys.size() << " models."
        << std::endl;
    try {
        for (const auto &[key, buckets] : keys) {
            for (const Bucket &bucket : buckets) {
                _merged_models.push_back(std::make_unique<MergedModel>(*this, name, bucket.models));
                _merged_models.back()->build(device, key.first, key.second);
            }
        }
    } catch (...) {
        restore_sources(); // the lock is not entered: nothing of it stays hidden
        throw;
    }
    _culling_group = culling_manager.create_group(nullptr, 1, true, nullptr, nullptr);
    _culling_group->set_visible(true, false);
    for (const std::unique_ptr<MergedModel> &merged : _merged_models)
        _culling_group->add(merged.get());
}

// The group leaves the culling structure before its members go.
ModelLocker::Lock::~Lock()
{
    _culling_group.reset();
    _merged_models.clear();
}

void ModelLocker::Lock::set_enabled(bool enabled)
{
    if (enabled == _enabled)
        return;
    _enabled = enabled;
    _culling_group->set_visible(enabled, false);
    if (_device == nullptr)
        return;
    for (const std::unique_ptr<MergedModel> &merged : _merged_models) {
        if (enabled) {
            _device->prepare_geometry_producer(&merged->geometry());
            _device->prepare_index_producer(&merged->index_producer_of());
        } else {
            _device->release_geometry_producer(&merged->geometry());
            _device->release_index_producer(&merged->index_producer_of());
        }
    }
}

void ModelLocker::Lock::restore_sources()
{
    for (const std::unique_ptr<MergedModel> &merged : _merged_models)
        merged->show_sources();
}

// ---------------------------------------------------------------- geometry

LockerGeometry::~LockerGeometry()
{
    release_sources();
}

void LockerGeometry::declaration(std::vector<ChannelDescriptor> &out, uint32_t &count)
{
    out = channels;
    count = vertex_count;
}

GeometryAccessor &LockerGeometry::accessor_of(RenderDevice *device, GeometryProducer *producer,
                                              IndexProducer *indices)
{
    auto found = _accessors.find(producer);
    if (found == _accessors.end()) {
        AutoPtr<GeometryAccessor> accessor(device ? device->create_geometry_accessor(producer, indices) : nullptr);
        if (!accessor || !accessor->has_vertices())
            raise_assertion(SOURCE, UNREADABLE_SOURCE_LINE, "0", "");
        found = _accessors.emplace(producer, std::move(accessor)).first;
    }
    return *found->second;
}

void LockerGeometry::release_sources()
{
    _accessors.clear();
    source_list.clear();
}

namespace {

// Copies the vertices [from, to) of a source, whose first vertex lands at
// `at` in the destination, moved by M and into the shared lightmap.
struct SourceCopy {
    const VertexStream &source;
    const VertexStream &destination;
    uint32_t from, to, at;

    template <class T, class F> void each(uint32_t semantic, F &&change) const
    {
        if (!source.has(semantic) || !destination.has(semantic))
            return;
        const ChannelElements<T> in(source.channel(semantic)), out(destination.channel(semantic));
        const uint32_t end = std::min(to, in.size());
        for (uint32_t i = from; i < end; ++i)
            out.set(at + i - from, change(in.get(i)));
    }

    // Other channels keep their bytes; a narrower element on either side
    // limits what is copied, and the rest of a wider one stays as it was.
    void copy(const ChannelView &view) const
    {
        const ChannelView in = source.moved(view), out = destination.channel(view.descriptor.semantic);
        const size_t size = std::min(in.element_size(), out.element_size());
        const uint32_t end = std::min(to, in.count);
        for (uint32_t i = from; i < end; ++i)
            std::memcpy(out.element(at + i - from), in.element(i), size);
    }
};

bool moved_by_placement(uint32_t semantic)
{
    return semantic == SEM_POSITION || semantic == SEM_NORMAL || semantic == SEM_TANGENT ||
           semantic == SEM_BINORMAL || semantic == SEM_LIGHTMAP_UV;
}

} // namespace

void LockerGeometry::fill(void *destination, uint32_t first_vertex, uint32_t count)
{
    const VertexStream out(channels, destination, count);
    const uint32_t end = first_vertex + count;
    uint32_t base = 0;
    for (const Source &entry : source_list) {
        VertexStream &in = *entry.accessor->vertices();
        const uint32_t n = entry.vertex_count;
        const uint32_t from = std::max(base, first_vertex), to = std::min(base + n, end);
        if (from < to) {
            const SourceCopy copy{in, out, from - base, to - base, from - first_vertex};
            const Matrix4 m = entry.model->world_matrix() * inverse_placement;
            // By value: the writes into the buffer could alias a referenced matrix.
            copy.each<Vector3>(SEM_POSITION, [m](const Vector3 &p) { return m.transform_point(p); });
            for (uint32_t semantic : {SEM_NORMAL, SEM_TANGENT, SEM_BINORMAL})
                copy.each<Vector3>(semantic, [m](const Vector3 &v) { return m.transform_vector(v); });
            Material *material = entry.model->materials().empty() ? nullptr : entry.model->materials().front();
            const Vector3 scale = material ? material->vector(LIGHTMAP_SCALE) : Vector3(1, 1, 0);
            const Vector3 offset = material ? material->vector(LIGHTMAP_OFFSET) : Vector3();
            copy.each<UV>(SEM_LIGHTMAP_UV, [scale, offset](const UV &uv) {
                return UV{uv.u * scale.x + offset.x, uv.v * scale.y + offset.y};
            });
            for (const ChannelView &view : in.views()) {
                if (!moved_by_placement(view.descriptor.semantic) && out.has(view.descriptor.semantic))
                    copy.copy(view);
            }
        }
        base += n;
    }
}

// ---------------------------------------------------------------- merged model

void ModelLocker::Lock::MergedModel::LightmapSP::fill_names(std::map<idstring, uint32_t> &names)
{
    names[LIGHTMAP_TEXTURE] = 3;
    names[LIGHTMAP_SCALE] = 1;
    names[LIGHTMAP_OFFSET] = 1;
}

const Texture *ModelLocker::Lock::MergedModel::LightmapSP::texture(idstring name)
{
    return name == LIGHTMAP_TEXTURE ? lightmap : nullptr;
}

const Vector3 &ModelLocker::Lock::MergedModel::LightmapSP::vector(idstring name)
{
    static const Vector3 identity_scale(1, 1, 0), zero;
    return name == LIGHTMAP_SCALE ? identity_scale : zero;
}

// What the merge gathers from the sources before it writes indices: the
// materials in order of first use, and under each the atoms drawn with it
// with the vertex base of their source.
struct ModelLocker::Lock::MergedModel::Merge {
    struct Part {
        const RenderAtomRecord *atom;
        GeometryAccessor *accessor;
        uint32_t vertex_base;
    };
    struct Group {
        Material *representative;
        std::vector<Material *> members;
    };
    std::vector<Material *> materials;
    std::map<Material *, std::vector<Part>> parts;
    std::vector<Group> groups;
    size_t triangle_total = 0;
};

ModelLocker::Lock::MergedModel::MergedModel(Lock &lock, idstring name, std::vector<Model *> sources)
    : _lock(lock), _sources(std::move(sources))
{
    set_name(name);
}

ModelLocker::Lock::MergedModel::~MergedModel() = default;

void ModelLocker::Lock::MergedModel::place()
{
    constexpr float far = std::numeric_limits<float>::max();
    Vector3 low(far, far, far), high(-far, -far, -far);
    for (const Model *source : _sources) {
        const BoundingVolume &box = source->local_bounding_volume();
        for (int corner = 0; corner < 8; ++corner) {
            const Vector3 local(corner & 1 ? box.max.x : box.min.x, corner & 2 ? box.max.y : box.min.y,
                                corner & 4 ? box.max.z : box.min.z);
            const Vector3 world = source->world_matrix().transform_point(local);
            low = Vector3(std::min(low.x, world.x), std::min(low.y, world.y), std::min(low.z, world.z));
            high = Vector3(std::max(high.x, world.x), std::max(high.y, world.y), std::max(high.z, world.z));
        }
    }
    const Vector3 centre = (low + high) * 0.5f;
    Matrix4 placement = Matrix4::identity();
    placement.set_translation(centre);
    set_local_matrix(placement);
    BoundingVolume volume;
    volume.min = low - centre;
    volume.max = high - centre;
    volume.radius = std::max(volume.min.length(), volume.max.length());
    set_bounding_volume(volume);
}

void ModelLocker::Lock::MergedModel::build(RenderDevice *device, const Texture *lightmap, uint32_t flags_word)
{
    flags = flags_word;
    _lightmap_sp.lightmap = lightmap;
    place();
    update_animation();
    _geometry = std::make_unique<LockerGeometry>();
    _geometry->inverse_placement = rigid_inverse(world_matrix());

    Merge merge;
    uint32_t vertex_base = 0;
    for (Model *source : _sources) {
        source->set_visibility(false);
        const RenderAtomRecord &first = source->atoms().front();
        GeometryProducer *producer = first.geometry_producers.front();
        std::vector<ChannelDescriptor> declared;
        uint32_t n = 0;
        producer->declaration(declared, n);
        for (const ChannelDescriptor &channel : declared) {
            if (std::find(_geometry->channels.begin(), _geometry->channels.end(), channel) == _geometry->channels.end())
                _geometry->channels.push_back(channel);
        }
        GeometryAccessor &accessor = _geometry->accessor_of(device, producer, first.index_producer);
        _geometry->source_list.push_back({&accessor, source, n});
        for (size_t i = 0; i < source->atoms().size(); ++i) {
            Material *material = source->materials()[i];
            auto [entry, added] = merge.parts.try_emplace(material);
            if (added)
                merge.materials.push_back(material);
            entry->second.push_back({&source->atoms()[i], &accessor, vertex_base});
        }
        merge.triangle_total += accessor.has_indices() ? accessor.indices()->count / 3 : 0;
        vertex_base += n;
    }
    for (Material *material : merge.materials) {
        auto alike = std::find_if(merge.groups.begin(), merge.groups.end(), [material](const Merge::Group &group) {
            return render_alike(group.representative, material);
        });
        if (alike == merge.groups.end())
            alike = merge.groups.insert(merge.groups.end(), {material, {}});
        alike->members.push_back(material);
    }
    INF << "[ModelLocker]\t\tMaterials after merge: " << merge.groups.size() << std::endl;
    _geometry->vertex_count = vertex_base;
    _topology = std::make_unique<Topology>(3);
    _topology->indices.reserve(merge.triangle_total * 3);
    _index_producer = std::make_unique<TopologyIP>();
    _index_producer->set_topology(_topology.get());
    merge_indices(merge);
}

void ModelLocker::Lock::MergedModel::merge_indices(Merge &merge)
{
    std::vector<RenderAtomRecord> atoms;
    std::vector<Material *> representatives;
    for (const Merge::Group &group : merge.groups) {
        RenderAtomRecord atom;
        atom.geometry_producers = {_geometry.get()};
        atom.index_producer = _index_producer.get();
        atom.primitive_kind = 3;
        atom.first_index = _topology->index_count();
        uint32_t lowest = INDEX_LIMIT - 1, highest = 0;
        for (Material *material : group.members) {
            for (const Merge::Part &part : merge.parts[material]) {
                const GeometryAccessor::Indices *source = part.accessor->indices();
                const size_t count = size_t(part.atom->primitive_count) * 3;
                VKO_ASSERT(source != nullptr && part.atom->first_index + count <= source->count,
                           "a source atom's indices lie outside its index list");
                append_indices(_topology->indices, source->data + part.atom->first_index, count, part.vertex_base,
                               lowest, highest);
                atom.primitive_count += part.atom->primitive_count;
            }
        }
        atom.first_vertex = highest >= lowest ? lowest : 0;
        atom.vertex_count = highest >= lowest ? highest - lowest + 1 : 0;
        atoms.push_back(std::move(atom));
        representatives.push_back(group.representative);
    }
    assign_materials(atoms, representatives);
    add_custom_sp(&_lightmap_sp, idstring());
    apply_materials();
    rebuild_whole_atoms();
}

void ModelLocker::Lock::MergedModel::show_sources()
{
    for (Model *source : _sources)
        source->set_visibility(true);
}

void ModelLocker::Lock::MergedModel::render(RenderDevice *device)
{
    if (_lock.has_depth_range) {
        const float depth = view_depth(), reach = bounding_volume.radius;
        if (_lock.min_depth > depth + reach || depth - reach > _lock.max_depth)
            return;
    }
    if (!_lock.depth_only) {
        Model::render(device);
        return;
    }
    Vesko *root = Vesko::instance();
    render_with_template(device, root ? root->render_template_database().render_template(idstring("depth_only"))
                                      : nullptr);
}

} // namespace vko
