// The traversal: which entries one view keeps (sphere, box corners,
// occluders, kind 8, levels of detail, shadow passes, sub pass lists), the
// same set as Bullet's tree over random scenes, and the lights it assigns
// through its sort and sweep.

#include "scene/cullingmanager.h"

#include "veskox/math/geometry.h"
#include "veskox/render/lightsorter.h"
#include "veskox/render/model.h"
#include "veskox/scene/light.h"
#include "veskox/scene/lightset.h"
#include "veskox/scene/occlusionmanager.h"
#include "veskox/utility/error.h"

#include <BulletCollision/BroadphaseCollision/btDbvt.h>
#include <BulletCollision/BroadphaseCollision/btDbvtBroadphase.h>
#include <btBulletCollisionCommon.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using vko::CullingGroup;
using vko::CullingManager;
using vko::Vector3;

// A scene object with a centred box and its sphere.
struct Box : vko::RenderableObject3D {
    // The box is centred on the object's origin, from -half to half, and the object starts at the
    // given place, neither rotated nor scaled.
    Box(const char *name, const Vector3 &at, const Vector3 &half)
    {
        set_name(vko::idstring(name));
        bounds.min = -half;
        bounds.max = half;
        // Half the box's diagonal, so the sphere holds every corner: half extents of 1, 1, 1 give
        // about 1.73. The traversal counts on this when it lets the contents of a sub pass list
        // skip planes their owner lies wholly inside.
        bounds.radius = half.length();
        bounds.flags = vko::BoundingVolume::BOX_VALID | vko::BoundingVolume::SPHERE_VALID;
        place(at);
    }
    // Sets the position and recomputes the world transform at once, since the random scene test
    // reads the world matrix back to work out its chunk bounds.
    void place(const Vector3 &at)
    {
        set_local_position(at);
        update_world_transform();
    }
    const vko::BoundingVolume &local_bounding_volume() const override { return bounds; }
    void render(vko::RenderDevice *) override {}
    vko::BoundingVolume bounds;
};

// A model with a unit box, casting shadows when asked.
struct Piece : vko::Model {
    // The shadow flag only makes the model willing to cast. A shadow pass also needs the entry in
    // a caster list and shadows_disabled unset.
    Piece(const char *name, const Vector3 &at, bool shadows)
    {
        set_name(vko::idstring(name));
        flags = shadows ? CASTS_SHADOWS : 0;
        bounding_volume.min = Vector3(-1, -1, -1);
        bounding_volume.max = Vector3(1, 1, 1);
        // More than the half diagonal of about 1.73, so the sphere still holds the box, with some
        // room to spare.
        bounding_volume.radius = 2;
        bounding_volume.flags = vko::BoundingVolume::BOX_VALID | vko::BoundingVolume::SPHERE_VALID;
        set_local_position(at);
        update_world_transform();
    }
};

// Levels of detail whose current step the test chooses.
struct Lod : Box, vko::CulledLod {
    Lod(const char *name, const Vector3 &at) : Box(name, at, Vector3(1, 1, 1)) {}
    void culled_models(std::vector<vko::Model *> &) const override {}
    bool culled_shadow_caster() const override { return false; }
    // Ignores the request to keep the earlier choice and hands back whatever the test put in step.
    vko::Renderable *choose_culled_step(bool) override { return step; }
    // While this is null the entry draws nothing, even when its own bounds are in view.
    vko::Renderable *step = nullptr;
};

// A renderable with neither a name nor bounds. It can enter a pass list only through
// add_renderable, which makes it the probe for the unbounded ones.
struct Plain : vko::Renderable {
    void render(vko::RenderDevice *) override {}
};

// Anything that is not an Object3D has no name to read and becomes "plain".
std::string name_of(const vko::Renderable *renderable)
{
    if (const auto *object = dynamic_cast<const vko::Object3D *>(renderable))
        return object->name().s();
    return "plain";
}

// Joins the names with single spaces in drawing order, so a comparison checks order and repeats as
// well as membership. An empty result gives an empty string.
std::string names(const std::vector<vko::Renderable *> &drawn)
{
    std::string text;
    for (const vko::Renderable *renderable : drawn)
        text += (text.empty() ? "" : " ") + name_of(renderable);
    return text;
}

// The six inward planes of an axis-aligned box.
std::array<vko::Plane, 6> box_view(const Vector3 &low, const Vector3 &high)
{
    // Two corners are enough: low lies on the three minimum faces and high on the three maximum
    // ones. With high.x = 100 and normal -x, a centre at x = 70 is 30 inside and one at 300 is 200
    // outside.
    return {{{low, Vector3(1, 0, 0)},
             {high, Vector3(-1, 0, 0)},
             {low, Vector3(0, 1, 0)},
             {high, Vector3(0, -1, 0)},
             {low, Vector3(0, 0, 1)},
             {high, Vector3(0, 0, -1)}}};
}

