// The culling traversal: what one view of a culling manager draws, with the
// lights and ambient cubes of the lit objects it keeps. The working vectors
// are shared by every manager and keep their room from frame to frame.

#include "scene/cullingmanager.h"

#include "veskox/device/renderingenvironment.h"
#include "veskox/math/geometry.h"
#include "veskox/render/lightsorter.h"
#include "veskox/render/model.h"
#include "veskox/render/renderable.h"
#include "veskox/render/renderableobject3d.h"
#include "veskox/scene/camera.h"
#include "veskox/scene/light.h"
#include "veskox/scene/occlusionmanager.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <cmath>

namespace vko {

namespace {

using culling_manager::CullableObject;

// Records made by earlier traversals stay, with the room of their
// candidate vectors; count says how many this one uses.
struct RecordList {
    std::vector<LightRecord> records;
    size_t count = 0;

    LightRecord &add()
    {
        if (count == records.size())
            records.emplace_back();
        LightRecord &record = records[count++];
        record.candidates.clear();
        return record;
    }
};

struct Working {
    RecordList dynamic; // lit every frame against the ordinary lights
    RecordList moved;   // moved since their last ambient match
    std::vector<SweepPair> light_pairs;
    std::vector<SweepPair> ambient_pairs;
    bool busy = false;
};

// One set for every manager: traversals run where the renderer runs, one
// at a time.
Working g_working;

// An entry's oriented box in world space: its centre and its axes scaled
// to the half extents.
struct WorldBox {
    Vector3 centre;
    Vector3 axes[3];

