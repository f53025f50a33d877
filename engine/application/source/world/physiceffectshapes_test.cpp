/*
 * Checks the shapes against a small physics world, from XML text to query results. The fixture
 * writes the definitions to a file, loads them through an EffectManager and places three units
 * with one body each. The tests then fetch shapes by name and query them with hand-made targets.
 * They cover where a region ends, what happens without an object, and which units and bodies a
 * find returns.
 */
#include "world/physiceffectshapes.h"

#include "physics/physicsqueue.h"
#include "scene/scenemodel.h"
#include "scene/watersampler.h"
#include "world/physiceffectmanager.h"
#include "world/unit.h"
#include "world/unitmanager.h"
#include "world/world.h"

#include "tests/support/channelcapture.h"
#include "tests/support/queryscene.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/scene/object3d.h"
#include "veskox/utility/debugstream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace vko::PhysicsEffects;
using ps3_name_collision::Body;
using vko::idstring;
using vko::Unit;
using vko::Vector3;

// The cylinder and cone pairs share their attributes, so a difference in result comes from how
// each treats dir. The ball's 150 reaches the units 100 away, and slot_3's 1000 covers all three
// units, which leaves the choice to its mask.
const char *const SHAPES = R"xml(<effects>
    <sphere name="point" radius="0"/>
    <sphere name="ball" radius="150"/>
    <sphere name="slot_3" radius="1000" slots="3"/>
    <cylinder name="tall_cylinder" dir="vector(0,0,2)" length="100" radius="10"/>
    <cone name="tall_cone" dir="vector(0,0,2)" length="100" radius="10"/>
    <cylinder name="flat_cylinder" dir="0" length="100" radius="10"/>
    <cone name="flat_cone" dir="0" length="100" radius="10"/>
    <bounding_volume name="box"/>
</effects>)xml";

// A scene object with a 20 cm box of its own.
class Boxed : public vko::Object3D {
public:
    Boxed()
    {
        _volume.min = Vector3(-10, -10, -10);
        _volume.max = Vector3(10, 10, 10);
        // The flag marks the box part of the volume as filled in.
        _volume.flags = vko::BoundingVolume::BOX_VALID;
    }
    const vko::BoundingVolume &local_bounding_volume() const override { return _volume; }

private:
    vko::BoundingVolume _volume;
};

// A water surface whose bounds are another object's.
class Sampler final : public vko::WaterSamplerInterface {
public:
    // The surface is held by reference and not owned, so it must outlive the sampler.
    explicit Sampler(vko::Object3D &surface) : _surface(surface) {}
    vko::Object3D *water_volume_object() const override { return &_surface; }
    // Sampling and intersection are stubs, since a shape asks a sampler for nothing but its volume
    // object.
    void sample(vko::WaterSample &, const Vector3 &) override {}
    bool intersect(const Vector3 &, const Vector3 &, float, Vector3 &) override { return false; }

private:
    vko::Object3D &_surface;
};

// The shapes above, read by a manager of a World whose units "a" (slot 1,
// at the origin), "b" (slot 4) and "c" (slot 3) each have a 10 cm cube.
class EffectShapes : public ::testing::Test {
protected:
    // The order matters: the physics world comes before the World, and the shape file must be
    // written and refreshed before the manager loads it.
    void SetUp() override
    {
        vko::ScriptReference<Unit>::record_class();
        vko::ScriptReference<Body>::record_class();
        physics.emplace();
        world = std::make_unique<vko::World>("textures/world/");
        world->set_up_level({-10000, -10000, -10000}, {10000, 10000, 10000});
        physics->dir.write("data/effects/p_shapes.xml", SHAPES);
        // The file was written behind the virtual file system, so it is refreshed from the outer
        // directory inwards, down to the file.
        for (const char *path : {"data", "data/effects", "data/effects/p_shapes.xml"})
            vko::VirtualFileSystem::instance()->refresh(path);
        manager.emplace(world.get());
        manager->load_file("\\data\\effects\\p_shapes.xml");
        // Units b and c both stand 100 from the origin, on different axes, so a sphere there
        // reaches them alike and the slot is what tells them apart.
        a = &unit(1, {0, 0, 0});
        b = &unit(4, {100, 0, 0});
        c = &unit(3, {0, 100, 0});
    }
    void TearDown() override
    {
        // The manager goes first because it was given a raw pointer to the World.
        manager.reset();
        world.reset(); // the units and their bodies before the objects they move
        objects.clear();
        // Run while the physics world still exists, so that work queued by the destruction above
        // is not left over when physics is reset.
        vko::PhysicsQueue::instance()->run();
        physics.reset();
    }
    // Makes a fixed body and a unit at the same place and lets the unit adopt the body. The unit
    // belongs to the unit manager afterwards, while the shapes and the moved object stay with the
    // fixture.
    Unit &unit(int slot, const Vector3 &at)
    {
        auto made = std::make_unique<Unit>();
        made->set_slot(slot);
        made->set_scene_model(std::make_unique<vko::testing::SceneModel>());
        vko::Matrix4 transform;
        transform.set_translation(at);
        made->set_transform(transform);
        // The pointer has been moved from after this line, so the rest works through the returned
        // reference.
        Unit &added = world->unit_manager()->add_unit(std::move(made));
        // The body is built from a reference to these shapes, so the fixture keeps them in a
        // member and not in a local.
        kept_shapes.push_back(
            std::make_unique<vko::testing::BodyShapes>(vko::testing::box_shapes(descs, {10.0f, 10.0f, 10.0f})));
        objects.push_back(std::make_unique<vko::Object3D>());
        objects.back()->set_local_position(at);
        added.adopt(added.scene_model()->add_body(std::make_unique<Body>(
            *world->physics_scene(), *kept_shapes.back(), vko::testing::fixed(), objects.back().get(), false)));
        return added;
    }
    // The result of the lookup is dereferenced unchecked, so the name must be one of those in
    // SHAPES.
    Shape &shape(const char *name) { return *manager->find_shape(idstring(name), false); }
    // Both fields are needed: pose() looks at the position only when has_position is set.
    static EffectTarget at_position(const Vector3 &p)
    {
        EffectTarget target;
        target.position = p;
        target.has_position = true;
        return target;
    }

