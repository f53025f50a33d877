/*
 * Turns groups of renderables into per-pass lists of entries, and keeps each entry's transform and
 * bounds current through the events of its object. A group issues additions and removals to the
 * manager's object interface, which applies them at once or, under deferred rendering, queues them
 * until sync replays them in order. Entries are subscribers of their objects, so copying one hands
 * its subscription over. Groups, lists and queue hold raw pointers to each other: a dying group
 * first withdraws its queued additions, and clearing the manager detaches its groups before the
 * lists go. The manager also builds the boxes around lights and copies them in sync.
 */
#include "scene/cullingmanager.h"

#include "veskox/device/renderingenvironment.h"
#include "veskox/math/oobb.h"
#include "veskox/render/lightsorter.h"
#include "veskox/render/model.h"
#include "veskox/render/renderable.h"
#include "veskox/render/renderableobject3d.h"
#include "veskox/scene/light.h"
#include "veskox/scene/lightset.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace vko {

namespace {

// Order does not matter in these lists: the last takes the place of the one removed.
template <class T, class U> void remove_unordered(std::vector<T> &list, const U &entry)
{
    // Only the first match goes; an entry that is not in the list is ignored.
    const auto found = std::find(list.begin(), list.end(), entry);
    if (found == list.end())
        return;
    *found = list.back();
    list.pop_back();
}

// The entry's kind check reports this source and line, as the logs have it.
constexpr const char *ENTRY_SOURCE = "engine/application/source/blobs/../cullingmanager";
constexpr int ENTRY_KIND_LINE = 28;

// Pass kinds are bits of a mask; the only kind there is is 1.
constexpr uint32_t LAST_PASS_BIT = 1;

// Read by an entry's destructor: while it is false, entries die without calling into their
// objects. Clearing a manager turns it off just while the root list is emptied.
std::atomic<bool> g_subscription_switch{true};
// While true, commands are applied at once even under deferred rendering.
std::atomic<bool> g_program_starting{false};

// Objects with an entry left out, and how many of their entries are: the
// line is written when the first one goes, so a frame of events writes it
// once per object.
std::unordered_map<const RenderableObject3D *, uint32_t> g_left_out;

// Counts one more left-out entry of the object, whether or not it logs. Copies of an entry pass
// false for log, since the original has already written the line.
void note_left_out(const RenderableObject3D *object, bool log)
{
    if (g_left_out[object]++ == 0 && log)
        ERR << "[CullingManager] Non-finite transform of " << object->name().s()
            << "; entry left out until it is finite" << std::endl;
}

// Gives back one count and forgets the object at zero, so that a later non-finite transform is
// logged again. The pointer serves only as a key here and is not dereferenced.
void note_back(const RenderableObject3D *object)
{
    const auto found = g_left_out.find(object);
    if (found != g_left_out.end() && --found->second == 0)
        g_left_out.erase(found);
}

bool finite(const Vector3 &v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Calls f once for each known pass bit in the mask. With 1 as the last bit, a mask of 3 gives a
// single call with 1 and a mask of 2 gives none.
template <class F> void for_pass_bits(uint32_t mask, F &&f)
{
    for (uint32_t bit = 1; bit <= LAST_PASS_BIT; bit <<= 1)
        if ((mask & bit) != 0)
            f(static_cast<int32_t>(bit));
}

// Answers whether the member, or a model of a level-of-detail object, has opacity. It also
// switches off the models' own visibility test, so it has to be called even where the answer is
// not needed.
bool models_dynamic_lighting(Renderable *member)
{
    if (auto *model = dynamic_cast<Model *>(member)) {
        model->skip_visibility_test = true; // culled through its group now
        return model->has_opacity();
    }
    if (auto *lod = dynamic_cast<CulledLod *>(member)) {
        std::vector<Model *> models;
        lod->culled_models(models);
        bool lit = false;
        for (Model *model : models) {
            // Set before the opacity check, which stops asking once one model has said yes; the
            // flag must reach them all.
            model->skip_visibility_test = true;
            lit = lit || model->has_opacity();
        }
        return lit;
    }
    return false;
}

} // namespace

// ---- entries

namespace culling_manager {

bool subscription_switch() { return g_subscription_switch.load(std::memory_order_relaxed); }

// Takes its first transform and bounds straight from the object; events keep them current
// afterwards. The finite check comes last because it reads both the box and the matrix.
CullableObject::CullableObject(RenderableObject3D *object, Group *group, bool use_group_bounds,
                               bool dynamic_lighting, bool has_sub_list)
    : object(object), use_group_bounds(use_group_bounds), has_sub_list(has_sub_list),
      dynamic_lighting(dynamic_lighting), group(group)
{
    is_lod = dynamic_cast<CulledLod *>(object) != nullptr;
    object->subscribe(this);
    transform = object->world_matrix();
    position = transform.translation();
    update_bounds(use_group_bounds && group != nullptr ? group->bounds() : object->local_bounding_volume());
    check_finite();
}

// Copying moves the subscription: the object then tells the new address, and the source hears no
// more. This lets a vector of entries reallocate without objects calling into freed memory.
CullableObject::CullableObject(const CullableObject &other)
    : EventSubscriber(other), object(other.object), position(other.position), radius(other.radius),
      bounds_kind(other.bounds_kind), use_group_bounds(other.use_group_bounds), has_sub_list(other.has_sub_list),
      is_lod(other.is_lod), dynamic_lighting(other.dynamic_lighting), left_out(other.left_out),
      version(other.version), group(other.group), transform(other.transform), box_min(other.box_min),
      box_max(other.box_max)
{
    if (object == nullptr)
        return;
    object->replace_subscriber(const_cast<CullableObject *>(&other), this);
    // The copy carries left_out, so it needs a count of its own: the source's destructor will give
    // one back. The count goes from 1 to 2 and back to 1, and no second line is logged.
    if (left_out)
        note_left_out(object, false);
}

// The place taken over leaves its own object first: it would otherwise
// still hear, at this address, of an object it no longer stands for.
CullableObject &CullableObject::assign(const CullableObject &other)
{
    // Assigning to itself must stop here, as the release below would drop the very object to be
    // copied.
    if (this == &other)
        return *this;
    // Has to come before the fields are overwritten: it needs the old object and the old left_out
    // to unsubscribe and to give the count back.
    release();
    transform = other.transform;
    position = other.position;
    box_min = other.box_min;
    box_max = other.box_max;
    radius = other.radius;
    bounds_kind = other.bounds_kind;
    object = other.object;
    group = other.group;
    version = other.version;
    use_group_bounds = other.use_group_bounds;
    has_sub_list = other.has_sub_list;
    is_lod = other.is_lod;
    dynamic_lighting = other.dynamic_lighting;
    left_out = other.left_out;
    if (object != nullptr) {
        object->replace_subscriber(const_cast<CullableObject *>(&other), this);
        if (left_out)
            note_left_out(object, false);
    }
    return *this;
}

CullableObject::~CullableObject()
{
    // Released entries, the holes of an entry list, have no object and nothing to undo.
    if (object == nullptr)
        return;
    // Done even with the subscription switch off, because it uses the object's address only as a
    // key; the count would otherwise stay behind.
    if (left_out)
        note_back(object);
    if (subscription_switch())
        object->unsubscribe(this);
}

// Ends the entry's tie to its object and makes it a hole. Calling it twice does no harm, since the
// second call finds no object. Unlike the destructor it unsubscribes whatever the subscription
// switch says.
void CullableObject::release()
{
    if (object == nullptr)
        return;
    if (left_out)
        note_back(object);
    object->unsubscribe(this);
    object = nullptr;
    left_out = false;
}

void CullableObject::update_bounds(const BoundingVolume &volume)
{
    box_min = volume.min;
    box_max = volume.max;
    radius = volume.radius;
    bounds_kind = volume.flags;
    // The version changes with every update of the bounds; what counts is that it differs, not
    // that it falls.
    --version;
}

// Events come in publication, outside any script call: a value that is not
// finite leaves the entry out, with one line, rather than stopping the frame.
void CullableObject::on_event(EventPublisher *, uint32_t kind)
{
    // Every entry is subscribed to a scene object, so another kind of object means a broken
    // subscription and is raised as an assertion.
    if (!object->is_kind_of(RenderableObject3D::TYPE_ID))
        raise_assertion(ENTRY_SOURCE, ENTRY_KIND_LINE, "object->is_type(vko::RenderableObject3D::TYPE_ID)",
                        "object != RenderableObject3D");
    if (kind == EventPublisher::TRANSFORM_CHANGED) {
        transform = object->world_matrix();
        position = transform.translation();
    } else if (kind == EventPublisher::BOUNDING_VOLUME_CHANGED) {
        // An entry with group bounds keeps its box, which the group sets through update_bounds;
        // the owner's own box would leave out the members. The version changes in both cases.
        if (!use_group_bounds) {
            const BoundingVolume &volume = object->local_bounding_volume();
            box_min = volume.min;
            box_max = volume.max;
            radius = volume.radius;
            bounds_kind = volume.flags;
        }
        --version;
    } else {
        // Other events change neither transform nor box, so there is nothing to check again.
        return;
    }
    check_finite();
}

// Compares the box and all four matrix rows with the state recorded last, and acts only on a
// change. An entry that stays non-finite over many events is therefore counted and logged once,
// and it comes back by itself with the first finite values.
void CullableObject::check_finite()
{
    bool nice = finite(box_min) && finite(box_max);
    for (int row = 0; row < 4; ++row)
        nice = nice && finite(transform.row(row));
    if (nice == !left_out)
        return;
    left_out = !nice;
    if (left_out)
        note_left_out(object, true);
    else
        note_back(object);
}

} // namespace culling_manager

// ---- entry lists

void EntryList::append(const Entry &entry)
{
    // The place is the size before the push. New places are always the highest, so each object's
    // list of places stays ascending and its front is the first entry.
    _places[entry.object].push_back(static_cast<uint32_t>(_slots.size()));
    _slots.push_back(entry);
}

// Answers null for an object without an entry. The pointer goes into the slot vector, so it holds
// only until the list is next changed.
EntryList::Entry *EntryList::find_first(const RenderableObject3D *object)
{
    const auto found = _places.find(object);
    return found == _places.end() ? nullptr : &_slots[found->second.front()];
}

// Takes out the object's oldest entry and leaves a hole in its slot, so that the places recorded
// for other objects stay right. Answers false when the object has no entry.
bool EntryList::remove_first(const RenderableObject3D *object)
{
    const auto found = _places.find(object);
    if (found == _places.end())
        return false;
    std::vector<uint32_t> &places = found->second;
    // Copied out before the erasures below, which may destroy the vector it comes from.
    const uint32_t place = places.front(); // the first entry: later ones keep theirs
    places.erase(places.begin());
    if (places.empty())
        _places.erase(found);
    _slots[place].release();
    ++_holes;
    while (!_slots.empty() && _slots.back().object == nullptr) { // holes at the end simply go
        _slots.pop_back();
        --_holes;
    }
    // Compacting waits for more than 16 holes that are also more than half of the slots, so its
    // cost is spread over many removals. With 40 slots, 20 holes stay (40 is not above 40) and 21
    // are compacted.
    if (_holes > 16 && _holes * 2 > _slots.size())
        compact();
    return true;
}

// Live entries move down in order, each taking its subscription along.
void EntryList::compact()
{
    size_t to = 0;
    for (size_t from = 0; from < _slots.size(); ++from) {
        if (_slots[from].object == nullptr)
            continue;
        // An entry that is already in its place is left alone; no hole came before it.
        if (to != from)
            _slots[to] = _slots[from];
        ++to;
    }
    _slots.erase(_slots.begin() + static_cast<std::ptrdiff_t>(to), _slots.end());
    _holes = 0;
    // Every place after the first hole has changed, so the index is rebuilt. Going up through the
    // slots keeps each object's places ascending, which remove_first relies on.
    _places.clear();
    for (size_t i = 0; i < _slots.size(); ++i)
        _places[_slots[i].object].push_back(static_cast<uint32_t>(i));
}

// The pointers lead into the slots and are good only until the list changes; holes are left out.
std::vector<const EntryList::Entry *> EntryList::entries() const
{
    std::vector<const Entry *> live;
    live.reserve(size());
    for (const Entry &entry : _slots)
        if (entry.object != nullptr)
            live.push_back(&entry);
    return live;
}

void EntryList::clear()
{
    _slots.clear();
    _places.clear();
    _holes = 0;
}

PassEntry *PassList::find(int32_t pass_kind)
{
    for (PassEntry &entry : entries)
        if (entry.pass_kind == pass_kind)
            return &entry;
    return nullptr;
}

// The only way a pass entry comes into being: passes are added on first use, and the kind is set
// before anyone can search for it.
PassEntry &PassList::find_or_create(int32_t pass_kind)
{
    if (PassEntry *found = find(pass_kind))
        return *found;
    entries.emplace_back().pass_kind = pass_kind;
    return entries.back();
}

// ---- commands

void CullingCommand::apply() const
{
    // Carries out one command for each pass bit of its mask. Additions look at visibility now, not
    // when they were issued, so an object hidden while its command waited gets no entry. A return
    // inside the lambda ends only the current pass.
    if (pass_list == nullptr) // taken back while it waited
        return;
    for_pass_bits(pass_mask, [&](int32_t pass_kind) {
        PassEntry &entry = pass_list->find_or_create(pass_kind);
        // Kinds 0 to 3 carry scene objects, 4 and 5 any renderable.
        auto *drawn = kind < ADD_RENDERABLE ? static_cast<RenderableObject3D *>(object) : nullptr;
        switch (kind) {
        case ADD_OBJECT:
        case ADD_SHADOW_CASTER: {
            // Only what is seen gets an entry, or a group's owner.
            if (group->owner() != drawn && !drawn->visible())
                return;
            const bool lit = kind == ADD_OBJECT && dynamic_lighting;
            // This temporary subscribes itself to the object; append copies it into the list, and
            // the copy takes the subscription over before the temporary dies. Whether there is a
            // sub list is also read from the group now, so the group must still be alive.
            const culling_manager::CullableObject made(drawn, group, use_group_bounds, lit,
                                                       group->sub_pass_list() != nullptr);
            (kind == ADD_OBJECT ? entry.objects : entry.shadow_casters).append(made);
            return;
        }
        case REMOVE_OBJECT:
            entry.objects.remove_first(drawn);
            return;
        case REMOVE_SHADOW_CASTER:
            entry.shadow_casters.remove_first(drawn);
            return;
        case ADD_RENDERABLE:
            // Unbounded renderables are kept as bare pointers without a subscription; leaving the
            // list takes a removal command.
            if (object->visible())
                entry.unbounded_renderables.push_back(object);
            return;
        case REMOVE_RENDERABLE:
            remove_unordered(entry.unbounded_renderables, object);
            return;
        }
    });
}

void CullingManager::set_program_starting(bool starting) { g_program_starting = starting; }

bool CullingManager::program_starting() { return g_program_starting; }

// One flag decides both render sides: nothing queues where nothing syncs.
CullingManager::ObjectInterface::ObjectInterface(CullingManager *manager)
    : _deferred(RenderingEnvironment::deferred_rendering()), _manager(manager)
{
}

CullingManager::ObjectInterface::~ObjectInterface() = default;

// Combines list, object, kind and mask, the same four values that identify a waiting addition.
// Kind and mask share one word: kind 4 with mask 1 gives 4 * 256 + 1 = 1025.
size_t CullingManager::ObjectInterface::WaitingHash::operator()(const Waiting &w) const
{
    const std::hash<const void *> pointer;
    size_t h = pointer(w.pass_list);
    h = h * 31 + pointer(w.object);
    return h * 31 + (size_t(w.kind) << 8 | w.pass_mask);
}

// Blanks a command instead of erasing it, because the waiting map holds positions in the queue.
// Blanks at the end can go, as no position after them is in use; those in the middle are skipped
// by apply.
void CullingManager::ObjectInterface::take_back(size_t place)
{
    _queue[place].pass_list = nullptr;
    while (!_queue.empty() && _queue.back().pass_list == nullptr)
        _queue.pop_back();
}

// Applies the command or queues it for sync. Additions have even kinds and each removal is its
// addition's kind plus one, which the parity test and kind - 1 below rely on. Example: add A, add
// B, remove A blanks place 0 and leaves B at place 1; removing B then empties the queue, and
// neither object gets an entry.
void CullingManager::ObjectInterface::issue(const CullingCommand &command)
{
    if (!_deferred || program_starting()) {
        command.apply();
        return;
    }
    // The key includes the mask, so a removal cancels only an addition issued with the same mask,
    // list and object. Without a match the entry was made earlier, and the removal is queued to
    // take it out.
    if (command.kind % 2 == 1) {
        // A removal takes back a waiting addition of the object: replayed,
        // the addition would read an object that may be gone by the flush.
        const auto found = _waiting.find({command.pass_list, command.object, command.kind - 1, command.pass_mask});
        if (found != _waiting.end()) {
            const uint32_t place = found->second.back(); // the latest, as a scan from the end finds it
            found->second.pop_back();
            // No empty vectors stay in the map, so a key that is found always has a last place to
            // take.
            if (found->second.empty())
                _waiting.erase(found);
            take_back(place);
            return;
        }
    } else {
        // Records the place the command is about to take, so this must run before the push below.
        _waiting[{command.pass_list, command.object, command.kind, command.pass_mask}].push_back(
            static_cast<uint32_t>(_queue.size()));
    }
    // Taking commands back can empty the queue before the sync, and the next push then notifies
    // again. A sync that finds the queue empty does nothing.
    _queue.push_back(command);
    // One sync replays them all; an immediate freezer syncs here already.
    if (_queue.size() == 1)
        notify_render_state(this, 0);
}

void CullingManager::ObjectInterface::add_object(PassList *list, RenderableObject3D *object, CullingGroup *group,
                                                 uint32_t mask, bool use_group_bounds, bool dynamic_lighting)
{
    issue({list, CullingCommand::ADD_OBJECT, object, group, mask, use_group_bounds, dynamic_lighting});
}

void CullingManager::ObjectInterface::remove_object(PassList *list, RenderableObject3D *object, uint32_t mask)
{
    // Removals carry no group, as apply finds the entry by its object alone. For the same reason
    // forgetting a group leaves queued removals standing.
    issue({list, CullingCommand::REMOVE_OBJECT, object, nullptr, mask, false, false});
}

void CullingManager::ObjectInterface::add_shadow_caster(PassList *list, RenderableObject3D *object,
                                                        CullingGroup *group, uint32_t mask, bool use_group_bounds)
{
    issue({list, CullingCommand::ADD_SHADOW_CASTER, object, group, mask, use_group_bounds, false});
}

void CullingManager::ObjectInterface::remove_shadow_caster(PassList *list, RenderableObject3D *object, uint32_t mask)
{
    issue({list, CullingCommand::REMOVE_SHADOW_CASTER, object, nullptr, mask, false, false});
}

void CullingManager::ObjectInterface::add_renderable(PassList *list, Renderable *renderable, CullingGroup *group,
                                                     uint32_t mask)
{
    issue({list, CullingCommand::ADD_RENDERABLE, renderable, group, mask, false, false});
}

void CullingManager::ObjectInterface::remove_renderable(PassList *list, Renderable *renderable, uint32_t mask)
{
    issue({list, CullingCommand::REMOVE_RENDERABLE, renderable, nullptr, mask, false, false});
}

// By index: an entry made now may make its object publish again.
void CullingManager::ObjectInterface::sync(uint32_t)
{
    for (size_t i = 0; i < _queue.size(); ++i)
        _queue[i].apply();
    // Both go together: the map's positions mean nothing without the queue.
    _queue.clear();
    _waiting.clear();
}

// A group destroyed before the flush takes its entries with it at once;
// what it queued would make entries of a group that is gone.
void CullingManager::ObjectInterface::forget(const CullingGroup *group)
{
    // Walks the whole queue, since the map is keyed by object and not by group. Commands are
    // blanked where they stand, which keeps the positions of other groups' waiting additions
    // right.
    for (size_t i = 0; i < _queue.size(); ++i) {
        CullingCommand &command = _queue[i];
        if (command.group != group || command.pass_list == nullptr)
            continue;
        if (command.kind % 2 == 0) {
            const auto found = _waiting.find({command.pass_list, command.object, command.kind, command.pass_mask});
            if (found != _waiting.end()) {
                // Takes out only this place; other additions with the same key stay waiting.
                std::erase(found->second, static_cast<uint32_t>(i));
                if (found->second.empty())
                    _waiting.erase(found);
            }
        }
        command.pass_list = nullptr;
    }
    while (!_queue.empty() && _queue.back().pass_list == nullptr)
        _queue.pop_back();
}

// ---- the manager

CullingManager::CullingManager() : _object_interface(this)
{
    // Under deferred rendering the render side reads the copy made in sync, while update goes on
    // changing the main boxes. Otherwise both are the same set and no copy is needed.
    _light_boxes_in_use = RenderingEnvironment::deferred_rendering() ? &_render_light_boxes : &_main_light_boxes;
    if (RenderStateFreezer *freezer = RenderStateFreezer::instance())
        freezer->add_static(this, RenderStateFreezer::EVERYTHING);
}

CullingManager::~CullingManager() { clear(); }

// Makes a group in the given pass list, or in the root list when there is none. The caller owns
// the group; the manager keeps a plain pointer that the group's destructor takes out.
std::unique_ptr<CullingGroup> CullingManager::create_group(RenderableObject3D *owner, uint32_t pass_mask,
                                                           bool activate, PassList *pass_list,
                                                           PassList *sub_pass_list)
{
    auto group = std::make_unique<CullingGroup>(owner, pass_list != nullptr ? pass_list : &_root_pass_list,
                                                pass_mask, sub_pass_list);
    // Must come before the activation, which makes entries only for a group that has a manager.
    group->set_manager(this);
    if (activate)
        group->set_visible(true, true);
    add_group(group.get());
    return group;
}

void CullingManager::add_group(CullingGroup *group)
{
    // A group listed twice would leave a dangling pointer behind, because removal takes out one.
    if (std::find(_groups.begin(), _groups.end(), group) == _groups.end())
        _groups.push_back(group);
}

void CullingManager::remove_group(CullingGroup *group) { remove_unordered(_groups, group); }

// Looks in pass kind 1 only. A list kind of 1 means the objects, any other value the shadow
// casters; null when the pass or the entry does not exist.
culling_manager::CullableObject *CullingManager::find_entry(PassList *list, const RenderableObject3D *object,
                                                            int list_kind)
{
    PassEntry *entry = list->find(1);
    if (entry == nullptr)
        return nullptr;
    return (list_kind == 1 ? entry->objects : entry->shadow_casters).find_first(object);
}

namespace {

// The cube around the light's range, upper corner first: a light at (10, 0, 0) with a range of 5
// gives (15, 5, 5) and (5, -5, -5).
LightBox light_box(Light *light)
{
    const Vector3 p = light->world_matrix().translation();
    const float r = light->far_range();
    return {light, p + Vector3(r, r, r), p - Vector3(r, r, r)};
}

} // namespace

// Rebuilds the boxes of the ordinary lights on every call, as position, range and colour may
// change at any time. Ambient cubes are rebuilt only when their set reports another version.
void CullingManager::update(const LightSet &lights, const LightSet &ambient_cubes)
{
    std::vector<LightBox> &ordinary = _main_light_boxes.ordinary;
    ordinary.clear();
    ordinary.reserve(lights.lights().size());
    for (Light *light : lights.lights()) {
        if (light == nullptr || !light->enabled()) // a slot a file left empty
            continue;
        const Vector3 colour = light->final_color();
        if (colour.x == 0 && colour.y == 0 && colour.z == 0) // lights nothing
            continue;
        ordinary.push_back(light_box(light));
    }
    if (ambient_cubes.version() == _main_light_boxes.ambient_version)
        return;
    std::vector<LightBox> &ambient = _main_light_boxes.ambient;
    ambient.clear();
    for (Light *light : ambient_cubes.lights())
        if (light != nullptr && light->enabled())
            ambient.push_back(light_box(light));
    // The version is recorded with the boxes it belongs to, both here and in the sweep, so that
    // the next call can return early.
    _main_light_boxes.ambient_version = ambient_cubes.version();
    _ambient_sweep.sort_boxes(ambient);
    _ambient_sweep.boxes_version = ambient_cubes.version();
}

// Copies the boxes only. They still point to the same lights.
void CullingManager::sync(uint32_t) { _render_light_boxes = _main_light_boxes; }

void CullingManager::clear()
{
    // The objects of groups that stay alive outlive their entries: those
    // leave their subscribers now, or the objects would tell freed entries.
    const std::unordered_set<const CullingGroup *> live(_groups.begin(), _groups.end());
    // Only entries of groups still registered are released here; the address of an entry's group
    // is looked up, never followed, so a group that is gone does no harm.
    for (PassEntry &entry : _root_pass_list.entries)
        for (EntryList *list : {&entry.objects, &entry.shadow_casters})
            for (culling_manager::CullableObject &object : list->slots())
                if (object.object != nullptr && live.count(object.group) != 0)
                    object.release();
    // A group that outlives the manager must not call back into it: without a manager its
    // destructor only unsubscribes from its members.
    for (CullingGroup *group : _groups)
        group->set_manager(nullptr);
    // What waits would reach lists and groups that are going.
    _object_interface.forget_all();
    // Entries that still have an object now belong to groups no longer registered, so their
    // destructors must not call into those objects.
    g_subscription_switch = false;
    _root_pass_list.clear();
    g_subscription_switch = true;
    _groups.clear();
    _members.clear();
    _main_light_boxes = LightBoxes();
    _render_light_boxes = LightBoxes();
}

namespace {

// Collects what the entries of pass 1 stand for and goes down into the sub lists of groups. Sub
// lists must not lead back to a list above them, or the recursion would not end.
void collect_visible(const PassList &list, std::vector<Renderable *> &out)
{
    for (const PassEntry &entry : list.entries) {
        if (entry.pass_kind != 1)
            continue;
        for (const auto &object : entry.objects.slots()) {
            // Skips holes and entries with non-finite values. Since this comes before the sub
            // list, a left-out owner hides everything below it as well.
            if (object.object == nullptr || object.left_out)
                continue;
            if (object.use_group_bounds) { // the owner stands for its members
                for (Renderable *member : object.group->visible_members())
                    if (member->render_visible())
                        out.push_back(member);
            } else if (object.object->render_visible()) {
                out.push_back(object.object);
            }
            // Reached even when the object itself is not visible: its own visibility does not
            // decide about the sub list.
            if (object.has_sub_list)
                collect_visible(*object.group->sub_pass_list(), out);
        }
        for (Renderable *renderable : entry.unbounded_renderables)
            if (renderable->render_visible())
                out.push_back(renderable);
    }
}

} // namespace

std::vector<Renderable *> CullingManager::visible_renderables() const
{
    std::vector<Renderable *> visible;
    collect_visible(_root_pass_list, visible);
    return visible;
}

// ---- groups

CullingGroup::CullingGroup(RenderableObject3D *owner, PassList *pass_list, uint32_t pass_mask,
                           PassList *sub_pass_list)
    : _owner(owner), _pass_list(pass_list), _sub_pass_list(sub_pass_list), _pass_mask(pass_mask)
{
    if (owner == nullptr)
        return;
    // With an owner one sorter, the front one, serves the owner and all members. Without an owner
    // the list starts empty and each scene object added brings its own.
    _light_sorters.push_back(std::make_unique<LightSorter>(owner));
    update_bounds();
}

// Entries go at once: nothing queued may outlive the group.
CullingGroup::~CullingGroup()
{
    // An exception leaving a destructor would end the program, so it is logged instead.
    try {
        // First of all, or the next sync would replay additions that point to this group.
        if (_manager != nullptr)
            _manager->object_interface().forget(this);
        // Uses the immediate form: a queued removal would leave entries with a pointer to a dead
        // group until the next sync.
        if (_owner != nullptr && _active && _manager != nullptr)
            remove_owner_entries(_pass_list, true);
        for (std::vector<Renderable *> *list : {&_visible_members, &_hidden_members})
            for (Renderable *member : *list) {
                // Needed with or without a manager, since add subscribes to every member.
                member->unsubscribe(this);
                if (_manager != nullptr) {
                    _manager->_members.erase(member);
                    // With an owner only unbounded members have entries of their own.
                    if (_active && list == &_visible_members &&
                        (_owner == nullptr || dynamic_cast<RenderableObject3D *>(member) == nullptr))
                        remove_entries(_pass_list, member, true);
                }
            }
        if (_manager != nullptr)
            _manager->remove_group(this);
    } catch (const std::exception &error) {
        ERR << "[CullingManager] " << error.what() << std::endl;
    }
}

// Only models and culled level-of-detail objects can cast; other renderables answer false. Owners
// are not asked, as they always get a shadow entry.
bool CullingGroup::shadow_caster(const Renderable *renderable)
{
    if (auto *model = dynamic_cast<const Model *>(renderable))
        return model->cast_shadows();
    if (auto *lod = dynamic_cast<const CulledLod *>(renderable))
        return lod->culled_shadow_caster();
    return false;
}

// With a manager the answer covers all of its groups, so a renderable can be in only one of them.
// Without one, the group searches its own list that matches the member's present visibility.
bool CullingGroup::in_manager(const Renderable *member) const
{
    if (_manager != nullptr)
        return _manager->_members.count(member) != 0;
    const std::vector<Renderable *> &list = member->visible() ? _visible_members : _hidden_members;
    return std::find(list.begin(), list.end(), member) != list.end();
}

// Entries of a member of a group without an owner: its object and shadow
// entries, or its unbounded one.
void CullingGroup::add_entries(PassList *list, Renderable *member, bool immediate)
{
    auto *drawn = dynamic_cast<RenderableObject3D *>(member);
    std::vector<CullingCommand> commands;
    // A scene object can have two entries, drawn and shadow; any other renderable has a single
    // unbounded one.
    if (drawn != nullptr) {
        commands.push_back({list, CullingCommand::ADD_OBJECT, drawn, this, _pass_mask, false, false});
        if (shadow_caster(member))
            commands.push_back({list, CullingCommand::ADD_SHADOW_CASTER, drawn, this, _pass_mask, false, false});
    } else {
        commands.push_back({list, CullingCommand::ADD_RENDERABLE, member, this, _pass_mask, false, false});
    }
    for (const CullingCommand &command : commands) {
        // The immediate form goes past the queue, for visibility events and destruction; the other
        // goes through the interface, which decides between now and the next sync.
        if (immediate) {
            command.apply();
            continue;
        }
        CullingManager::ObjectInterface &front = _manager->object_interface();
        if (command.kind == CullingCommand::ADD_OBJECT)
            front.add_object(list, drawn, this, _pass_mask, false, false);
        else if (command.kind == CullingCommand::ADD_SHADOW_CASTER)
            front.add_shadow_caster(list, drawn, this, _pass_mask, false);
        else
            front.add_renderable(list, member, this, _pass_mask);
    }
}

// The counterpart of add_entries: the same choice of lists, so that whatever was added there is
// looked for here. Removing an entry that was never made changes nothing.
void CullingGroup::remove_entries(PassList *list, Renderable *member, bool immediate)
{
    auto *drawn = dynamic_cast<RenderableObject3D *>(member);
    std::vector<CullingCommand> commands;
    if (drawn != nullptr) {
        commands.push_back({list, CullingCommand::REMOVE_OBJECT, drawn, this, _pass_mask, false, false});
        if (shadow_caster(member))
            commands.push_back({list, CullingCommand::REMOVE_SHADOW_CASTER, drawn, this, _pass_mask, false, false});
    } else {
        commands.push_back({list, CullingCommand::REMOVE_RENDERABLE, member, this, _pass_mask, false, false});
    }
    for (const CullingCommand &command : commands) {
        if (immediate) {
            command.apply();
            continue;
        }
        CullingManager::ObjectInterface &front = _manager->object_interface();
        if (command.kind == CullingCommand::REMOVE_OBJECT)
            front.remove_object(list, drawn, _pass_mask);
        else if (command.kind == CullingCommand::REMOVE_SHADOW_CASTER)
            front.remove_shadow_caster(list, drawn, _pass_mask);
        else
            front.remove_renderable(list, member, _pass_mask);
    }
}

// The owner goes into both lists with the group's bounds, so one box test covers all members.
// Applying these commands lets the owner through even when it is not visible itself.
void CullingGroup::add_owner_entries(PassList *list)
{
    CullingManager::ObjectInterface &front = _manager->object_interface();
    front.add_object(list, _owner, this, _pass_mask, true, false);
    front.add_shadow_caster(list, _owner, this, _pass_mask, true);
}

void CullingGroup::remove_owner_entries(PassList *list, bool immediate)
{
    if (immediate) {
        CullingCommand{list, CullingCommand::REMOVE_OBJECT, _owner, this, _pass_mask, false, false}.apply();
        CullingCommand{list, CullingCommand::REMOVE_SHADOW_CASTER, _owner, this, _pass_mask, false, false}.apply();
        return;
    }
    CullingManager::ObjectInterface &front = _manager->object_interface();
    front.remove_object(list, _owner, _pass_mask);
    front.remove_shadow_caster(list, _owner, _pass_mask);
}

// Takes a member in and answers false when it already belongs to a group of the manager. Entries
// are issued only for an active group and a visible member; the others follow in set_visible or
// with a visibility event. The group's bounds do not grow here: that takes a call to
// update_bounds.
bool CullingGroup::add(Renderable *member)
{
    const bool visible = member->visible();
    if (in_manager(member))
        return false;
    member->subscribe(this);
    // Called for every member, also under an owner, because it turns off the models' own
    // visibility test.
    const bool lit = models_dynamic_lighting(member);
    if (auto *drawn = dynamic_cast<RenderableObject3D *>(member)) {
        if (_owner != nullptr) {
            if (_active) // the owner's entry stands for the members
                drawn->set_light_sorter(_light_sorters.front().get());
        } else {
            // Made even while the group is inactive, so that hand_out_sorters finds one when the
            // group is activated.
            _light_sorters.push_back(std::make_unique<LightSorter>(drawn));
            if (_active) {
                if (visible && _manager != nullptr) {
                    CullingManager::ObjectInterface &front = _manager->object_interface();
                    front.add_object(_pass_list, drawn, this, _pass_mask, false, lit);
                    if (shadow_caster(member))
                        front.add_shadow_caster(_pass_list, drawn, this, _pass_mask, false);
                }
                drawn->set_light_sorter(_light_sorters.back().get());
            }
        }
    } else if (_manager != nullptr && _active && visible) {
        _manager->object_interface().add_renderable(_pass_list, member, this, _pass_mask);
    }
    (visible ? _visible_members : _hidden_members).push_back(member);
    if (_manager != nullptr)
        _manager->_members.insert(member);
    return true;
}

bool CullingGroup::remove(Renderable *member, bool update_bounds_after)
{
    const bool live = _active && _manager != nullptr;
    bool found = false;
    // An owner that leaves takes its two entries along, whether or not it is also listed as a
    // member.
    if (_owner != nullptr && live && member == _owner)
        remove_owner_entries(_pass_list, false);
    if (const auto at = std::find(_visible_members.begin(), _visible_members.end(), member);
        at != _visible_members.end()) {
        member->unsubscribe(this);
        // Under an owner, scene objects are covered by the owner's entry and have none of their
        // own to remove.
        if (live && (_owner == nullptr || dynamic_cast<RenderableObject3D *>(member) == nullptr))
            remove_entries(_pass_list, member, false);
        _visible_members.erase(at); // the others keep their order
        found = true;
    } else if (const auto hidden = std::find(_hidden_members.begin(), _hidden_members.end(), member);
               hidden != _hidden_members.end()) {
        // Hidden members have no entries, so ending the subscription is enough.
        member->unsubscribe(this);
        *hidden = _hidden_members.back(); // the last hidden one moves in
        _hidden_members.pop_back();
        found = true;
    }
    if (found && _manager != nullptr)
        _manager->_members.erase(member);
    // A caller that removes many members passes false and updates the bounds once at the end.
    if (_owner != nullptr && update_bounds_after)
        update_bounds();
    return found;
}

void CullingGroup::remove_members_of(const CullingGroup &other)
{
    bool removed = false;
    // Walks a copy, as remove changes the lists when other is this same group. The call to remove
    // stands first in the condition: the other way round, nothing more would be removed after the
    // first success.
    for (const std::vector<Renderable *> *list : {&other._visible_members, &other._hidden_members})
        for (Renderable *member : std::vector<Renderable *>(*list))
            removed = remove(member, false) || removed;
    if (removed)
        update_bounds();
}

// Numbers the scene objects, visible ones first, and gives each the sorter with its number: two
// visible and one hidden get sorters 0, 1 and 2. Other renderables use up no number, and an object
// beyond the last sorter gets null.
void CullingGroup::hand_out_sorters()
{
    size_t i = 0;
    for (const std::vector<Renderable *> *list : {&_visible_members, &_hidden_members})
        for (Renderable *member : *list)
            if (auto *drawn = dynamic_cast<RenderableObject3D *>(member)) {
                LightSorter *sorter = _owner != nullptr ? _light_sorters.front().get()
                                      : i < _light_sorters.size() ? _light_sorters[i].get()
                                                                  : nullptr;
                drawn->set_light_sorter(sorter);
                ++i;
            }
}

void CullingGroup::set_visible(bool visible, bool update_members)
{
    // Repeating the present state must do nothing, as a second round of additions would make
    // duplicate entries.
    if (visible == _active)
        return;
    _active = visible;
    if (_owner != nullptr) {
        if (_manager != nullptr) {
            if (visible)
                add_owner_entries(_pass_list);
            else
                remove_owner_entries(_pass_list, false);
        }
        if (update_members) {
            _owner->set_light_sorter(_light_sorters.front().get());
            hand_out_sorters();
        }
        return;
    }
    if (update_members)
        hand_out_sorters();
    // Without a manager the group only remembers its state and hands out sorters.
    if (_manager == nullptr)
        return;
    // Commands may be applied during this loop, and a visibility event moves members between the
    // lists, which would upset a walk over the list itself.
    for (Renderable *member : std::vector<Renderable *>(_visible_members)) { // a snapshot
        if (visible)
            add_entries(_pass_list, member, false);
        else
            remove_entries(_pass_list, member, false);
    }
}

// Moves the entries from the old list to the new one. Removals are issued whenever there was an
// old list, additions only for an active group.
void CullingGroup::set_pass_list(PassList *list)
{
    if (_pass_list != nullptr || _active) {
        if (_owner != nullptr) {
            if (_manager != nullptr) {
                if (_pass_list != nullptr)
                    remove_owner_entries(_pass_list, false);
                if (_active)
                    add_owner_entries(list);
            }
        } else if (_manager != nullptr) {
            for (Renderable *member : _visible_members) {
                if (_pass_list != nullptr)
                    remove_entries(_pass_list, member, false);
                if (_active)
                    add_entries(list, member, false);
            }
        }
    }
    // Set last, because the removals above still need the old list.
    _pass_list = list;
}

// Builds one box in the owner's space around the owner and its members, hidden ones too, so that
// showing a member needs no new bounds. Without an owner there is nothing to bound.
void CullingGroup::update_bounds()
{
    if (_owner == nullptr)
        return;
    const BoundingVolume &own = _owner->local_bounding_volume();
    // Orders the corners on each axis, in case the owner's box has them reversed: a min.x of 3
    // with a max.x of -1 gives low -1 and high 3.
    Vector3 low(std::min(own.min.x, own.max.x), std::min(own.min.y, own.max.y), std::min(own.min.z, own.max.z));
    Vector3 high(std::max(own.min.x, own.max.x), std::max(own.min.y, own.max.y), std::max(own.min.z, own.max.z));
    Matrix4 to_owner = _owner->world_matrix();
    to_owner.invert();
    for (const std::vector<Renderable *> *list : {&_visible_members, &_hidden_members})
        for (Renderable *member : *list) {
            auto *drawn = dynamic_cast<RenderableObject3D *>(member);
            // Unbounded renderables and objects without a valid box add nothing; their numbers
            // would distort the result.
            if (drawn == nullptr || (drawn->local_bounding_volume().flags & BoundingVolume::BOX_VALID) == 0)
                continue;
            const OOBB box = drawn->world_oobb();
            for (int k = 0; k < 8; ++k) {
                // All eight corners are needed: after a rotation any of them may be the outermost
                // on an axis of the owner.
                const Vector3 p = to_owner.transform_point(box.corner(k));
                low = Vector3(std::min(low.x, p.x), std::min(low.y, p.y), std::min(low.z, p.z));
                high = Vector3(std::max(high.x, p.x), std::max(high.y, p.y), std::max(high.z, p.z));
            }
        }
    _bounds.min = low;
    _bounds.max = high;
    // The longer distance of the two corners from the owner's origin: low (-1, -1, -1) and high
    // (3, 4, 0) give the root of max(3, 25), which is 5.
    _bounds.radius = std::sqrt(std::max(low.length_squared(), high.length_squared()));
    _bounds.flags = BoundingVolume::BOX_VALID | BoundingVolume::SPHERE_VALID;
    if (!_active || _pass_list == nullptr)
        return;
    // Entries already made hold a copy of the bounds and are updated here. Those still queued read
    // the group's bounds when they are made.
    if (PassEntry *entry = _pass_list->find(1)) {
        for (EntryList *list : {&entry->objects, &entry->shadow_casters})
            if (culling_manager::CullableObject *found = list->find_first(_owner))
                found->update_bounds(_bounds);
    }
}

// Visibility events arrive where the render state is applied: the entries
// change at once.
void CullingGroup::on_event(EventPublisher *publisher, uint32_t kind)
{
    if (kind != EventPublisher::VISIBILITY_CHANGED)
        return;
    // The cast holds because a group subscribes to its members only.
    auto *member = static_cast<Renderable *>(publisher);
    const bool visible = member->visible();
    std::vector<Renderable *> &from = visible ? _hidden_members : _visible_members;
    const auto found = std::find(from.begin(), from.end(), member);
    // The member is searched in the list it should be leaving; if it is not there, it has moved
    // already and a repeated event makes no second entry.
    if (found == from.end())
        return;
    from.erase(found);
    (visible ? _visible_members : _hidden_members).push_back(member);
    // Under an owner no entry changes: the lists just updated are what the walk over the owner's
    // entry reads.
    if (_manager == nullptr || !_active || _owner != nullptr)
        return;
    if (visible)
        add_entries(_pass_list, member, true);
    else
        remove_entries(_pass_list, member, true);
}

// A copy with the visible members first, which a caller may walk while the group changes.
std::vector<Renderable *> CullingGroup::renderables() const
{
    std::vector<Renderable *> all(_visible_members);
    all.insert(all.end(), _hidden_members.begin(), _hidden_members.end());
    return all;
}

// Draws the members directly, without entries or culling, so it works for a group with no manager
// too.
void CullingGroup::render(RenderDevice *device) const
{
    for (Renderable *renderable : _visible_members)
        if (renderable->render_visible())
            renderable->render(device);
}

} // namespace vko
