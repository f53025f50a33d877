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
    auto bucket = std::find_if(buckets.begin(), buckets.end(), fits); // the first with room: few merged models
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
    uint16_t low = from[0], high = from[0];
    for (size_t i = 1; i < count; ++i) { // plain min and max: the loop vectorises
        low = std::min(low, from[i]);
        high = std::max(high, from[i]);
    }
    const int64_t index = int64_t(high) + base;
    VKO_ASSERT_AT(SOURCE, INDEX_RANGE_LINE, index >= 0 && index < 65536,
                  "does not handle atom splitting due to too many vertices for the moment..");
    const size_t at = out.size();
    out.resize(at + count);
    uint16_t *const to = out.data() + at;
    const uint16_t moved_by = uint16_t(base); // the highest fits, so no index wraps
    for (size_t i = 0; i < count; ++i)
        to[i] = uint16_t(from[i] + moved_by);
    lowest = std::min(lowest, uint32_t(low) + base);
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
    if (_locks.count(name) != 0) { // the first lock stands: its sources are hidden already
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
    found->second->set_enabled(false); // the merged copies leave the device before the sources show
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
        if (model->has_bones() || !lockable(*model, name)) // a skin moves: a merged copy could not follow
            continue;
        // One merged model per lightmap and flags: a merged model draws with one of each.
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
    _culling_group = culling_manager.create_group(nullptr, 1, true, nullptr, nullptr); // the default viewport's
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
    // A disabled lock gives its buffers back; the merge itself is kept for the next enable.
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

using Lanes = float __attribute__((vector_size(16)));

// Floats go one by one, never a vector through the stack: its parts stored
// apart and loaded whole (or the reverse) stall the load for longer than the
// arithmetic takes.
float float_at(const uint8_t *p, int k)
{
    float f;
    std::memcpy(&f, p + 4 * k, 4);
    return f;
}

void set_float_at(uint8_t *p, int k, float f)
{
    std::memcpy(p + 4 * k, &f, 4);
}

// The elements [first, first + count) of a view, as a view of their own.
ChannelView span(const ChannelView &view, uint32_t first, uint32_t count)
{
    ChannelView part = view;
    if (count != 0) // an empty span may start past the end; its base stays
        part.base += size_t(first) * view.stride;
    part.count = count;
    return part;
}

// Vectors moved by the rows; a point also by the translation. The sums run
// in the order of Matrix4's own transforms, so every lane is the float it
// computes, and a vector adds no zero that would turn -0 into +0. Pointers
// and strides sit in locals: the byte stores could alias the views.
template <bool POINT> void transform_elements(const ChannelView &in, const ChannelView &out, const Lanes (&rows)[4])
{
    const uint8_t *const source = in.element(0);
    uint8_t *const destination = out.element(0);
    const size_t source_stride = in.stride, destination_stride = out.stride, count = in.count;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *const from = source + i * source_stride;
        Lanes r = float_at(from, 0) * rows[0] + float_at(from, 1) * rows[1] + float_at(from, 2) * rows[2];
        if constexpr (POINT)
            r += rows[3];
        uint8_t *const to = destination + i * destination_stride;
        for (int k = 0; k < 3; ++k)
            set_float_at(to, k, r[k]);
    }
}

void scale_coordinates(const ChannelView &in, const ChannelView &out, Vector3 scale, Vector3 offset)
{
    const uint8_t *const source = in.element(0);
    uint8_t *const destination = out.element(0);
    const size_t source_stride = in.stride, destination_stride = out.stride, count = in.count;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *const from = source + i * source_stride;
        uint8_t *const to = destination + i * destination_stride;
        set_float_at(to, 0, float_at(from, 0) * scale.x + offset.x);
        set_float_at(to, 1, float_at(from, 1) * scale.y + offset.y);
    }
}

// Copies the vertices [from, to) of a source, whose first vertex lands at
// `at` in the destination, moved by the placement and into the shared
// lightmap.
struct SourceCopy {
    const VertexStream &source;
    const VertexStream &destination;
    uint32_t from, to, at;

    // The pair of views of a semantic both streams have, cut to the copied
    // vertices; false without one. Raises when either holds elements
    // smaller than `needed` bytes.
    bool pair(uint32_t semantic, size_t needed, ChannelView &in, ChannelView &out) const
    {
        if (!source.has(semantic) || !destination.has(semantic))
            return false;
        in = source.channel(semantic);
        check_element_size(in, needed);
        out = destination.channel(semantic);
        check_element_size(out, needed);
        cut(in, out);
        return true;
    }

    void cut(ChannelView &in, ChannelView &out) const
    {
        const uint32_t count = std::min(to, in.count) - std::min(from, std::min(to, in.count));
        in = span(in, from, count);
        out = span(out, at, count);
    }

    template <bool POINT> void transform(uint32_t semantic, const Lanes (&rows)[4]) const
    {
        ChannelView in, out;
        if (pair(semantic, sizeof(Vector3), in, out))
            transform_elements<POINT>(in, out, rows);
    }

    void lightmap(Vector3 scale, Vector3 offset) const
    {
        ChannelView in, out;
        if (pair(SEM_LIGHTMAP_UV, sizeof(UV), in, out))
            scale_coordinates(in, out, scale, offset);
    }

    // Other channels keep their bytes; a narrower element on either side
    // limits what is copied, and the rest of a wider one stays as it was.
    void copy(const ChannelView &view) const
    {
        ChannelView in = source.moved(view), out = destination.channel(view.descriptor.semantic);
        const size_t size = std::min(in.element_size(), out.element_size());
        cut(in, out);
        copy_channel(in, out, size, false);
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
            // From the source's frame into the merged model's, which stands at the sources' centre.
            const Matrix4 m = entry.model->world_matrix() * inverse_placement;
            Lanes rows[4];
            std::memcpy(rows, m.m, sizeof rows);
            copy.transform<true>(SEM_POSITION, rows);
            for (uint32_t semantic : {SEM_NORMAL, SEM_TANGENT, SEM_BINORMAL})
                copy.transform<false>(semantic, rows);
            Material *material = entry.model->materials().empty() ? nullptr : entry.model->materials().front();
            const Vector3 scale = material ? material->vector(LIGHTMAP_SCALE) : Vector3(1, 1, 0);
            const Vector3 offset = material ? material->vector(LIGHTMAP_OFFSET) : Vector3();
            copy.lightmap(scale, offset); // each source's part of the shared lightmap, as its material placed it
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
    // Placed at the centre of the sources: culling and depth sorting treat the merge as one object there.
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
    _geometry->source_list.reserve(_sources.size());
    std::vector<ChannelDescriptor> declared; // one buffer for every source's declaration
    for (Model *source : _sources) {
        source->set_visibility(false); // the merged copy draws it from now on
        const RenderAtomRecord &first = source->atoms().front();
        GeometryProducer *producer = first.geometry_producers.front();
        declared.clear();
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
        // Materials that render alike share one atom: fewer draw calls are the point of a lock.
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
        if (_lock.min_depth > depth + reach || depth - reach > _lock.max_depth) // wholly outside the range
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
