// Volume finds of a World with units in slots, through the script methods
// of the World, Unit and Body: which units and bodies each region, option
// word and slot mask lets through, in which order; and the chain links
// that only C++ reaches.

#include "world/querycollectors.h"

#include "physics/memorybuffer.h"
#include "scene/cullingmanager.h"
#include "scene/scenemodel.h"
#include "veskox/scene/camera.h"
#include "veskox/scene/object3d.h"
#include "veskox/utility/debugstream.h"
#include "world/unitmanager.h"
#include "world/volumequery.h"
#include "world/world.h"

#include "platform/physx/cooking.h"
#include "platform/physx/shape.h"

#include "tests/support/channelcapture.h"
#include "tests/support/queryscene.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lua.h"

namespace {

using ps3_name_collision::Body;
using vko::Unit;
using vko::Vector3;
using vko::VolumeQuery;
using vko::World;
using vko::testing::fixed;

// A scene object with a box of its own.
class Boxed : public vko::Object3D {
public:
    explicit Boxed(const Vector3 &half)
    {
        // The box is centred on the object's origin, so a half size of 15 spans -15 to 15 on each
        // axis before the object's own position moves it.
        _volume.min = half * -1.0f;
        _volume.max = half;
        _volume.flags = vko::BoundingVolume::BOX_VALID;
    }
    const vko::BoundingVolume &local_bounding_volume() const override { return _volume; }

private:
    vko::BoundingVolume _volume;
};


// A World whose level has no gravity, units made here in the World's unit
// manager, each with 10 cm cubes, known to scripts by name.
class WorldFinds : public vko::testing::MathScriptTest {
protected:
    // The physics world must stand before the World that makes its scene in it, and the base SetUp
    // must run before state() and host are used to publish the World as a script global.
    void SetUp() override
    {
        vko::ScriptReference<Unit>::record_class();
        vko::ScriptReference<Body>::record_class();
        physics.emplace();
        world = std::make_unique<World>("textures/world/");
        world->set_up_level({-10000, -10000, -10000}, {10000, 10000, 10000});
        // Without gravity a dynamic cube would stay where a test put it, so the distances in the
        // expected results hold.
        world->physics_scene()->set_gravity({0, 0, 0});
        MathScriptTest::SetUp();
        world->push(state());
        host->main().set_global("World");
        run(vko::testing::GLOBAL_NAMES);
    }
    void TearDown() override
    {
        // The script host goes first, while the units and bodies its globals name still exist.
        host.reset();
        world.reset(); // the units and their bodies before the objects they move
        objects.clear();
        // What is still queued runs after the World is gone but while the meshes and the physics
        // world exist. The meshes are released before the physics world that made them is reset.
        vko::PhysicsQueue::instance()->run();
        for (vko::px::ConvexMesh *mesh : meshes)
            vko::px::Mesh::release(mesh);
        physics.reset();
    }

