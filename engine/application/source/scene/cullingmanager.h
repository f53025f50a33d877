#pragma once

// The culling manager of a scene: culling groups gather renderables, and
// every active group keeps culling entries for its visible members in a
// pass list, which the frustum traversal walks. The manager also rebuilds,
// every frame, the boxes that the scene's lights reach. Pass lists change
// only through the manager's object interface: at once, or, while rendering
// is deferred, as commands that the render-state freezer's flush replays.

#include "veskox/math/matrix4.h"
#include "veskox/math/vector3.h"
#include "veskox/render/eventpublisher.h"
#include "veskox/scene/boundingvolume.h"
#include "veskox/scene/renderstatefreezer.h"
#include "veskox/utility/radixsorter.h"
#include "veskox/utility/rtti.h"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vko {

class CullingGroup;
class CullingManager;
class Light;
class LightSet;
class LightSorter;
class Model;
class RenderDevice;
class Renderable;
class RenderableObject3D;
struct OccluderFrustum;
struct Plane;

// What culling needs of a renderable of level-of-detail steps, which lives
// above this folder.
class CulledLod {
public:
    virtual ~CulledLod() = default;
    // The models among its steps' objects.
    virtual void culled_models(std::vector<Model *> &models) const = 0;
    // Its own byte that makes it take part in shadow passes.
    virtual bool culled_shadow_caster() const = 0;
    // The step's renderable for the current view, or null; with keep the
    // step chosen last, without choosing again.
    virtual Renderable *choose_culled_step(bool keep) = 0;
};

namespace culling_manager {

using Group = CullingGroup;

// Whether a destroyed entry unsubscribes from its object; off while the
// manager clears, when the objects may be gone already.
bool subscription_switch();

// One culling entry, stored by value in a pass entry's lists. An entry
// follows its object's transform and bounds through the object's events;
// copies take the source's place among the object's subscribers.
class CullableObject : public EventSubscriber {
public:
    CullableObject(RenderableObject3D *object, Group *group, bool use_group_bounds, bool dynamic_lighting,
                   bool has_sub_list);
    CullableObject(const CullableObject &other);
    CullableObject &operator=(const CullableObject &other) { return assign(other); }
    ~CullableObject() override;
    CullableObject &assign(const CullableObject &other);

    void on_event(EventPublisher *publisher, uint32_t kind) override;
    // Takes min, max, radius and kind; the bounds count as changed.
    void update_bounds(const BoundingVolume &volume);
    // Leaves the object's subscribers and the list: a removed place.
    void release();

    // What the traversal reads of every entry comes first, on one cache
    // line: the sphere test needs no more.
    RenderableObject3D *object = nullptr;
    Vector3 position; // the transform's fourth row
    float radius = 0.0f;
    uint32_t bounds_kind = 0;
    bool use_group_bounds = false;
    bool has_sub_list = false;
    bool is_lod = false;
    bool dynamic_lighting = false;
    // Set while the transform or the box is not finite: culling leaves the
    // entry out until finite values come.
    bool left_out = false;
    int32_t version = -1;
    Group *group = nullptr;
    Matrix4 transform;
    Vector3 box_min;
    Vector3 box_max;

private:
    void check_finite();
};

} // namespace culling_manager

// The entries of one list of a pass entry, in order of addition. Removing
// leaves a hole that a later compaction closes, and an index from object
// to its places finds the first entry at once, so that unloading many
// entries costs no more than making them.
class EntryList {
public:
    using Entry = culling_manager::CullableObject;

    void append(const Entry &entry);
    // The first entry of the object; false when there is none.
    bool remove_first(const RenderableObject3D *object);
    Entry *find_first(const RenderableObject3D *object);
    // Holes included: skip those whose object is null.
    std::vector<Entry> &slots() { return _slots; }
    const std::vector<Entry> &slots() const { return _slots; }
    size_t size() const { return _slots.size() - _holes; }
    bool empty() const { return size() == 0; }
    // The live entries, in order.
    std::vector<const Entry *> entries() const;
    void clear();

private:
    void compact();

    std::vector<Entry> _slots;
    std::unordered_map<const RenderableObject3D *, std::vector<uint32_t>> _places; // ascending
    size_t _holes = 0;
};

struct PassEntry {
    int32_t pass_kind = 1;
    EntryList objects;
    EntryList shadow_casters;
    std::vector<Renderable *> unbounded_renderables; // drawn without a test
};