// An occluder volume that holds the box low..high (planes: x inside when
// n·x - d <= 0).
vko::OccluderFrustum occluder_around(const Vector3 &low, const Vector3 &high)
{
    // The normals point outwards here, the reverse of the view's planes. For low.x = -50 the
    // second plane has d = 50, so x = -60 gives 60 - 50 = 10, which is outside. There are only
    // five planes: low.z goes unused and the volume runs on without end towards -z.
    vko::OccluderFrustum volume;
    volume.planes[0] = {Vector3(1, 0, 0), high.x};
    volume.planes[1] = {Vector3(-1, 0, 0), -low.x};
    volume.planes[2] = {Vector3(0, 1, 0), high.y};
    volume.planes[3] = {Vector3(0, -1, 0), -low.y};
    volume.planes[4] = {Vector3(0, 0, 1), high.z};
    return volume;
}

// A manager with a root group; objects are made before it, so they go after.
struct Culling {
    // The manager is built by its member initialiser before this body runs, so it can already hand
    // out the root group, which has no owner.
    Culling() { group = manager->create_group(nullptr, 1, true, nullptr, nullptr); }
    ~Culling()
    {
        // Groups go first, while their manager still stands. The objects and sub lists are members
        // declared earlier, so they outlive all three.
        owned_groups.clear();
        group.reset();
        manager.reset();
    }
    // An entry of the object in the list, lit dynamically when asked.
    void entry(vko::PassList *list, vko::RenderableObject3D &object, bool lit = false, bool shadows = false)
    {
        // Pass 1 is the one the traversal looks up, in the root list and in each sub pass list; an
        // entry under another number would not be visited. A shadow caster gets a second entry in
        // the separate caster list, and a traversal reads one of the two lists, not both.
        manager->object_interface().add_object(list, &object, group.get(), 1, false, lit);
        if (shadows)
            manager->object_interface().add_shadow_caster(list, &object, group.get(), 1, false);
    }
    std::vector<vko::Renderable *> traverse(const CullingManager::View &view, uint32_t flags)
    {
        std::vector<vko::Renderable *> out;
        // The traversal appends to the vector it is given, so each call starts with an empty one.
        manager->traverse(out, view, flags, false);
        return out;
    }
    vko::PassList &root() { return manager->root_pass_list(); }

    // Deques, because the entries and groups keep pointers to these objects and adding at the end
    // of a deque does not move the elements already there.
    std::deque<Box> boxes;
    std::deque<Piece> pieces;
    std::deque<Lod> lods;
    std::deque<vko::PassList> sub_lists;
    Plain plain;
    std::unique_ptr<CullingManager> manager = std::make_unique<CullingManager>();
    std::unique_ptr<CullingGroup> group;
    std::vector<std::unique_ptr<CullingGroup>> owned_groups;
};