    Unit &unit(const char *global, int slot, const Vector3 &at)
    {
        // Slot, name, model and transform are set before the manager takes the unit over. The
        // script global doubles as the unit's name, which later lookups by name depend on. The
        // unit starts without bodies, so a find that tests bodies cannot report it until body or
        // cube adds one.
        auto made = std::make_unique<Unit>();
        made->set_slot(slot);
        made->set_name(vko::idstring(global));
        made->set_scene_model(std::make_unique<vko::testing::SceneModel>());
        vko::Matrix4 transform;
        transform.set_translation(at);
        made->set_transform(transform);
        Unit &added = world->unit_manager()->add_unit(std::move(made));
        added.push(state());
        lua_setglobal(state(), global);
        return added;
    }
    // A body of the unit from the shapes, its object at the position.
    Body &body(Unit &owner, const char *global, const Vector3 &at, vko::testing::BodyShapes shapes,
               const vko::BodyTemplate &tmpl = fixed(), bool phantom = false)
    {
        // The body is built from a reference to these shapes and a pointer to the object, so both
        // live on the heap, where their addresses hold while the vectors grow.
        kept_shapes.push_back(std::make_unique<vko::testing::BodyShapes>(std::move(shapes)));
        objects.push_back(std::make_unique<vko::Object3D>());
        // The body's place comes from this object alone; the unit's transform is not consulted
        // here. Callers therefore give the position twice, once for the unit and once for the
        // body.
        objects.back()->set_local_position(at);
        Body &made = owner.scene_model()->add_body(std::make_unique<Body>(
            *world->physics_scene(), *kept_shapes.back(), tmpl, objects.back().get(), phantom));
        owner.adopt(made);
        made.push(state());
        lua_setglobal(state(), global);
        return made;
    }
    Body &cube(Unit &owner, const char *global, const Vector3 &at, float half = 10.0f,
               const vko::BodyTemplate &tmpl = fixed(), bool phantom = false)
    {
        // half is half an edge, so the default 10 makes a cube that reaches 10 cm from its centre
        // to each side: one at x = 30 spans 20 to 40.
        return body(owner, global, at, vko::testing::box_shapes(descs, {half, half, half}), tmpl, phantom);
    }
    // u1, u2 (two cubes 10 cm apart), u3 along x at z = 100; a wide slab
    // in slot 1 whose origin lies 400 cm off the x axis; a phantom in slot 3.
    void row()
    {
        // Tests rely on this order of creation: units()[0] is u1 and units()[2] is u3. A unit put
        // in between would shift those indices.
        cube(unit("u1", 1, {0, 0, 100}), "b1", {0, 0, 100});
        Unit &u2 = unit("u2", 2, {30, 0, 100});
        cube(u2, "b2", {30, 0, 100});
        cube(u2, "b2b", {40, 0, 100});
        cube(unit("u3", 3, {60, 0, 100}), "b3", {60, 0, 100});
        body(unit("big", 1, {0, 400, 100}), "slab", {0, 400, 100}, vko::testing::box_shapes(descs, {200, 200, 10}));
        cube(unit("ph_unit", 3, {0, -200, 100}), "ph", {0, -200, 100}, 20.0f, fixed(), true);
    }