// Searched linearly by pass kind; the only kind in use is 1.
struct PassList {
    std::vector<PassEntry> entries;

    PassEntry *find(int32_t pass_kind);
    PassEntry &find_or_create(int32_t pass_kind);
    void clear() { entries.clear(); }
};

struct LightBox {
    Light *light = nullptr;
    Vector3 max{-1, -1, -1}; // inverted: empty until set
    Vector3 min{1, 1, 1};
};

struct LightBoxes {
    std::vector<LightBox> ordinary;
    std::vector<LightBox> ambient;
    uint32_t ambient_version = 0;
};

// A lit object's part in light assignment, made by the traversal for an
// entry it keeps: the box of the entry's sphere, the object's sorter and the
// lights found to reach it.
struct LightRecord {
    LightRecord() { candidates.reserve(100); }

    Vector3 max; // records keep maximum, then minimum
    Vector3 min;
    uint32_t unused = 0;
    LightSorter *sorter = nullptr;
    std::vector<Light *> candidates;
};

struct SweepPair {
    uint32_t record;
    uint32_t box;
};

// Sort and sweep along x of light records against light boxes. Each side
// is kept in the order of its elements' minimum x (radix-sorted), so that
// only the pairs whose x intervals meet are looked at.
struct LightSweep {
    // The box side: minimum x ascending, and the box index of each key.
    std::vector<float> keys;
    std::vector<uint32_t> order;
    // The ambient version the box side was sorted for.
    uint32_t boxes_version = 0;
    // The record side, likewise.
    std::vector<float> record_keys;
    std::vector<uint32_t> record_order;

    void sort_boxes(const std::vector<LightBox> &boxes);
    void sort_records(const LightRecord *records, size_t count);
    // Over the two sorted sides: every (record, box) whose x intervals meet
    // and whose y and z intervals overlap strictly, each pair once.
    void find_overlaps(const LightRecord *records, const LightBox *boxes, std::vector<SweepPair> &pairs) const;
    // Sorts both sides, then finds the pairs.
    void sweep_overlaps(const LightRecord *records, size_t record_count, const std::vector<LightBox> &boxes,
                        std::vector<SweepPair> &pairs);

    // Each side's extents in sorted order, so that the sweep reads memory
    // in sequence rather than through the order.
    struct Extent {
        float max_x;
        float min_y, max_y;
        float min_z, max_z;
    };
    std::vector<Extent> box_extents;
    std::vector<Extent> record_extents;

private:
    void sort_side(const float *unsorted, size_t count, RadixSorter &sorter, std::vector<float> &sorted,
                   std::vector<uint32_t> &sorted_order);

    RadixSorter _box_sorter;
    RadixSorter _record_sorter;
    std::vector<float> _unsorted; // grown as needed, never shrunk
};

struct CullingCommand {
    enum Kind : uint32_t {
        ADD_OBJECT = 0,
        REMOVE_OBJECT = 1,
        ADD_SHADOW_CASTER = 2,
        REMOVE_SHADOW_CASTER = 3,
        ADD_RENDERABLE = 4,
        REMOVE_RENDERABLE = 5,
    };
    PassList *pass_list = nullptr;
    uint32_t kind = ADD_OBJECT;
    Renderable *object = nullptr; // a RenderableObject3D for kinds 0 to 3
    CullingGroup *group = nullptr;
    uint32_t pass_mask = 1;
    bool use_group_bounds = false;
    bool dynamic_lighting = false;

    // What the command does, at once; nothing once taken back (no list).
    void apply() const;
};

class CullingManager : public RenderStateObject {
public:
    // Every change of a pass list of the manager comes through here.
    class ObjectInterface : public RenderStateObject {
    public:
        explicit ObjectInterface(CullingManager *manager);
        ~ObjectInterface() override;

        void add_object(PassList *list, RenderableObject3D *object, CullingGroup *group, uint32_t mask,
                        bool use_group_bounds, bool dynamic_lighting);
        void remove_object(PassList *list, RenderableObject3D *object, uint32_t mask);
        void add_shadow_caster(PassList *list, RenderableObject3D *object, CullingGroup *group, uint32_t mask,
                               bool use_group_bounds);
        void remove_shadow_caster(PassList *list, RenderableObject3D *object, uint32_t mask);
        void add_renderable(PassList *list, Renderable *renderable, CullingGroup *group, uint32_t mask);
        void remove_renderable(PassList *list, Renderable *renderable, uint32_t mask);