    explicit WorldBox(const CullableObject &entry)
    {
        const Matrix4 &m = entry.transform;
        centre = m.transform_point((entry.box_min + entry.box_max) * 0.5f);
        const Vector3 half = (entry.box_max - entry.box_min) * 0.5f;
        axes[0] = m.row(0) * half.x;
        axes[1] = m.row(1) * half.y;
        axes[2] = m.row(2) * half.z;
    }
    // The largest n·(corner - centre) over the eight corners.
    float reach(const Vector3 &n) const
    {
        return std::fabs(dot(n, axes[0])) + std::fabs(dot(n, axes[1])) + std::fabs(dot(n, axes[2]));
    }
};

// Hidden when the sphere, or else every corner of the box, lies inside all
// five planes of one occluder.
bool occluded(const CullableObject &entry, const Vector3 &c, float r, const std::vector<OccluderFrustum> &occluders)
{
    for (const OccluderFrustum &volume : occluders) {
        size_t k = 0;
        float s = 0.0f;
        for (; k < 5; ++k) {
            s = dot(volume.planes[k].normal, c) - volume.planes[k].d;
            if (s > -r)
                break;
        }
        if (k == 5)
            return true;
        if (s > r) // the sphere lies outside this plane: not behind this occluder
            continue;
        const WorldBox box(entry);
        bool inside = true;
        for (const OccluderPlane &plane : volume.planes)
            if (dot(plane.normal, box.centre) - plane.d + box.reach(plane.normal) > 0.0f) {
                inside = false;
                break;
            }
        if (inside)
            return true;
    }
    return false;
}

bool casts_shadows(const Renderable *renderable)
{
    const auto *model = dynamic_cast<const Model *>(renderable);
    return model != nullptr && model->cast_shadows() && !model->shadows_disabled;
}

// Highest weight first, equal weights in the order found. The lists are
// short: an insertion sort, which needs no buffer.
void sort_by_weight(std::vector<LightSorter::Candidate> &candidates)
{
    for (size_t i = 1; i < candidates.size(); ++i) {
        const LightSorter::Candidate taken = candidates[i];
        size_t j = i;
        for (; j > 0 && candidates[j - 1].weight < taken.weight; --j)
            candidates[j] = candidates[j - 1];
        candidates[j] = taken;
    }
}

// The first slot whose score is lower takes the light; an equal score does
// not replace.
void offer_ambient(LightSorter &sorter, Light *light, float score)
{
    for (LightSorter::AmbientSlot &slot : sorter.ambient_slots())
        if (slot.score < score) {
            slot = {light, score};
            return;
        }
}

} // namespace

struct CullingManager::Walk {
    vko::Plane planes[6];
    const std::vector<OccluderFrustum> *occluders;
    bool lights;
    bool shadow;
    bool keep_lod;
    bool ambient_boxes; // the manager has some: moved objects are matched again
    std::vector<Renderable *> &out;
};

namespace {

constexpr uint32_t ALL_PLANES = 0x3F;

// Tests the planes of the mask (bit i for plane i). Those the entry lies
// wholly inside leave the mask handed back for what lies within its bounds:
// nothing there can be culled by them, as long as each entry's sphere holds
// its box.
bool in_view(const CullableObject &entry, const CullingManager::Walk &walk, uint32_t &mask)
{
    if (entry.bounds_kind == BoundingVolume::NOT_CULLED)
        return true;
    const Vector3 &c = entry.position;
    const float r = entry.radius;
    uint32_t straddling = 0, within = mask;
    for (uint32_t i = 0; i < 6; ++i) {
        if (mask != ALL_PLANES && (mask & (1u << i)) == 0) // most lists test all six
            continue;
        const Plane &plane = walk.planes[i];
        const float d = dot(plane.normal, c - plane.point) + r;
        if (d < 0.0f)
            return false;
        if (d < r)
            straddling |= 1u << i;
        else if (d >= 2.0f * r)
            within &= ~(1u << i);
    }
    if (straddling != 0) { // the sphere alone cannot tell: the box's corners do
        const WorldBox box(entry);
        for (uint32_t i = 0; i < 6; ++i) {
            if ((mask & (1u << i)) == 0)
                continue;
            const Plane &plane = walk.planes[i];
            if (dot(plane.normal, box.centre - plane.point) + box.reach(plane.normal) <= 0.0f)
                return false;
        }
    }
    if (walk.occluders != nullptr && occluded(entry, c, r, *walk.occluders))
        return false;
    if (entry.has_sub_list && within != 0) { // a node's box is far smaller than its sphere: ask the box too
        const WorldBox box(entry);
        for (uint32_t i = 0; i < 6; ++i) {
            const Plane &plane = walk.planes[i];
            if ((within & (1u << i)) != 0 &&
                dot(plane.normal, box.centre - plane.point) - box.reach(plane.normal) >= 0.0f)
                within &= ~(1u << i);
        }
    }
    mask = within;
    return true;
}

void make_records(CullableObject &entry, RenderableObject3D &lit, bool ambient_boxes)
{
    LightSorter *sorter = lit.light_sorter();
    if (sorter == nullptr) // nothing that could hold the lights
        return;
    const Vector3 c = entry.position;
    const Vector3 r(entry.radius, entry.radius, entry.radius);
    const auto record = [&](RecordList &list) {
        LightRecord &made = list.add();
        made.max = c + r;
        made.min = c - r;
        made.sorter = sorter;
    };
    const auto version = static_cast<int32_t>(lit.render_transform_version());
    if (ambient_boxes && version != entry.version) {
        entry.version = version;
        record(g_working.moved);
    }
    if (entry.dynamic_lighting)
        record(g_working.dynamic);
}

// A level of detail's current step, when it is shown.
Renderable *chosen_step(Renderable *renderable, bool keep)
{
    Renderable *chosen = dynamic_cast<CulledLod *>(renderable)->choose_culled_step(keep);
    return chosen != nullptr && chosen->render_visible() ? chosen : nullptr;
}

} // namespace

CullingManager::View CullingManager::render_context_view()
{
    View view;
    const RenderingEnvironment *environment = RenderingEnvironment::instance();
    if (environment == nullptr)
        return view;
    const RenderingEnvironment::Slots &slots = environment->current();
    if (slots.camera != nullptr)
        view.planes = slots.camera->render_planes();
    if (slots.occlusion_manager != nullptr)
        view.occluders = &slots.occlusion_manager->volumes();
    return view;
}

void CullingManager::traverse(std::vector<Renderable *> &out, const View &view, uint32_t flags, bool keep_lod_choice)
{
    if (g_working.busy)
        raise_assertion(SourceLocation::current(), "!g_working.busy", "culling traversal re-entered");
    struct Busy {
        Busy() { g_working.busy = true; }
        ~Busy() { g_working.busy = false; }
    } busy;
    g_working.dynamic.count = 0;
    g_working.moved.count = 0;
    Walk walk{{}, view.occluders, (flags & ASSIGN_LIGHTS) != 0, (flags & SHADOW_PASS) != 0, keep_lod_choice,
              !light_boxes().ambient.empty(), out};
    if (view.planes != nullptr)
        std::copy(view.planes, view.planes + 6, walk.planes);
    PassEntry *entry = _root_pass_list.find(1);
    if (entry != nullptr)
        traverse_list(true, walk.shadow ? entry->shadow_casters : entry->objects, entry->unbounded_renderables,
                      view.planes != nullptr ? ALL_PLANES : 0, walk);
}

// By index, with the fields read before calling out: a level of detail's
// choice may reach code that changes the lists.
void CullingManager::traverse_list(bool top_level, EntryList &entries, const std::vector<Renderable *> &unbounded,
                                   uint32_t planes, Walk &walk)
{
    std::vector<CullableObject> &slots = entries.slots();
    for (size_t i = 0; i < slots.size(); ++i) {
        CullableObject &entry = slots[i];
        uint32_t within = planes;
        if (entry.object == nullptr || entry.left_out || !in_view(entry, walk, within))
            continue;
        CullingGroup *group = entry.group;
        if (entry.has_sub_list)
            if (PassEntry *sub = group->sub_pass_list()->find(1))
                traverse_list(false, walk.shadow ? sub->shadow_casters : sub->objects, sub->unbounded_renderables,
                              within, walk);
        CullableObject &kept = slots[i];
        if (!kept.use_group_bounds) {
            Renderable *drawn = kept.object;
            RenderableObject3D *lit = kept.object;
            if (kept.is_lod) {
                drawn = chosen_step(kept.object, walk.keep_lod);
                if (drawn == nullptr)
                    continue;
                lit = dynamic_cast<RenderableObject3D *>(drawn);
            }
            if (walk.lights && lit != nullptr)
                make_records(slots[i], *lit, walk.ambient_boxes);
            if (!walk.shadow || casts_shadows(drawn))
                walk.out.push_back(drawn);
            continue;
        }
        if (walk.lights) // the owner is lit for its members
            make_records(kept, *kept.object, walk.ambient_boxes);
        const std::vector<Renderable *> &members = group->visible_members();
        for (size_t m = 0; m < members.size(); ++m) {
            Renderable *member = members[m];
            if (!member->render_visible())
                continue;
            if (dynamic_cast<CulledLod *>(member) != nullptr)
                member = chosen_step(member, walk.keep_lod);
            if (member != nullptr && (!walk.shadow || casts_shadows(member)))
                walk.out.push_back(member);
        }
    }
    if (!top_level)
        return;
    if (!walk.shadow)
        walk.out.insert(walk.out.end(), unbounded.begin(), unbounded.end());
    if (walk.lights) {
        assign_lights(walk);
        assign_ambient_cubes(walk);
    }
}

void CullingManager::assign_lights(Walk &)
{
    const std::vector<LightBox> &boxes = light_boxes().ordinary;
    RecordList &dynamic = g_working.dynamic;
    if (boxes.empty() || dynamic.count == 0)
        return;
    std::vector<SweepPair> &pairs = g_working.light_pairs;
    pairs.clear();
    _light_sweep.sweep_overlaps(dynamic.records.data(), dynamic.count, boxes, pairs);
    for (const SweepPair &pair : pairs)
        dynamic.records[pair.record].candidates.push_back(boxes[pair.box].light);
    for (size_t i = 0; i < dynamic.count; ++i) {
        const LightRecord &record = dynamic.records[i];
        LightSorter &sorter = *record.sorter;
        sorter.candidates.clear();
        sorter.light_count = 0;
        sorter.linked_light_count = 0;
        const Vector3 p_s = sorter.owner()->render_world_matrix().translation();
        for (Light *light : record.candidates) {
            const Matrix4 &m = light->render_world_matrix();
            const Vector3 to_s = p_s - m.translation();
            const float d2 = dot(to_s, to_s);
            const Light::Derived &derived = light->render_derived();
            const float reach = d2 - (derived.far_range_squared + sorter.squared_radius());
            const auto weigh = [&] {
                if (reach < 0.0f)
                    sorter.candidates.push_back({light, -derived.total_intensity * reach});
            };
            switch (light->render_kind()) {
            case Light::OMNI:
                weigh();
                break;
            case Light::CLIPPED_OMNI: // only the side its z axis faces
                if (dot(to_s, m.row(2)) >= 0.0f)
                    weigh();
                break;
            case Light::SPOT: // spots shine down their -z
                if (dot(to_s, m.row(2)) <= 0.0f)
                    weigh();
                break;
            case Light::AMBIENT_CUBE:
                offer_ambient(sorter, light, -d2);
                break;
            default: // directional lights reach everything and are lit apart
                break;
            }
        }
        if (sorter.candidates.empty())
            continue;
        sort_by_weight(sorter.candidates);
        for (const LightSorter::Candidate &candidate : sorter.candidates) {
            if (candidate.light->link() == nullptr) {
                if (sorter.light_count < LightSorter::MAX_LIGHTS)
                    sorter.lights[sorter.light_count++] = candidate.light;
            } else if (sorter.linked_light_count < LightSorter::MAX_LINKED_LIGHTS) {
                sorter.linked_lights[sorter.linked_light_count++] = candidate.light;
            }
        }
    }
}

void CullingManager::assign_ambient_cubes(Walk &)
{
    const LightBoxes &in_use = light_boxes();
    RecordList &moved = g_working.moved;
    if (in_use.ambient.empty() || moved.count == 0)
        return;
    // The box side was sorted for the main boxes; a render copy that has
    // not caught up yet gets its own order.
    if (_ambient_sweep.boxes_version != in_use.ambient_version || _ambient_sweep.order.size() != in_use.ambient.size()) {
        _ambient_sweep.sort_boxes(in_use.ambient);
        _ambient_sweep.boxes_version = in_use.ambient_version;
    }
    std::vector<SweepPair> &pairs = g_working.ambient_pairs;
    pairs.clear();
    _ambient_sweep.sort_records(moved.records.data(), moved.count);
    _ambient_sweep.find_overlaps(moved.records.data(), in_use.ambient.data(), pairs);
    for (const SweepPair &pair : pairs)
        moved.records[pair.record].candidates.push_back(in_use.ambient[pair.box].light);
    for (size_t i = 0; i < moved.count; ++i) {
        const LightRecord &record = moved.records[i];
        LightSorter &sorter = *record.sorter;
        for (LightSorter::AmbientSlot &slot : sorter.ambient_slots())
            slot = LightSorter::AmbientSlot();
        --sorter.change_counter;
        const Vector3 p_s = sorter.owner()->render_world_matrix().translation();
        for (Light *light : record.candidates) {
            if (light->render_kind() != Light::AMBIENT_CUBE)
                continue;
            const Vector3 to_s = p_s - light->render_world_matrix().translation();
            offer_ambient(sorter, light, -dot(to_s, to_s));
        }
        sorter.blend_ambient_cubes(); // what Model:ambient_cube reads
    }
}

// ---- sweeps

void LightSweep::sort_side(const float *unsorted, size_t count, RadixSorter &sorter, std::vector<float> &sorted,
                           std::vector<uint32_t> &sorted_order)
{
    const uint32_t *ranks = sorter.sort(unsorted, count);
    sorted_order.assign(ranks, ranks + count);
    sorted.resize(count);
    for (size_t i = 0; i < count; ++i)
        sorted[i] = unsorted[ranks[i]];
}

void LightSweep::sort_boxes(const std::vector<LightBox> &boxes)
{
    const size_t n = boxes.size();
    if (_unsorted.size() < n)
        _unsorted.resize(n);
    for (size_t i = 0; i < n; ++i)
        _unsorted[i] = boxes[i].min.x;
    sort_side(_unsorted.data(), n, _box_sorter, keys, order);
    box_extents.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const LightBox &box = boxes[order[i]];
        box_extents[i] = {box.max.x, box.min.y, box.max.y, box.min.z, box.max.z};
    }
}