    std::optional<vko::testing::PhysicsWorld> physics;
    std::unique_ptr<World> world;
    // Owns the shape descriptors that the kept shapes point to, so it is declared before them and
    // destroyed after them.
    std::vector<std::unique_ptr<vko::px::ShapeDesc>> descs;
    std::vector<std::unique_ptr<vko::testing::BodyShapes>> kept_shapes;
    std::vector<std::unique_ptr<vko::Object3D>> objects;
    // Plain pointers, released by hand in TearDown once the World's bodies no longer use them.
    std::vector<vko::px::ConvexMesh *> meshes;
};

TEST_F(WorldFinds, UnitsNearestFirstWithinSlotsRegionsAndOptions)
{
    // Distances along the row decide the order. From x = 70 the units lie 10, 40 and 70 cm away,
    // hence u3, u2, u1; from x = 0 it is the reverse.
    row();
    // The cube's centre is 19 cm off the cylinder's axis in both y and z. Each offset is below the
    // radius of 20, but together they make about 26.9, so it is in the surrounding box and outside
    // the cylinder. Its nearest edge is still about 24 cm off the axis, so the intersect find
    // answers by the box.
    cube(unit("corner", 4, {500, 19, 119}), "corner_body", {500, 19, 119}, 2.0f);
    unit("ghost", 5, {0, 0, -300}); // no bodies: only its position can be found
    // An unknown region word and a box whose first corner exceeds its second both find nothing
    // rather than raise an error. The quick find at x = 40 with radius 5 misses u2, whose position
    // is at 30 although its second cube sits at 40. The quick find from u1 with radius 40 reaches
    // u2 at 30 but not u3 at 60.
    expect_results({
        {"return names(World:find_units('sphere', Vector3(0, 0, 100), 100))", "u1,u2,u3"},
        {"return names(World:find_units('sphere', Vector3(70, 0, 100), 100))", "u3,u2,u1"},
        // u2's second cube lies inside; the unit comes once.
        {"return names(World:find_units('sphere', Vector3(40, 0, 100), 5))", "u2"},
        {"return names(World:find_units('sphere', Vector3(0, 0, 100), 100, 2, 3))", "u2,u3"},
        {"return names(World:find_units('sphere', Vector3(0, 0, 100), 100, SlotMask(1, 3)))", "u1,u3"},
        {"return names(World:find_units(u1, 'sphere', Vector3(0, 0, 100), 100))", "u2,u3"},
        {"return names(u1:find_units('sphere', Vector3(0, 0, 100), 100))", "u2,u3"},
        {"return names(World:find_units('force_physics', 'sphere', Vector3(0, 0, 100), 100))", "u1,u2,u3"},
        {"return names(World:find_units(u2, 'force_physics', 'sphere', Vector3(0, 0, 100), 100, 1, 2))", "u1"},
        // The slab's origin lies 400 cm away, its edge 200 cm from the centre.
        {"return names(World:find_units('sphere', Vector3(0, 150, 100), 60))", ""},
        {"return names(World:find_units('intersect', 'sphere', Vector3(0, 150, 100), 60))", "big"},
        {"return names(World:find_units('teapot', Vector3(0, 0, 100), 100))", ""},
        {"return names(World:find_units('aabb', Vector3(70, 5, 110), Vector3(-5, -5, 90)))", ""},
        {"return names(World:find_units('aabb', Vector3(-5, -5, 90), Vector3(35, 5, 110)))", "u1,u2"},
        // The corner cube lies in the box around the cylinder, not in the cylinder.
        {"return names(World:find_units('cylinder', Vector3(450, 0, 100), Vector3(550, 0, 100), 20))", ""},
        {"return names(World:find_units('intersect', 'cylinder', Vector3(450, 0, 100), Vector3(550, 0, 100), 20))",
         "corner"},
        // Quick finds test unit positions, not bodies.
        {"return names(World:find_units('sphere', Vector3(0, 0, -300), 10))", ""},
        {"return names(World:find_units_quick('sphere', Vector3(0, 0, -300), 10))", "ghost"},
        {"return names(World:find_units_quick('sphere', Vector3(40, 0, 100), 5))", ""},
        {"return names(u1:find_units_quick('sphere', Vector3(0, 0, 100), 40))", "u2"},
    });
}

TEST_F(WorldFinds, BodiesThroughPhysicsOrThroughTheUnitsOfTheSlots)
{
    // A radius of 45 takes in the cubes at 0, 30 and 40 and leaves out b3 at 60. The phantom spans
    // y -220 to -180, so the point at -200 lies in it. Naming its own unit hides it, while naming
    // u1 changes nothing. The point at the origin of the row lies in b1, which is no phantom.
    row();
    expect_results({
        {"return names(World:find_bodies('sphere', Vector3(0, 0, 100), 45))", "b1,b2,b2b"},
        {"return names(World:find_bodies(u1, 'force_slot', 'sphere', Vector3(0, 0, 100), 100, 1, 2))", "b2,b2b"},
        {"return names(u2:find_bodies('force_slot', 'sphere', Vector3(0, 0, 100), 100))", "b1,b3"},
        {"return names(World:find_bodies('force_slot', 'sphere', Vector3(0, 0, 100), 100, 3))", "b3"},
        // "all" feeds every body, phantoms among them.
        {"return sorted(World:find_bodies('all'))", "b1,b2,b2b,b3,ph,slab"},
        {"return sorted(World:find_bodies('all', 3))", "b3,ph"},
        {"return names(World:find_phantoms(Vector3(0, -200, 100)))", "ph"},
        {"return names(World:find_phantoms(Vector3(0, -200, 100), ph_unit))", ""},
        {"return names(World:find_phantoms(Vector3(0, -200, 100), u1))", "ph"},
        {"return names(World:find_phantoms(Vector3(0, 0, 100)))", ""},
    });
}

// A disabled unit's bodies may have no actors (its model switches them
// off), so only its position is sure to be found, and only when asked.
TEST_F(WorldFinds, DisabledUnitsOnlyWithTheirOptionWord)
{
    row();
    // Slot and position stay as they were, so u3 drops out of the finds below only because it is
    // disabled.
    world->unit_manager()->units()[2]->set_enabled(false); // u3
    expect_results({
        {"return names(World:find_units('sphere', Vector3(0, 0, 100), 100))", "u1,u2"},
        {"return names(World:find_bodies('force_slot', 'sphere', Vector3(0, 0, 100), 100))", "b1,b2,b2b"},
        {"return names(World:find_units_quick('sphere', Vector3(0, 0, 100), 100))", "u1,u2"},
        {"return names(World:find_units_quick('disabled', 'sphere', Vector3(0, 0, 100), 100))", "u1,u2,u3"},
    });
}

TEST_F(WorldFinds, ObjectUnitAndCameraRegions)
{
    row();
    // Around x = 60 this box spans 45 to 75, which holds b3 at 60 and leaves out b2b at 40.
    Boxed box({15, 15, 15});
    box.set_local_position({60, 0, 100});
    // Brings the world transform up to the position just set, before a find reads the region from
    // it.
    box.update_world_transform();
    box.push(state());
    lua_setglobal(state(), "box");
    vko::BoundingVolume around_u1;
    // A radius of 35 around u1 reaches b2 at x = 30 but not b2b at 40, and one body is enough to
    // report u2.
    around_u1.radius = 35;
    around_u1.flags = vko::BoundingVolume::SPHERE_VALID;
    world->unit_manager()->units()[0]->scene_model()->set_local_bounding_volume(around_u1);
    vko::Camera camera;
    // The camera stands under u2, with u1 and u3 each 30 cm to the side of its axis. Those two are
    // equally far from it, so their order in the intersect find is the order in which they
    // arrived.
    camera.set_local_position({30, 0, 0}); // looks along +z
    camera.update_world_transform();
    camera.push(state());
    lua_setglobal(state(), "camera");
    expect_results({
        {"return names(World:find_units('object', box))", "u3"},
        {"return names(World:find_units('unit', u1))", "u1,u2"},
        {"return names(World:find_units('camera_cone', camera, Vector3(0, 0, 0), 50, 1000))", "u2"},
        {"return names(World:find_units('camera_frustum', camera, Vector3(-50, -50, 0), Vector3(50, 50, 0), 200))",
         "u2"},
        {"return names(World:find_units('intersect', 'camera_frustum', camera, Vector3(-50, -50, 0), "
         "Vector3(50, 50, 0), 200))",
         "u2,u1,u3"},
        {"return names(World:find_units('object', nil))", ""},
    });
}

TEST_F(WorldFinds, BodyOverlapsListEachUnitOnce)
{
    row();
    // Spans y -235 to -215, so it cuts 5 cm into the phantom, whose near side is at -220.
    cube(unit("visitor", 1, {0, -225, 100}), "intruder", {0, -225, 100});
    // b2 spans x 20 to 40, b2b 30 to 50 and b3 50 to 70. So b2 meets only its own unit's cubes,
    // while b2b also touches b3 at x = 50, which counts as an overlap. A body is listed among its
    // own overlaps when its kind is asked for: b2b among bodies, ph among phantoms.
    expect_results({
        {"return sorted(b2:get_overlapping_units())", "u2"},
        {"return sorted(b2b:get_overlapping_units())", "u2,u3"},
        {"return sorted(b2b:get_overlapping_units(3))", "u3"},
        {"return sorted(b2b:get_overlapping_bodies())", "b2,b2b,b3"},
        {"return sorted(b2b:get_overlapping_phantoms())", ""},
        // A phantom's own overlaps leave phantoms out.
        {"return sorted(ph:get_overlapping_bodies())", "intruder"},
        // The phantom form answers phantoms alone, by their units' slots.
        {"return sorted(intruder:get_overlapping_phantoms())", "ph"},
        {"return sorted(intruder:get_overlapping_phantoms(3))", "ph"},
        {"return sorted(intruder:get_overlapping_phantoms(1))", ""},
        {"return sorted(ph:get_overlapping_phantoms())", "ph"},
        {"return sorted(intruder:get_overlapping_bodies())", "intruder"},
    });
}

TEST_F(WorldFinds, ConvexShapesAreLoggedOnceEachAndTheOtherShapesStillFind)
{
    // Spans y 20 to 40 and so overlaps the mixed body's box, which reaches to 25. This overlap
    // must still be found although the hulls cannot be tested.
    cube(unit("near", 1, {1000, 30, 0}), "near_body", {1000, 30, 0});
    // A box 1000 cm out, with two hulls beside it.
    float points[] = {0, 0, 0, 0.1f, 0, 0, 0, 0.1f, 0, 0, 0, 0.1f};
    vko::px::ConvexMeshDesc hull;
    // Four points off one plane are the fewest that make a solid hull.
    hull.point_count = 4;
    hull.points = points;
    hull.flags = vko::px::CONVEX_COMPUTE_HULL;
    vko::MemoryWriteBuffer cooked;
    ASSERT_TRUE(vko::px::cook_convex_mesh(hull, cooked));
    vko::testing::BodyShapes shapes = vko::testing::box_shapes(descs, {25, 25, 25});
    for (int i = 0; i < 2; ++i) {
        // A new reader for each mesh, so that each one reads the cooked data from its beginning.
        vko::MemoryReadBuffer reader(cooked.data(), cooked.length());
        auto convex = std::make_unique<vko::px::ConvexShapeDesc>();
        convex->mesh = vko::px::create_convex_mesh(reader);
        meshes.push_back(convex->mesh);
        convex->local_pose.t = {0.0f, -1.0f - float(i), 0.0f};
        // The shape list keeps the plain pointer and descs takes ownership on the next line.
        // Moving the unique_ptr leaves the descriptor at the same address.
        shapes.shapes.push_back({convex.get(), vko::idstring("hull"), true});
        descs.push_back(std::move(convex));
    }
    body(unit("mixed", 2, {1000, 0, 0}), "mixed_body", {1000, 0, 0}, std::move(shapes));
    // Opened after the body is made, so that only warnings logged by the overlap call are counted:
    // one for each of the two hulls.
    vko::testing::ChannelCapture wrn(vko::WRN);
    EXPECT_EQ(run("return sorted(mixed_body:get_overlapping_units())"), "mixed,near");
    EXPECT_EQ(vko::testing::count_of(wrn.text(),
                                     "[Body] Cannot get body intersections for other than box/sphere/capsule.\n"),
              2u);
}

TEST_F(WorldFinds, ActivateWakesTheDynamicBodiesOfTheRegion)
{
    vko::BodyTemplate dynamic;
    Body &inside = cube(unit("d", 1, {0, 0, 100}), "d_body", {0, 0, 100}, 10.0f, dynamic);
    Body &outside = cube(unit("e", 1, {300, 0, 100}), "e_body", {300, 0, 100}, 10.0f, dynamic);
    cube(unit("f", 1, {30, 0, 100}), "f_body", {30, 0, 100}); // fixed: fed, nothing to wake
    // Both start asleep, so a body found awake afterwards was woken by the find.
    for (Body *body : {&inside, &outside})
        body->actor()->put_to_sleep();
    VolumeQuery query(world->physics_scene(), world->unit_manager());
    query.set_sphere({0, 0, 100}, 100);
    // Ends the chain: it acts on each body fed to it and passes nothing on.
    vko::Activate activate;
    query.find_bodies(activate);
    EXPECT_FALSE(inside.actor()->is_sleeping());
    // No simulation step has run since the wake-up, so the counter still holds the full second.
    EXPECT_NEAR(inside.actor()->wake_up_counter(), 1.0f, 1e-6f);
    // At x = 300 it lies beyond the radius of 100 and was never fed to the action.
    EXPECT_TRUE(outside.actor()->is_sleeping());
}

TEST_F(WorldFinds, AGrownSphereTakesEachUnitsRadius)
{
    Unit &wide = unit("wide", 1, {100, 0, 0});
    // Both units stand 100 cm from the centre, beyond the radius of 60. The model's 50 extends the
    // reach to 110 for this unit alone, so narrow stays out.
    wide.scene_model()->set_bounding_radius(50);
    unit("narrow", 1, {0, 100, 0});
    VolumeQuery query(world->physics_scene(), world->unit_manager());
    query.set_sphere({0, 0, 0}, 60, VolumeQuery::GROWN_SPHERE);
    std::vector<Unit *> found;
    vko::VectorCollector<Unit *> out(found);
    query.sorted_find_units_by_position(out);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], &wide);
}