    // Held as optional so that TearDown can destroy it at a chosen point, after everything that
    // uses it.
    std::optional<vko::testing::PhysicsWorld> physics;
    std::unique_ptr<vko::World> world;
    std::optional<EffectManager> manager;
    std::vector<std::unique_ptr<vko::px::ShapeDesc>> descs;
    std::vector<std::unique_ptr<vko::testing::BodyShapes>> kept_shapes;
    std::vector<std::unique_ptr<vko::Object3D>> objects;
    Unit *a = nullptr, *b = nullptr, *c = nullptr;
};

TEST_F(EffectShapes, WhatEachShapeHolds)
{
    Boxed box_object;
    box_object.set_local_position({500, 0, 0});
    // The shape places the box by the world matrix, so the new local position has to be carried
    // into it first.
    box_object.update_world_transform();
    Boxed surface;
    surface.set_local_position({0, 500, 0});
    surface.update_world_transform();
    Sampler sampler(surface);
    EffectTarget on_object, on_sampler;
    on_object.object.assign(&box_object);
    on_sampler.object.assign(&sampler);
    const EffectTarget origin = at_position({0, 0, 0});
    // The points bracket each boundary. The cylinder ends at 2 × 100 = 200, between 199 and 201,
    // while the cone ends at 100, between 99 and 101. The object's box spans x from 490 to 510, so
    // 505 is inside and 520 outside.
    const struct {
        const char *shape;
        const EffectTarget &target;
        Vector3 point;
        bool inside;
    } cases[] = {
        {"point", origin, {0, 0, 0}, true},
        {"point", origin, {0.01f, 0, 0}, false},
        {"tall_cylinder", origin, {0, 0, 199}, true},
        {"tall_cylinder", origin, {0, 0, 201}, false},
        {"tall_cone", origin, {0, 0, 99}, true},
        {"tall_cone", origin, {0, 0, 101}, false},
        {"flat_cylinder", origin, {0, 0, 1}, false},
        {"flat_cone", origin, {0, 0, 1}, false},
        {"flat_cone", origin, {0, 0, 0}, false},
        {"box", on_object, {505, 0, 0}, true},
        {"box", on_object, {520, 0, 0}, false},
        {"box", on_sampler, {0, 505, 0}, true},
        {"box", on_sampler, {0, 0, 0}, false}, // the sampler's own place is not its water
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.shape) + " at " + std::to_string(k.point.x) + " " + std::to_string(k.point.y) +
                     " " + std::to_string(k.point.z));
        EXPECT_EQ(shape(k.shape).contains(*manager, k.target, k.point), k.inside);
    }
}

TEST_F(EffectShapes, ABoundingVolumeWithoutAnObjectHoldsNothingAndSaysSoOnce)
{
    const EffectTarget origin = at_position({0, 0, 0});
    const EffectTarget copy = origin; // what the instance hands its actions
    vko::testing::ChannelCapture err(vko::ERR);
    std::vector<Body *> bodies;
    // This first query prints the message. The next one goes through the copied target and must
    // stay silent, which shows that the copy shares its reports.
    shape("box").find_bodies(*manager, origin, bodies);
    EXPECT_FALSE(shape("box").contains(*manager, copy, {0, 0, 0}));
    EXPECT_TRUE(bodies.empty());
    EXPECT_EQ(err.text(), "[PhysicEffectManager] No object to define bounding volume in shape box\n");
}

// Unit a lies at the centre of both spheres. In the first case it is left out because the target
// is on it; in the second the target has no unit, so its slot 1 alone excludes it.
TEST_F(EffectShapes, FindsKeepToTheSlotsAndLeaveOutTheTargetUnit)
{
    EffectTarget on_a;
    on_a.unit.assign(a);
    const struct {
        const char *what;
        const char *shape;
        EffectTarget target;
        std::vector<Unit *> units;
    } cases[] = {
        {"a unit inside its own sphere", "ball", on_a, {b, c}},
        {"slots 3", "slot_3", at_position({0, 0, 0}), {c}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<Unit *> units;
        shape(k.shape).find_units(*manager, k.target, units);
        // The order of the hits is no part of the test, so both lists are sorted by address before
        // they are compared.
        std::sort(units.begin(), units.end());
        std::vector<Unit *> expected = k.units;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(units, expected);
        std::vector<Body *> bodies;
        shape(k.shape).find_bodies(*manager, k.target, bodies);
        std::vector<Unit *> owners;
        // With one body per unit, the owners of the found bodies must match the expected units
        // exactly, without repeats.
        for (Body *body : bodies)
            owners.push_back(body->unit());
        std::sort(owners.begin(), owners.end());
        EXPECT_EQ(owners, expected);
    }
}

} // namespace