        // Replays the queue in order.
        void sync(uint32_t flags) override;
        bool deferred() const { return _deferred; }
        const std::vector<CullingCommand> &queue() const { return _queue; }
        // Drops the additions that wait for the group: it goes before the
        // flush.
        void forget(const CullingGroup *group);
        void forget_all()
        {
            _queue.clear();
            _waiting.clear();
        }

    private:
        // What a removal cancels: a waiting addition of the same object to
        // the same list.
        struct Waiting {
            const PassList *pass_list;
            const Renderable *object;
            uint32_t kind;
            uint32_t pass_mask;
            bool operator==(const Waiting &) const = default;
        };
        struct WaitingHash {
            size_t operator()(const Waiting &w) const;
        };

        void issue(const CullingCommand &command);
        // A taken-back command stays in its place with no pass list; those
        // at the end go at once.
        void take_back(size_t place);

        std::vector<CullingCommand> _queue;
        // The places of the waiting additions, ascending, so that a removal
        // finds the one it cancels without a scan of the queue.
        std::unordered_map<Waiting, std::vector<uint32_t>, WaitingHash> _waiting;
        bool _deferred;
        CullingManager *_manager;
    };

    // While set (the Application's boot program runs), commands apply at
    // once even when rendering is deferred.
    static void set_program_starting(bool starting);
    static bool program_starting();

    CullingManager();
    ~CullingManager() override;
    CullingManager(const CullingManager &) = delete;
    CullingManager &operator=(const CullingManager &) = delete;

    // Owner (may be null), pass mask, activate, pass list (none: the root
    // pass list), sub pass list (may be null). Creators own groups.
    std::unique_ptr<CullingGroup> create_group(RenderableObject3D *owner, uint32_t pass_mask, bool activate,
                                               PassList *pass_list, PassList *sub_pass_list);
    // Appends the group unless it is listed already.
    void add_group(CullingGroup *group);
    // The last group takes the removed one's place; an unknown group
    // changes nothing.
    void remove_group(CullingGroup *group);
    const std::vector<CullingGroup *> &groups() const { return _groups; }

    // In the pass entry of kind 1: list 1 objects, 2 shadow casters.
    culling_manager::CullableObject *find_entry(PassList *list, const RenderableObject3D *object, int list_kind);

    // Rebuilds the main light boxes: the ordinary ones every call, the
    // ambient ones when the ambient set's version moved.
    void update(const LightSet &lights, const LightSet &ambient_cubes);
    // What the traversal reads: the render copy when deferred.
    const LightBoxes &light_boxes() const { return *_light_boxes_in_use; }
    const LightBoxes &main_light_boxes() const { return _main_light_boxes; }
    const LightSweep &ambient_sweep() const { return _ambient_sweep; }
    LightSweep &light_sweep() { return _light_sweep; }

    // Groups lose their manager and stay alive, the root pass list empties
    // without its entries unsubscribing, and the group list empties.
    void clear();
    // Copies the light boxes for the render side.
    void sync(uint32_t flags) override;

    ObjectInterface &object_interface() { return _object_interface; }
    PassList &root_pass_list() { return _root_pass_list; }
    // The visible renderables that the root pass list's entries stand for,
    // through owners' groups and sub pass lists, without a view.
    std::vector<Renderable *> visible_renderables() const;

    // What one view culls against: six clip planes with inward normals
    // (none: nothing lies outside) and the render context's occluder
    // volumes (none: nothing is hidden).
    struct View {
        const Plane *planes = nullptr;
        const std::vector<OccluderFrustum> *occluders = nullptr;
    };
    // The view of the render context's current camera and occluders.
    static View render_context_view();

    // Traversal flags.
    static constexpr uint32_t ASSIGN_LIGHTS = 2;
    static constexpr uint32_t SHADOW_PASS = 8;
    static constexpr uint32_t WORLD_RENDER = 0x32;
    static constexpr uint32_t SCENE_RENDER = 0x22;