void LightSweep::sort_records(const LightRecord *records, size_t count)
{
    if (_unsorted.size() < count)
        _unsorted.resize(count);
    for (size_t i = 0; i < count; ++i)
        _unsorted[i] = records[i].min.x;
    sort_side(_unsorted.data(), count, _record_sorter, record_keys, record_order);
    record_extents.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const LightRecord &record = records[record_order[i]];
        record_extents[i] = {record.max.x, record.min.y, record.max.y, record.min.z, record.max.z};
    }
}

// The sides were sorted from these records and boxes. Raw pointers: the
// pairs written would otherwise make every read of the sides' vectors a
// reload.
void LightSweep::find_overlaps(const LightRecord *, const LightBox *, std::vector<SweepPair> &pairs) const
{
    const size_t n = record_order.size();
    const size_t m = order.size();
    const float *record_key = record_keys.data(), *box_key = keys.data();
    const Extent *record = record_extents.data(), *box = box_extents.data();
    const uint32_t *record_index = record_order.data(), *box_index = order.data();
    const auto take = [&](size_t i, size_t j) {
        const Extent &r = record[i];
        const Extent &b = box[j];
        if (r.max_y > b.min_y && b.max_y > r.min_y && r.max_z > b.min_z && b.max_z > r.min_z)
            pairs.push_back({record_index[i], box_index[j]});
    };
    size_t cursor = 0;
    for (size_t i = 0; i < n; ++i) { // each record against the boxes starting within it
        const float key = record_key[i];
        while (cursor < m && box_key[cursor] < key)
            ++cursor;
        const float end = record[i].max_x;
        for (size_t j = cursor; j < m && end >= box_key[j]; ++j)
            take(i, j);
    }
    cursor = 0;
    for (size_t j = 0; j < m; ++j) { // each box against the records starting within it
        const float key = box_key[j];
        while (cursor < n && record_key[cursor] <= key) // an equal start was taken above
            ++cursor;
        const float end = box[j].max_x;
        for (size_t i = cursor; i < n && end >= record_key[i]; ++i)
            take(i, j);
    }
}

void LightSweep::sweep_overlaps(const LightRecord *records, size_t record_count, const std::vector<LightBox> &boxes,
                                std::vector<SweepPair> &pairs)
{
    sort_boxes(boxes);
    sort_records(records, record_count);
    find_overlaps(records, boxes.data(), pairs);
}

} // namespace vko