TEST(CullingTraversal, SingleEntriesAgainstOneView)
{
    // Most cases put their object at x = 70: well inside the view's face at 100 and beyond the
    // occluder's face at 50, so neither plane set affects the outcome.
    const auto planes = box_view(Vector3(-100, -100, -100), Vector3(100, 100, 100));
    const std::vector<vko::OccluderFrustum> occluders = {occluder_around(Vector3(-50, -50, -50), Vector3(50, 50, 50))};
    struct Case {
        const char *what;
        std::function<void(Culling &)> make;
        uint32_t flags;
        const char *drawn;
    };
    const Case cases[] = {
        {"inside", [](Culling &c) { c.entry(&c.root(), c.boxes.emplace_back("a", Vector3(70, 0, 0), Vector3(1, 1, 1))); },
         0, "a"},
        {"outside", [](Culling &c) { c.entry(&c.root(), c.boxes.emplace_back("a", Vector3(300, 0, 0), Vector3(1, 1, 1))); },
         0, ""},
        // Sphere radius 1.73 across x = 100, the box's near face at 100.2: the corners decide.
        {"touching a plane from outside by less than the radius",
         [](Culling &c) { c.entry(&c.root(), c.boxes.emplace_back("a", Vector3(101.2f, 0, 0), Vector3(1, 1, 1))); }, 0,
         ""},
        {"straddling a plane with a corner inside",
         [](Culling &c) { c.entry(&c.root(), c.boxes.emplace_back("a", Vector3(100.8f, 0, 0), Vector3(1, 1, 1))); }, 0,
         "a"},
        {"bounds kind 8 far outside",
         [](Culling &c) {
             Box &far = c.boxes.emplace_back("a", Vector3(1e6f, 0, 0), Vector3(1, 1, 1));
             // This kind is accepted before any plane or occluder is looked at. It is set before
             // the entry is made, since the traversal reads the kind from the entry.
             far.bounds.flags = vko::BoundingVolume::NOT_CULLED;
             c.entry(&c.root(), far);
         },
         0, "a"},
        {"inside an occluder's five planes",
         [](Culling &c) { c.entry(&c.root(), c.boxes.emplace_back("a", Vector3(0, 0, 20), Vector3(1, 1, 1))); }, 0,
         ""},
        // The sphere reaches over the occluder's face x = 50, the box does not.
        {"sphere across an occluder face, box inside",
         [](Culling &c) { c.entry(&c.root(), c.boxes.emplace_back("a", Vector3(48.5f, 0, 0), Vector3(1, 1, 1))); }, 0,
         ""},
        {"box across an occluder face",
         [](Culling &c) { c.entry(&c.root(), c.boxes.emplace_back("a", Vector3(49.5f, 0, 0), Vector3(1, 1, 1))); }, 0,
         "a"},
        {"level of detail without a current level",
         [](Culling &c) { c.entry(&c.root(), c.lods.emplace_back("lod", Vector3(70, 0, 0))); }, 0, ""},
        {"level of detail emits its step",
         [](Culling &c) {
             Lod &lod = c.lods.emplace_back("lod", Vector3(70, 0, 0));
             // The step is in no list of its own, so its name can only come out through the level
             // of detail, whose bounds alone are tested.
             lod.step = &c.boxes.emplace_back("step", Vector3(70, 0, 0), Vector3(1, 1, 1));
             c.entry(&c.root(), lod);
         },
         0, "step"},
        {"shadow pass: casters only, disabled shadows left out",
         [](Culling &c) {
             c.entry(&c.root(), c.pieces.emplace_back("caster", Vector3(70, 0, 0), true), false, true);
             // Willing to cast and listed as a caster, so only shadows_disabled can keep it out.
             Piece &disabled = c.pieces.emplace_back("disabled", Vector3(70, 5, 0), true);
             disabled.shadows_disabled = true;
             c.entry(&c.root(), disabled, false, true);
             // Has no entry in the caster list, so the shadow pass does not come across it.
             c.entry(&c.root(), c.pieces.emplace_back("other", Vector3(70, 10, 0), false), false, false);
             // Listed as a caster but not a Model, and the traversal's check draws only models in
             // a shadow pass.
             c.entry(&c.root(), c.boxes.emplace_back("box", Vector3(70, 15, 0), Vector3(1, 1, 1)), false, true);
         },
         CullingManager::SHADOW_PASS, "caster"},
        {"outside shadow passes every kind is drawn",
         [](Culling &c) {
             // This one is in both lists, yet must appear once: without the shadow flag only the
             // ordinary list is walked.
             c.entry(&c.root(), c.pieces.emplace_back("caster", Vector3(70, 0, 0), true), false, true);
             c.entry(&c.root(), c.pieces.emplace_back("other", Vector3(70, 10, 0), false), false, false);
         },
         0, "caster other"},
        {"unbounded renderables of the root only",
         [](Culling &c) {
             // Half extents of 10 give a sphere of about 17.3, which clears the view's face 30
             // away and the occluder's face 20 away. The owner is therefore kept and its sub list
             // is walked.
             Box &owner = c.boxes.emplace_back("owner", Vector3(70, 0, 0), Vector3(10, 10, 10));
             vko::PassList &sub = c.sub_lists.emplace_back();
             c.owned_groups.push_back(c.manager->create_group(&owner, 1, true, nullptr, &sub));
             c.entry(&sub, c.boxes.emplace_back("inner", Vector3(70, 0, 0), Vector3(1, 1, 1)));
             // The same renderable goes into the sub list and the root list but is expected once:
             // a nested walk returns before it appends unbounded renderables. The root's come
             // last, after everything its entries drew.
             c.manager->object_interface().add_renderable(&sub, &c.plain, c.group.get(), 1);
             c.manager->object_interface().add_renderable(&c.root(), &c.plain, c.group.get(), 1);
         },
         0, "inner plain"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new manager for each case, so no entry of one case can be drawn in the next.
        Culling culling;
        c.make(culling);
        EXPECT_EQ(names(culling.traverse({planes.data(), &occluders}, c.flags)), c.drawn);
    }
}

// A level of detail whose choice runs a traversal of another manager.
struct Again : Lod {
    using Lod::Lod;
    // Called from the middle of the outer traversal. The busy flag is shared by every manager, so
    // starting one on a different manager raises too, and the return is not reached in this test.
    vko::Renderable *choose_culled_step(bool) override
    {
        std::vector<vko::Renderable *> out;
        other->traverse(out, {}, 0, false);
        return nullptr;
    }
    CullingManager *other = nullptr;
};

TEST(CullingTraversal, ASecondTraversalWithinTheFirstRaises)
{
    // Declared before the two managers so that it is destroyed after them.
    std::deque<Again> agains;
    Culling culling, other;
    Again &again = agains.emplace_back("again", Vector3());
    again.other = other.manager.get();
    culling.entry(&culling.root(), again);
    try {
        culling.traverse({}, 0);
        ADD_FAILURE() << "no error";
    } catch (const std::exception &error) {
        EXPECT_NE(std::string(error.what()).find("culling traversal re-entered"), std::string::npos) << error.what();
    }
    // The guard let go: the next traversal runs.
    culling.manager->object_interface().remove_object(&culling.root(), &again, 1);
    // The refused traversal raised before it took the guard, so it was the outer one that cleared
    // the flag as the error passed through it. The offending entry has to be gone by now, or this
    // call would raise again.
    culling.entry(&culling.root(), culling.boxes.emplace_back("a", Vector3(), Vector3(1, 1, 1)));
    EXPECT_EQ(names(culling.traverse({}, 0)), "a");
}

// ---- random scenes against Bullet's tree

struct Frustum {
    // Inward planes in the order near, far, then two pairs of opposite sides.
    std::array<vko::Plane, 6> planes;
};

Frustum random_frustum(std::mt19937 &random)
{
    std::uniform_real_distribution<float> place(-4000, 4000), unit(-1, 1), angle(0.3f, 0.9f);
    Vector3 f;
    do
        f = Vector3(unit(random), unit(random), unit(random));
    while (f.length() < 0.2f);
    // The loop above redraws directions shorter than 0.2, so this does not divide by a length
    // close to zero.
    f = f.normalized();
    // The helper axis must not be nearly parallel to the direction, or their cross product would
    // shrink towards zero. With f.z = 0.95 the x axis is taken instead of z.
    const Vector3 helper = std::fabs(f.z) < 0.9f ? Vector3(0, 0, 1) : Vector3(1, 0, 0);
    const Vector3 r = vko::cross(f, helper).normalized();
    // Already of unit length, since r and f are unit vectors at right angles.
    const Vector3 u = vko::cross(r, f);
    const Vector3 eye(place(random), place(random), place(random));
    const float h = angle(random), v = angle(random);
    Frustum out;
    out.planes[0] = {eye + f * 10.0f, f};
    out.planes[1] = {eye + f * 6000.0f, -f};
    // The side planes pass through the eye, tilted inwards by the half angle. A point d ahead and
    // s to the side is inside when s cos h + d sin h >= 0, that is s >= -d tan h: for h = 0.5 and
    // d = 100, down to about -54.6.
    out.planes[2] = {eye, r * std::cos(h) + f * std::sin(h)};
    out.planes[3] = {eye, r * -std::cos(h) + f * std::sin(h)};
    out.planes[4] = {eye, u * std::cos(v) + f * std::sin(v)};
    out.planes[5] = {eye, u * -std::cos(v) + f * std::sin(v)};
    return out;
}

// Gathers the box numbers that were stored in the leaves' data pointers. A set, so the order in
// which the tree reports them does not matter.
struct Collected : btDbvt::ICollide {
    void Process(const btDbvtNode *leaf) override { found.insert(int(reinterpret_cast<intptr_t>(leaf->data))); }
    std::set<int> found;
};

std::set<int> bullet_set(const btDbvt &tree, const Frustum &view)
{
    btVector3 normals[6];
    btScalar offsets[6];
    for (int i = 0; i < 6; ++i) {
        const vko::Plane &p = view.planes[i];
        normals[i] = btVector3(p.normal.x, p.normal.y, p.normal.z);
        // Bullet takes a plane as normal and offset, inside where n·x + offset >= 0. Expanding
        // n·(x - point) gives offset = -n·point: a face at x = 100 with normal -x has offset 100,
        // and x = 70 yields 30.
        offsets[i] = -vko::dot(p.normal, p.point);
    }
    Collected collected;
    btDbvt::collideKDOP(tree.m_root, normals, offsets, 6, collected);
    return collected.found;
}

// The same random boxes are held twice, once flat in the root list and once in sub pass lists
// under owners, and both must keep what the tree keeps. The grouped copy thereby checks that
// planes dropped on the way down lose or add nothing.
TEST(CullingTraversal, RandomScenesKeepWhatBulletsTreeKeeps)
{
    constexpr int BOXES = 10000, VIEWS = 50, NOT_CULLED = 5;
    std::mt19937 random(146);
    std::uniform_real_distribution<float> place(-5000, 5000), size(1, 80);
    Culling flat, grouped;
    btDbvt tree;
    // Both copies of a box map to one number, the one stored in the tree, so all three results can
    // be compared. Owners are left out and are skipped when the drawn objects are counted.
    std::map<const vko::Renderable *, int> index_of;
    std::vector<std::string> labels;
    // Grouped: 100 chunks of 100, each under an owner whose box holds them
    // and whose sub pass list has their entries; the kind 8 ones at the root.
    std::vector<Box *> chunk_boxes;
    for (int i = 0; i < BOXES + NOT_CULLED; ++i) {
        const Vector3 at(place(random), place(random), place(random)), half(size(random), size(random), size(random));
        labels.push_back("b" + std::to_string(i));
        Box &a = flat.boxes.emplace_back(labels.back().c_str(), at, half);
        Box &b = grouped.boxes.emplace_back(labels.back().c_str(), at, half);
        index_of[&a] = index_of[&b] = i;
        if (i >= BOXES) { // far out, and drawn all the same
            // Out of reach of every view: an eye is at most 4000 out along x, and the farthest
            // corner of the widest frustum lies about 12300 from it. These boxes are not in the
            // tree, so the expected set gets them by hand.
            a.place(Vector3(1e5f, 0, 0));
            b.place(Vector3(1e5f, 0, 0));
            a.bounds.flags = b.bounds.flags = vko::BoundingVolume::NOT_CULLED;
        } else {
            tree.insert(btDbvtVolume::FromMM(btVector3(at.x - half.x, at.y - half.y, at.z - half.z),
                                             btVector3(at.x + half.x, at.y + half.y, at.z + half.z)),
                        reinterpret_cast<void *>(intptr_t(i)));
        }
        flat.entry(&flat.root(), a);
        if (i < BOXES)
            chunk_boxes.push_back(&b);
        else // a group entry culled hides its list, kind 8 or not
            grouped.entry(&grouped.root(), b);
    }
    // Declared after the two managers and so destroyed before them, which is why the groups that
    // refer to the owners are dropped at the end of the test.
    std::deque<Box> owners;
    for (size_t start = 0; start < chunk_boxes.size(); start += 100) {
        const size_t end = std::min(chunk_boxes.size(), start + 100);
        // Turned inside out to begin with, so the first box of the chunk sets both corners.
        Vector3 low(1e30f, 1e30f, 1e30f), high(-1e30f, -1e30f, -1e30f);
        for (size_t k = start; k < end; ++k) {
            const Box &b = *chunk_boxes[k];
            // Adding the position to the local bounds gives the world box only because these boxes
            // are neither rotated nor scaled.
            const Vector3 at = b.world_matrix().translation();
            low = Vector3(std::min(low.x, at.x + b.bounds.min.x), std::min(low.y, at.y + b.bounds.min.y),
                          std::min(low.z, at.z + b.bounds.min.z));
            high = Vector3(std::max(high.x, at.x + b.bounds.max.x), std::max(high.y, at.y + b.bounds.max.y),
                           std::max(high.z, at.z + b.bounds.max.z));
        }
        // The owner's box must hold all its members: if it is culled they all vanish, and planes
        // it lies wholly inside are no longer tested for them. Corners at -4000 and 5000 give a
        // centre of 500 and a half extent of 4500.
        Box &owner = owners.emplace_back("owner", (low + high) * 0.5f, (high - low) * 0.5f);
        vko::PassList &sub = grouped.sub_lists.emplace_back();
        grouped.owned_groups.push_back(grouped.manager->create_group(&owner, 1, true, nullptr, &sub));
        for (size_t k = start; k < end; ++k)
            grouped.entry(&sub, *chunk_boxes[k]);
    }
    for (int v = 0; v < VIEWS; ++v) {
        SCOPED_TRACE(v);
        const Frustum view = random_frustum(random);
        std::set<int> expected = bullet_set(tree, view);
        for (int i = BOXES; i < BOXES + NOT_CULLED; ++i)
            expected.insert(i);
        for (Culling *culling : {&flat, &grouped}) {
            std::set<int> kept;
            for (vko::Renderable *drawn : culling->traverse({view.planes.data(), nullptr}, 0))
                if (index_of.count(drawn) != 0)
                    kept.insert(index_of[drawn]);
            EXPECT_EQ(kept, expected) << (culling == &flat ? "flat" : "grouped");
        }
    }
    grouped.owned_groups.clear(); // before the owners
}

// ---- lights

struct LitScene {
    LitScene()
    {
        manager = std::make_unique<CullingManager>();
        group = manager->create_group(nullptr, 1, true, nullptr, nullptr);
    }
    ~LitScene()
    {
        // The group goes before its manager; the object, sorter and lights are earlier members and
        // outlive both.
        group.reset();
        manager.reset();
    }
    vko::Light &light(const char *kind, const Vector3 &at, float range, bool ambient = false)
    {
        // Kept in a deque so that the pointers in the light sets stay good, and so that a light's
        // index is the order it was made in, which the expected lists use.
        vko::Light &made = lights.emplace_back();
        made.set_properties(kind);
        made.set_color(Vector3(1, 1, 1));
        made.set_far_range(range);
        made.set_local_position(at);
        made.update_animation();
        (ambient ? ambient_set : ordinary).add_light(&made);
        return made;
    }
    void frame()
    {
        // The update has to come first: the traversal matches objects against the light boxes the
        // manager holds, and these come from the two sets given here.
        manager->update(ordinary, ambient_set);
        std::vector<vko::Renderable *> out;
        // An empty view has no planes and no occluders, so nothing is culled and only the light
        // assignment is under test.
        manager->traverse(out, {}, CullingManager::SCENE_RENDER, false);
    }

    std::deque<vko::Light> lights;
    vko::LightSet ordinary, ambient_set;
    Box object{"lit", Vector3(0, 0, 0), Vector3(1, 1, 1)};
    // Its owner supplies the position from which the distances to the lights are measured.
    vko::LightSorter sorter{&object};
    std::unique_ptr<CullingManager> manager;
    std::unique_ptr<CullingGroup> group;
};

TEST(CullingTraversal, LightsOfTheKeptObjects)
{
    // Serves both as the marker put into the sorter and as the target of a link. It is declared
    // outside the cases, so it outlives each scene.
    vko::Light untouched;
    struct Case {
        const char *what;
        std::function<void(LitScene &)> make;
        // A single -1 stands for a sorter that must be left as it was.
        std::vector<int> lights;        // by the order made
        std::vector<int> linked_lights;
    };
    const Case cases[] = {
        {"no ordinary boxes: the sorter untouched",
         [&](LitScene &s) { s.light("omni", Vector3(5, 0, 0), 500).set_multiplier(0); }, {-1}, {}},
        // Nine unlinked lights at distances 10..90 (the farthest weighs least),
        // then two linked ones farther still: they fill the linked places.
        {"nine unlinked in range, two linked",
         [&](LitScene &s) {
             // The weight is the intensity times (range squared + radius squared - distance
             // squared), so it falls with distance: d² is 100 for the first light and 8100 for the
             // ninth. Sorted by weight, the first eight fill the places and index 8 is dropped.
             for (int i = 0; i < 9; ++i)
                 s.light("omni", Vector3(10.0f * float(i + 1), 0, 0), 500);
             // At distances 100 and 110 these weigh least of all, but linked lights have places of
             // their own and do not compete with the nine.
             for (int i = 0; i < 2; ++i)
                 s.light("omni", Vector3(0, 100.0f + 10.0f * float(i), 0), 500).set_link(&untouched);
         },
         {0, 1, 2, 3, 4, 5, 6, 7}, {9, 10}},
        {"out of range, a spot facing away, a clipped omni behind, a directional",
         [&](LitScene &s) {
             // The squared distance is 20000 against a squared range of 10000 plus the sorter's
             // small squared radius, so it gets no weight.
             s.light("omni", Vector3(100, 100, 0), 100); // the boxes meet, the spheres do not
             // From light to object is +50 along z and the light's z axis is +z, so the product is
             // 50; a spot is taken only at zero or below.
             s.light("spot", Vector3(0, 0, -50), 500); // below, shining down its -z, away
             // Here the product is -50, and a clipped omni needs zero or more.
             s.light("clipped_omni", Vector3(0, 0, 50), 500); // its z faces up, the object lies below
             s.light("directional", Vector3(0, 0, 50), 500);
             // The only light of the five that should remain, hence index 4 alone.
             s.light("omni", Vector3(0, 0, 60), 500);
         },
         {4}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LitScene s;
        s.object.set_light_sorter(&s.sorter);
        s.sorter.candidates.push_back({&untouched, 1.0f}); // a sign of being left alone
        // More than the assignment could store, so a changed count is certain to show.
        s.sorter.light_count = 99;
        s.manager->object_interface().add_object(&s.manager->root_pass_list(), &s.object, s.group.get(), 1, false,
                                                 true);
        c.make(s);
        s.frame();
        if (c.lights == std::vector<int>{-1}) {
            // With no boxes the assignment returns before it clears any sorter, so both marks must
            // survive.
            ASSERT_EQ(s.sorter.candidates.size(), 1u);
            EXPECT_EQ(s.sorter.candidates[0].light, &untouched);
            EXPECT_EQ(s.sorter.light_count, 99u);
            continue;
        }
        const auto index = [&](const vko::Light *light) {
            for (size_t i = 0; i < s.lights.size(); ++i)
                if (&s.lights[i] == light)
                    return int(i);
            return -1;
        };
        std::vector<int> lights, linked;
        for (uint32_t i = 0; i < s.sorter.light_count; ++i)
            lights.push_back(index(s.sorter.lights[i]));
        for (uint32_t i = 0; i < s.sorter.linked_light_count; ++i)
            linked.push_back(index(s.sorter.linked_lights[i]));
        EXPECT_EQ(lights, c.lights);
        EXPECT_EQ(linked, c.linked_lights);
    }
}

// The ambient slots follow the object's moves only: a new ambient light near
// it changes nothing until it moves.
TEST(CullingTraversal, AmbientSlotsAreMatchedAgainOnlyAfterAMove)
{
    LitScene s;
    s.object.set_light_sorter(&s.sorter);
    // Not lit dynamically, so the object can be recorded only because its transform version
    // differs from the one its entry remembers.
    s.manager->object_interface().add_object(&s.manager->root_pass_list(), &s.object, s.group.get(), 1, false, false);
    vko::Light &far = s.light("ambient_cube", Vector3(50, 0, 0), 100, true);
    far.set_ambient_cube_side(0, Vector3(0.5f, 0.25f, 1));
    s.frame();
    EXPECT_EQ(s.sorter.ambient_slots()[0].light, &far);
    // The score is the negated squared distance: -(50 * 50).
    EXPECT_EQ(s.sorter.ambient_slots()[0].score, -2500.0f);
    EXPECT_EQ(s.sorter.ambient_slots()[1].light, nullptr);
    // Each match lowers the counter by one, so it counts the matches made so far.
    EXPECT_EQ(s.sorter.change_counter, -1);
    EXPECT_FLOAT_EQ(s.sorter.ambient_cube()[0].g, 0.25f) << "the blend Model:ambient_cube reads";

    // At distance 10 it would score -100 and take slot 0 from the far light, so a match made by
    // mistake would be noticed.
    vko::Light &near = s.light("ambient_cube", Vector3(10, 0, 0), 100, true);
    s.frame();
    EXPECT_EQ(s.sorter.ambient_slots()[0].light, &far) << "not moved: not matched again";
    EXPECT_EQ(s.sorter.change_counter, -1);

    s.object.place(Vector3(1, 0, 0));
    s.object.publish(vko::EventPublisher::TRANSFORM_CHANGED);
    s.frame();
    // Offered in the sweep's order, the near box (lower minimum x) first:
    // it takes slot 0, the far one the next slot below its score.
    EXPECT_EQ(s.sorter.ambient_slots()[0].light, &near);
    // Distances are now 9 and 49, giving -81 and -2401. The order of offers matters because a
    // better light overwrites a slot without moving the old one down: had the far light come
    // first, the near one would have replaced it in slot 0.
    EXPECT_EQ(s.sorter.ambient_slots()[0].score, -81.0f);
    EXPECT_EQ(s.sorter.ambient_slots()[1].light, &far);
    EXPECT_EQ(s.sorter.ambient_slots()[1].score, -2401.0f);
    EXPECT_EQ(s.sorter.change_counter, -2);
}

// ---- the sweep against Bullet's broadphase

struct RandomBoxes {
    std::vector<vko::LightRecord> records;
    std::vector<vko::LightBox> boxes;
};

// Centres within 1000 of the origin and half extents up to 120, so a few hundred on each side give
// plenty of overlaps. Only the corners are filled in, which is all the sweep reads.
RandomBoxes random_boxes(unsigned seed, size_t n, size_t m)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> place(-1000, 1000), size(1, 120);
    RandomBoxes out;
    out.records.resize(n);
    for (vko::LightRecord &record : out.records) {
        const Vector3 c(place(random), place(random), place(random)), h(size(random), size(random), size(random));
        record.max = c + h;
        record.min = c - h;
    }
    out.boxes.resize(m);
    for (vko::LightBox &box : out.boxes) {
        const Vector3 c(place(random), place(random), place(random)), h(size(random), size(random), size(random));
        box.max = c + h;
        box.min = c - h;
    }
    return out;
}

// The reference answer: every record and box becomes a proxy in Bullet's broadphase, and its
// overlapping pairs are turned back into index pairs.
std::set<std::pair<uint32_t, uint32_t>> bullet_pairs(const RandomBoxes &scene)
{
    btDefaultCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher(&configuration);
    btDbvtBroadphase broadphase;
    std::vector<btBroadphaseProxy *> proxies; // the broadphase leaves them to its user
    const auto add = [&](const Vector3 &min, const Vector3 &max, intptr_t tag, int group, int mask) {
        proxies.push_back(broadphase.createProxy(btVector3(min.x, min.y, min.z), btVector3(max.x, max.y, max.z),
                                                 BOX_SHAPE_PROXYTYPE, reinterpret_cast<void *>(tag), group, mask,
                                                 &dispatcher));
    };
    // Larger than any record index used here, so one number tells the two kinds apart: box 5
    // carries 1048581, and subtracting the tag gives 5 again. Groups and masks (1, 2) and (2, 1)
    // let a record pair only with a box, not with its own kind.
    constexpr intptr_t BOX_TAG = 1 << 20;
    for (size_t i = 0; i < scene.records.size(); ++i)
        add(scene.records[i].min, scene.records[i].max, intptr_t(i), 1, 2);
    for (size_t j = 0; j < scene.boxes.size(); ++j)
        add(scene.boxes[j].min, scene.boxes[j].max, BOX_TAG + intptr_t(j), 2, 1);
    broadphase.calculateOverlappingPairs(&dispatcher);
    std::set<std::pair<uint32_t, uint32_t>> pairs;
    btBroadphasePairArray &found = broadphase.getOverlappingPairCache()->getOverlappingPairArray();
    for (int k = 0; k < found.size(); ++k) {
        // Bullet may put either proxy first in a pair, so the two are swapped when needed to bring
        // the record to the front.
        auto a = reinterpret_cast<intptr_t>(found[k].m_pProxy0->m_clientObject);
        auto b = reinterpret_cast<intptr_t>(found[k].m_pProxy1->m_clientObject);
        if (a >= BOX_TAG)
            std::swap(a, b);
        pairs.insert({uint32_t(a), uint32_t(b - BOX_TAG)});
    }
    // Only after the pairs have been copied out, since destroying a proxy also removes its pairs
    // from the cache.
    for (btBroadphaseProxy *proxy : proxies)
        broadphase.destroyProxy(proxy, &dispatcher);
    return pairs;
}

TEST(LightSweep, PairsAreBulletsBroadphasePairsEachOnce)
{
    struct Case {
        const char *what;
        RandomBoxes scene;
    };
    // Both start at x = 5 and overlap in y and z from 1 to 2. An equal start could be found from
    // either side of the sweep; the pass over the records takes it and the pass over the boxes
    // steps past it, so it comes out once.
    RandomBoxes same_start;
    same_start.records.resize(1);
    same_start.records[0].min = Vector3(5, 0, 0);
    same_start.records[0].max = Vector3(8, 2, 2);
    same_start.boxes.resize(1);
    same_start.boxes[0].min = Vector3(5, 1, 1);
    same_start.boxes[0].max = Vector3(9, 3, 3);
    Case cases[] = {
        {"random, many pairs", random_boxes(1, 400, 300)},
        {"random, few records", random_boxes(2, 3, 500)},
        {"random, no boxes", random_boxes(3, 50, 0)},
        {"equal minimum x", same_start},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        vko::LightSweep sweep;
        std::vector<vko::SweepPair> pairs;
        sweep.sweep_overlaps(c.scene.records.data(), c.scene.records.size(), c.scene.boxes, pairs);
        std::set<std::pair<uint32_t, uint32_t>> found;
        for (const vko::SweepPair &pair : pairs)
            found.insert({pair.record, pair.box});
        // The set swallows repeats, so the sizes agree only if no pair was written twice.
        EXPECT_EQ(found.size(), pairs.size()) << "each pair once";
        EXPECT_EQ(found, bullet_pairs(c.scene));
    }
    // Makes sure the equal start case really has a pair to find; otherwise two empty sets would
    // agree.
    EXPECT_EQ(bullet_pairs(same_start).size(), 1u);
}

} // namespace