    // Appends what the view draws to out, in order, depth first through
    // group entries, and with ASSIGN_LIGHTS fills the light sorters of the
    // lit objects it keeps. With keep_lod_choice levels of detail answer
    // the step chosen last. The working vectors are shared by every
    // manager: a traversal inside another raises.
    void traverse(std::vector<Renderable *> &out, const View &view, uint32_t flags, bool keep_lod_choice);

private:
    friend class CullingGroup;
public:
    struct Walk; // one traversal's view, flags and output

private:
    // The planes are a mask of the view's six still to test: an entry of a
    // group lying wholly inside some passes its sub pass list the others.
    void traverse_list(bool top_level, EntryList &entries, const std::vector<Renderable *> &unbounded,
                       uint32_t planes, Walk &walk);
    void assign_lights(Walk &walk);
    void assign_ambient_cubes(Walk &walk);

    std::vector<CullingGroup *> _groups; // not owned
    std::unordered_set<const Renderable *> _members; // of every group of the manager
    ObjectInterface _object_interface;
    PassList _root_pass_list;
    LightBoxes _main_light_boxes;
    LightBoxes _render_light_boxes;
    const LightBoxes *_light_boxes_in_use;
    LightSweep _light_sweep;
    LightSweep _ambient_sweep;
};

// A set of renderables culled together. While active it keeps entries for
// its visible members (or, with an owner, one for the owner) in its pass
// list; it follows its members' visibility and hands them light sorters.
class CullingGroup : public EventSubscriber, public RTTI {
public:
    static constexpr uint32_t TYPE_ID = 0x03937134;

    CullingGroup(RenderableObject3D *owner, PassList *pass_list, uint32_t pass_mask, PassList *sub_pass_list);
    ~CullingGroup() override;
    CullingGroup(const CullingGroup &) = delete;
    CullingGroup &operator=(const CullingGroup &) = delete;

    bool is_kind_of(uint32_t type_id) const override { return type_id == TYPE_ID; }
    uint32_t type_id() const override { return TYPE_ID; }

    // False, changing nothing, when the member is in a group of the manager
    // already: each is drawn once.
    bool add(Renderable *member);
    // Whether the member was found.
    bool remove(Renderable *member, bool update_bounds);
    // Removes every member of the other group; the bounds once at the end.
    void remove_members_of(const CullingGroup &other);
    // Activates or deactivates the group's entries; with update_members the
    // members' light sorters follow. Nothing when unchanged.
    void set_visible(bool visible, bool update_members);
    bool visible() const { return _active; }
    void set_pass_list(PassList *list);
    // The owner's box grown by the members' world boxes, in the owner's space.
    void update_bounds();
    void on_event(EventPublisher *publisher, uint32_t kind) override;
    // Draws each render-visible member.
    void render(RenderDevice *device) const;

    void set_manager(CullingManager *manager) { _manager = manager; }
    CullingManager *manager() const { return _manager; }
    RenderableObject3D *owner() const { return _owner; }
    const BoundingVolume &bounds() const { return _bounds; }
    PassList *pass_list() const { return _pass_list; }
    PassList *sub_pass_list() const { return _sub_pass_list; }
    uint32_t pass_mask() const { return _pass_mask; }
    const std::vector<Renderable *> &visible_members() const { return _visible_members; }
    const std::vector<Renderable *> &hidden_members() const { return _hidden_members; }
    // Visible, then hidden.
    std::vector<Renderable *> renderables() const;
    const std::vector<std::unique_ptr<LightSorter>> &light_sorters() const { return _light_sorters; }

    // Whether the renderable takes part in shadow passes.
    static bool shadow_caster(const Renderable *renderable);

private:
    bool in_manager(const Renderable *member) const;
    void add_entries(PassList *list, Renderable *member, bool immediate);
    void remove_entries(PassList *list, Renderable *member, bool immediate);
    void add_owner_entries(PassList *list);
    void remove_owner_entries(PassList *list, bool immediate);
    void hand_out_sorters();

    CullingManager *_manager = nullptr;
    RenderableObject3D *_owner;
    BoundingVolume _bounds;
    PassList *_pass_list;
    PassList *_sub_pass_list;
    uint32_t _pass_mask;
    std::vector<Renderable *> _visible_members; // not owned
    std::vector<Renderable *> _hidden_members;
    std::vector<std::unique_ptr<LightSorter>> _light_sorters;
    bool _active = false;
};

// The World's spatial index of what it culls. Its contents come with the
// index's own step; a scene clears it at unload.
class CullingOctree {
public:
    virtual ~CullingOctree() = default;
    virtual void clear() {}
};

} // namespace vko