// The units the walk of every unit's bodies hands over, in its order: the
// chain that finds through the slots' body places must match it.
std::vector<Unit *> walked(const VolumeQuery &query, const vko::UnitManager &units)
{
    std::vector<Unit *> found;
    vko::VectorCollector<Unit *> out(found);
    // With false the finder tests bodies rather than unit positions, which is the test the body
    // places must agree with.
    vko::BodyFinderUnitCollector finder(out, query, false);
    // The finder itself does not ask whether a unit is enabled, so the choice of walk has to
    // settle it.
    if (query.disabled)
        units.collect_weak_units(finder, query.slot_mask);
    else
        units.collect_units(finder, query.slot_mask);
    return found;
}

// Whatever changed since the last find, the finds through the body places
// answer what the walk answers: objects moved alone or through a parent,
// units disabled, enabled, spawned, deleted or moved to another slot,
// bodies added, without an actor or without collisions. Each find runs
// before the walk, on objects not yet brought up to date.
TEST_F(WorldFinds, BodyPlacesFindWhatTheWalkOfTheUnitsFinds)
{
    row();
    Unit &hung = unit("hung", 2, {0, 0, 0});
    Body &hung_body = cube(hung, "hung_body", {0, 0, 0});
    // A body whose object has a parent takes the other branch of the place walk, which brings the
    // chain up to date before testing. The holder starts 400 cm from the spheres' centre; moving
    // it to z = 60 brings the body within about 41 cm.
    objects.push_back(std::make_unique<vko::Object3D>());
    vko::Object3D &holder = *objects.back();
    holder.set_local_position({0, 0, 500});
    hung_body.root_object()->link(&holder);
    vko::UnitManager &units = *world->unit_manager();
    auto named = [&](const char *name) {
        // Looked up anew at each use, because steps add, delete and move units. A name that is not
        // there gives null.
        for (Unit *u : units.units())
            if (u->name() == vko::idstring(name))
                return u;
        return static_cast<Unit *>(nullptr);
    };
    // The changes add up, since each step starts from the state the last one left. u1's body stays
    // at z = 400 from the second step on, and u2 stays in slot 1 once moved, so the order of the
    // steps matters.
    const std::vector<std::pair<const char *, std::function<void()>>> steps = {
        {"as made", [] {}},
        {"an object moved",
         [&] { named("u1")->scene_model()->bodies()[0]->root_object()->set_local_position({0, 0, 400}); }},
        {"a parent moved", [&] { holder.set_local_position({10, 0, 60}); }},
        {"a unit disabled", [&] { named("u3")->set_enabled(false); }},
        {"a unit enabled", [&] { named("u3")->set_enabled(true); }},
        {"a unit spawned", [&] { cube(unit("late", 1, {5, 0, 100}), "late_body", {5, 0, 100}); }},
        {"a unit moved to another slot", [&] { named("u2")->set_slot(1); }},
        {"a body added", [&] { cube(*named("u3"), "b3b", {-20, 0, 90}); }},
        {"a first body without collisions", [&] {
             // The actor remains, so the find gets as far as reading its flag. b2 no longer
             // counts, yet the sphere still has to report u2 through b2b at x = 40: a unit is done
             // with only after a body was accepted.
             named("u2")->scene_model()->bodies()[0]->actor()->raise_actor_flag(vko::px::ACTOR_DISABLE_COLLISION);
         }},
        {"a body without an actor", [&] { named("u1")->scene_model()->bodies()[0]->release_actor(); }},
        {"a unit deleted", [&] { units.delete_unit(named("late")); }},
    };
    std::vector<std::pair<const char *, std::function<void(VolumeQuery &)>>> queries = {
        {"sphere", [](VolumeQuery &q) { q.set_sphere({0, 0, 100}, 100); }},
        {"sphere in slots 1 and 2", [](VolumeQuery &q) {
             q.set_sphere({0, 0, 100}, 100);
             // These slots cover u2 both before and after it moves from 2 to 1, so here the move
             // can change only its place in the order, as slots are visited in ascending order.
             q.slot_mask = vko::SlotMask(1) | vko::SlotMask(2);
         }},
        {"sphere ignoring a unit", [&](VolumeQuery &q) {
             q.set_sphere({0, 0, 100}, 100);
             // Resolved when the query is built, at each step, and u3 is not among the units that
             // get deleted.
             q.ignored_unit = named("u3");
         }},
        {"sphere, disabled too", [](VolumeQuery &q) {
             q.set_sphere({0, 0, 100}, 100);
             q.disabled = true;
         }},
        {"grown sphere", [](VolumeQuery &q) { q.set_sphere({0, 0, 120}, 25, VolumeQuery::GROWN_SPHERE); }},
        {"aabb", [](VolumeQuery &q) { q.set_aabb({-25, -5, 50}, {35, 5, 110}); }},
        {"capsule", [](VolumeQuery &q) { q.set_segment(VolumeQuery::CAPSULE, {-50, 0, 100}, {50, 0, 100}, 15); }},
        {"cone", [](VolumeQuery &q) { q.set_segment(VolumeQuery::CONE, {-100, 0, 100}, {100, 0, 100}, 60); }},
    };
    size_t found_at_all = 0;
    for (const auto &[step, change] : steps) {
        SCOPED_TRACE(step);
        change();
        for (const auto &[name, make] : queries) {
            SCOPED_TRACE(name);
            // A new query each time, so no region, mask or flag carries over from the one before.
            VolumeQuery query(world->physics_scene(), &units);
            make(query);
            std::vector<Unit *> found;
            vko::VectorCollector<Unit *> out(found);
            query.find_units(out);
            // Compares the order as well as the units, since find_units passes them on unsorted.
            EXPECT_EQ(found, walked(query, units));
            found_at_all += found.size();
        }
    }
    // Two empty lists would also be equal. With 11 steps and 8 queries more than 88 units must
    // turn up, over one per find on average.
    EXPECT_GT(found_at_all, steps.size() * queries.size()); // the finds find something
}

TEST(SortCollector, NearestFirstAndTiesInArrivalOrder)
{
    Unit a, b, c, d;
    // The squared distances from the origin are 900, 400, 900 and 25, so d and b come first. a and
    // c tie at 900 and keep the order in which they were fed.
    const Vector3 at[] = {{0, 0, 30}, {0, 20, 0}, {-30, 0, 0}, {5, 0, 0}};
    Unit *units[] = {&a, &b, &c, &d};
    for (int i = 0; i < 4; ++i) {
        vko::Matrix4 m;
        m.set_translation(at[i]);
        units[i]->set_transform(m);
    }
    std::vector<Unit *> sorted;
    vko::VectorCollector<Unit *> out(sorted);
    vko::SortCollector<Unit> sort(out, {0, 0, 0});
    for (Unit *unit : units)
        sort.collect(unit);
    EXPECT_TRUE(sorted.empty()); // nothing passes before done
    // Sorting and passing on both happen here, so a chain that is never told it is done would
    // deliver nothing.
    sort.done();
    EXPECT_EQ(sorted, (std::vector<Unit *>{&d, &b, &a, &c}));
}

} // namespace
