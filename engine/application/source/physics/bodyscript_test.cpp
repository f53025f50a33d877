/*
 * Drives physics bodies through their Lua methods and checks the outcome from script as well as on
 * the native body, its actor and its template. The fixture makes one scene, puts bodies into the
 * scene models of units and publishes each as a Lua global that the test snippets then call.
 * Scripts work in centimetres while actors work in metres, so the same position shows up as 100 in
 * one check and 1.0 in another. Changes may pass through a shared physics queue, so tests run it
 * before they rely on queued work. Simulated time moves only when a test steps it.
 */
#include "physics/body.h"

#include "physics/builder.h"
#include "veskox/config/node.h"
#include "veskox/render/lineobject3d.h"
#include "veskox/render/model.h"
#include "veskox/scene/object3d.h"
#include "veskox/vesko.h"
#include "tests/support/mathscripts.h"
#include "tests/support/physicsworld.h"
#include "tests/support/unitworld.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lua.h"

namespace {

using ps3_name_collision::Body;
using ps3_name_collision::BodyShapes;
using ps3_name_collision::SceneModel;
using vko::BodyTemplate;
using vko::idstring;
using vko::Vector3;
namespace px = vko::px;

// Seconds in one tick: sixty calls of frame() simulate one second, which lets a speed in cm/s be
// read as the distance travelled.
constexpr float STEP = 1.0f / 60.0f;

// half is the half extent in centimetres, mass is in kilograms. The result refers to the box
// description by raw pointer only, so keep has to outlive every copy of the returned shapes.
BodyShapes box_shapes(std::vector<std::unique_ptr<px::ShapeDesc>> &keep, const Vector3 &half, float mass)
{
    auto box = std::make_unique<px::BoxShapeDesc>();
    // The description takes half extents in metres, hence the factor on each axis.
    box->dimensions = {half.x * 0.01f, half.y * 0.01f, half.z * 0.01f};
    // Eight times the product of the half extents is the full volume. For half extents of 10 and
    // 10 kg that is 0.008 m³ and a density of 1250. A mass of zero or less would give a
    // meaningless density, so the description then keeps its default.
    if (mass > 0.0f) // as a builder weighs its shapes
        box->density = mass / (8.0f * half.x * half.y * half.z * 1e-6f);
    BodyShapes shapes;
    shapes.shapes.push_back({box.get(), idstring("box"), true});
    // Moving the unique_ptr hands over ownership without moving the box itself, so the pointer
    // stored just above stays good.
    keep.push_back(std::move(box));
    shapes.total_mass = mass;
    shapes.bounding_radius = half.length() * 0.01f;
    shapes.total_volume = 8.0f * half.x * half.y * half.z * 1e-6f;
    // Two faces of 4ab for each pair of half extents give the factor 8. Half extents of 10 make
    // 2400 cm², stored as 0.24 m².
    shapes.total_area = 8.0f * (half.x * half.y + half.y * half.z + half.x * half.z) * 1e-4f;
    // The bounds stay in centimetres, unlike the radius, volume and area above.
    shapes.bounds_min = half * -1.0f;
    shapes.bounds_max = half;
    return shapes;
}

// A physics scene without gravity and units of hand-made bodies, reached
// from scripts through globals.
class BodyScripts : public vko::testing::MathScriptTest {
protected:
    void SetUp() override
    {
        vko::ScriptReference<Body>::record_class();
        vko::ScriptReference<vko::Object3D>::record_class();
        MathScriptTest::SetUp();
        // The frame clock is static in Body, so it is put back to zero here; otherwise the frames
        // of an earlier test would carry over into this one.
        Body::set_frame(0.0f, STEP);
        Body::set_world_bounds({-1e4f, -1e4f, -1e4f}, {1e4f, 1e4f, 1e4f});
        scene = &world.make_scene();
        // With no gravity a body at rest keeps its place and a thrown one keeps its height, so the
        // tests can compare against plain numbers.
        scene->set_gravity({0.0f, 0.0f, 0.0f});
    }
    void TearDown() override
    {
        // Dropping the scene models destroys the bodies while the shapes, objects and scene they
        // were made from still exist. The queue runs only after that, so no work of this test is
        // left waiting for the next one.
        for (auto &unit : units)
            unit->set_scene_model(nullptr);
        vko::PhysicsQueue::instance()->run();
    }

    // A body in a unit of its own, or in the given unit, known to scripts by name.
    Body &add(const char *global, const BodyShapes &shapes, const BodyTemplate &tmpl, const Vector3 &at,
              vko::Unit *unit = nullptr)
    {
        // Each copy has its own heap allocation, so the reference passed to the body below is not
        // disturbed when the vector grows.
        kept_shapes.push_back(std::make_unique<BodyShapes>(shapes));
        objects.push_back(std::make_unique<vko::Object3D>());
        // The object is placed before the body is made from it, so the body starts at this
        // position.
        objects.back()->set_local_position(at);
        // A new unit gets an empty scene model at once. A unit passed in must already have one,
        // because the body is added through it.
        if (unit == nullptr) {
            units.push_back(std::make_unique<vko::Unit>());
            unit = units.back().get();
            unit->set_scene_model(std::make_unique<SceneModel>());
        }
        // The scene model owns the body from here on. The reference returned to the test is good
        // only until the unit's scene model is replaced or dropped.
        Body &body = unit->scene_model()->add_body(
            std::make_unique<Body>(*scene, *kept_shapes.back(), tmpl, objects.back().get(), false));
        unit->adopt(body);
        publish(global, body);
        return body;
    }
    void publish(const char *global, Body &body)
    {
        // push leaves the script handle on top of the Lua stack and lua_setglobal pops it again,
        // so the stack ends as it began. Publishing under a name already in use replaces the older
        // global.
        body.push(state());
        lua_setglobal(state(), global);
    }
    void frame()
    {
        // The body clock advances before the scene is updated and stepped, and the animation
        // update comes last so that it follows the finished step. Only bodies held by units are
        // visited, and each unit must still have its scene model.
        Body::set_frame(Body::frame_time() + STEP, STEP);
        scene->update(STEP);
        scene->step();
        for (auto &unit : units)
            for (const auto &body : unit->scene_model()->bodies())
                body->update_animation();
    }
    // A cube with 20 cm sides and a mass of 10 kg, by default 1 m up the z axis. The expected
    // mass, volume, area and box sizes in the tests follow from these numbers.
    Body &box(const char *global, const BodyTemplate &tmpl = BodyTemplate(), const Vector3 &at = {0, 0, 100},
              vko::Unit *unit = nullptr)
    {
        return add(global, box_shapes(descs, {10.0f, 10.0f, 10.0f}, 10.0f), tmpl, at, unit);
    }

    // Members are destroyed in reverse order, so the world, declared first, goes after the units,
    // objects and shapes that were used with its scene.
    vko::testing::PhysicsWorld world;
    // Borrowed from world; set in SetUp and never deleted here.
    vko::PhysicsScene *scene = nullptr;
    // Owns the descriptions that the entries of kept_shapes point to, and is declared ahead of
    // them so that it is destroyed later.
    std::vector<std::unique_ptr<px::ShapeDesc>> descs;
    std::vector<std::unique_ptr<BodyShapes>> kept_shapes;
    std::vector<std::unique_ptr<vko::Object3D>> objects;
    // Grows only when add() makes a unit. After a body went into a given unit, units.back() is the
    // last unit made and not necessarily the unit of the last body.
    std::vector<std::unique_ptr<vko::Unit>> units;
};

// P entries are expected in the class's __properties list and W entries in __property_writers,
// while M entries are expected in neither and are checked only for being functions.
enum Kind { P, W, M };

// Every method in registration order with how it is entered.
const std::pair<const char *, Kind> METHODS[] = {
    {"name", P}, {"tag", P}, {"set_tag", W}, {"unit", P}, {"position", P}, {"rotation", P},
    {"center_of_mass", P}, {"set_position", W}, {"set_rotation", W}, {"oobb", P}, {"velocity", P},
    {"set_velocity", W}, {"animated_velocity", P}, {"animated_angular_velocity", P}, {"angular_velocity", P},
    {"set_angular_velocity", W}, {"is_body", P}, {"is_phantom", P}, {"ray_mode", P}, {"set_ray_mode", W},
    {"dynamic", P}, {"keyframed", P}, {"fixed", P}, {"set_dynamic", W}, {"set_fixed", W}, {"set_keyframed", W},
    {"set_activate_tag", W}, {"activate_tag", P}, {"set_deactivate_tag", W}, {"deactivate_tag", P},
    {"enabled", P}, {"set_enabled", W}, {"enable_with_no_velocity", M}, {"mass", P}, {"set_mass", W},
    {"volume", P}, {"area", P}, {"density", P}, {"water_density", P}, {"set_water_density", W}, {"push", M},
    {"push_at", M}, {"accelerate", M}, {"accelerate_at", M}, {"rot_accelerate", M}, {"replace", M},
    {"set_collision_effect", M}, {"set_collision_effect_filter", M}, {"collision_script_tag", M},
    {"set_collision_script_tag", M}, {"set_collision_script_filter", M}, {"set_collision_script_quiet_time", M},
    {"set_collision_effect_quiet_time", M}, {"set_enter_water_effect", M}, {"set_enter_water_effect_filter", M},
    {"enter_water_script_tag", M}, {"set_enter_water_script_tag", M}, {"set_enter_water_script_filter", M},
    {"set_exit_water_effect", M}, {"set_exit_water_effect_filter", M}, {"exit_water_script_tag", M},
    {"set_exit_water_script_tag", M}, {"set_exit_water_script_filter", M}, {"in_water", P},
    {"constrained_bodies", M}, {"constraints", M}, {"add_ray_type", M},
    {"remove_ray_type", M}, {"has_ray_type", M}, {"set_disable_collision_with_unit", M},
    {"collisions_enabled", P}, {"set_collisions_enabled", W}, {"root_object", P}, {"debug_draw", M},
    {"impact_from_collision_with", M}, {"set_sphere_radius", M}, {"collides_with_mover", P},
    {"set_collides_with_mover", W}, {"pushed_by_mover", P}, {"set_pushed_by_mover", W}, {"set_ignore_static", M},
    {"wind_coefficient", P}, {"set_wind_coefficient", W}, {"set_shape_enabled", M}, {"set_friction", M},
    {"set_mover", M}, {"active", M}, {"put_to_sleep", M}, {"max_walk_angle", P}, {"set_max_walk_angle", W},
    {"interpolate", M},
};

// The two lists are compared as ordered sequences, so a property or writer that is added, dropped
// or moved in the registration needs the same change in METHODS.
TEST_F(BodyScripts, MethodTableMatchesKindsAndOrder)
{
    std::vector<std::string> properties, writers;
    for (const auto &[name, kind] : METHODS) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run(std::string("return type(Body.") + name + ")"), "function");
        if (kind == P)
            properties.push_back(name);
        if (kind == W)
            writers.push_back(name);
    }
    EXPECT_EQ(vko::testing::class_list(state(), "Body", "__properties"), properties);
    EXPECT_EQ(vko::testing::class_list(state(), "Body", "__property_writers"), writers);
    // None of these names is in METHODS, so the comparisons above also show that they are not
    // listed as properties or writers.
    for (const char *common : {"alive", "key", "extension", "set_extension", "tostring", "__tostring", "__eq", "__gc"}) {
        SCOPED_TRACE(common);
        EXPECT_EQ(run(std::string("return type(Body.") + common + ")"), "function");
    }
    EXPECT_EQ(run("return Body.type_name"), "Body");

    box("gone");
    EXPECT_EQ(run("return gone:alive()"), "true");
    // This destroys the body while the Lua global stays. The handle must notice: alive() answers
    // false, and any other method raises an error instead of reaching a dead body.
    units.back()->set_scene_model(nullptr);
    EXPECT_EQ(run("return gone:alive()"), "false");
    EXPECT_NE(error_of("return gone:mass()"), "(nothing raised)");
}

// A body whose template has start_active off has no actor. Writes that need one are dropped
// without an error, and reads fall back on the root object, the shapes or zero.
TEST_F(BodyScripts, DisabledBodyFollowsItsObjectAndIgnoresActorChanges)
{
    BodyTemplate tmpl;
    tmpl.start_active = false;
    Body &body = box("b", tmpl, {10, 20, 30});
    ASSERT_EQ(body.actor(), nullptr);
    run("b:set_mass(50) b:set_position(Vector3(1, 2, 3)) b:set_rotation(Rotation(90, 0, 0))"
        "b:set_velocity(Vector3(5, 0, 0)) b:set_angular_velocity(Vector3(0, 0, 1)) b:put_to_sleep()"
        "b:accelerate(Vector3(0, 0, 100))");
    EXPECT_EQ(body.actor(), nullptr);
    // The object moves after the script's writes, so a position of 40, 50, 60 shows both that the
    // written 1, 2, 3 was dropped and that the object is read at the time of the call.
    objects.back()->set_local_position({40, 50, 60});
    // The mass is still the 10 kg of the shapes and not the 50 written, and the x axis is unturned
    // despite the 90 degree rotation.
    expect_results({
        {"return b:enabled()", "false"},
        {"return b:active()", "false"},
        {"return near(b:velocity())", "0.0000 0.0000 0.0000"},
        {"return near(b:angular_velocity())", "0.0000 0.0000 0.0000"},
        {"return b:mass()", "10"},
        {"return near(b:position())", "40.0000 50.0000 60.0000"},
        {"return near(b:rotation():x())", "1.0000 0.0000 0.0000"},
        {"return near(b:oobb():center())", "40.0000 50.0000 60.0000"}, // under the object's matrix
        {"return near(b:oobb():size())", "20.0000 20.0000 20.0000"},
    });
}

TEST_F(BodyScripts, ValuesReadBackAsWritten)
{
    BodyTemplate tmpl;
    // Both bodies come from the same template object, so the rows that read the other body show
    // that a write to b stays in b's own copy.
    Body &one = box("b", tmpl);
    box("other", tmpl, {100, 0, 100});
    // The rows build on each other. An unknown ray mode leaves the last good one, so 'bogus' still
    // reads 'pass'. A walk angle of 90 reads back as 89.427, the angle whose cosine is 0.01. Water
    // density equals the body's density until it is set. A 20 cm cube has a volume of 8000 cm³ and
    // an area of 2400 cm².
    expect_results({
        {"b:set_ray_mode('pass') b:set_ray_mode('bogus') return b:ray_mode()", "pass"},
        {"b:set_ray_mode('ignore') return b:ray_mode()", "ignore"},
        {"b:set_max_walk_angle(0) return b:max_walk_angle()", "0"},
        {"b:set_max_walk_angle(90) return math.abs(b:max_walk_angle() - 89.427) < 0.001", "true"},
        {"b:set_max_walk_angle(30) return math.abs(b:max_walk_angle() - 30) < 0.001", "true"},
        {"b:set_collision_effect('anything') b:set_collision_effect() return 'ok'", "ok"},
        {"return b:water_density() == b:density()", "true"},
        {"b:set_water_density(700) return b:water_density()", "700"},
        {"return other:water_density() == other:density()", "true"},
        {"return math.abs(b:volume() - 8000) < 0.01", "true"},
        {"return math.abs(b:area() - 2400) < 0.01", "true"},
        {"b:set_tag('crate') return b:tag()", "crate"},
        {"b:set_wind_coefficient(2.5) return b:wind_coefficient()", "2.5"},
        {"return other:wind_coefficient()", "1"},
        {"b:set_enter_water_script_tag('splash') return b:enter_water_script_tag()", "splash"},
        {"return b:is_body() and not b:is_phantom()", "true"},
    });
    // Written directly into the template, past the script setter; the reader answers 'ignore' for
    // this number.
    one.body_template().ray_response = 7;
    EXPECT_EQ(run("return b:ray_mode()"), "ignore");
    run("b:set_enter_water_effect('splash')");
    EXPECT_EQ(one.body_template().enter_water_effect, idstring("splash"));
    EXPECT_EQ(one.body_template().enter_water_effect_index, -1);
    // The template stores the cosine and not the angle: 30 degrees is about 0.866, 0 degrees is
    // exactly 1, and 90 degrees, with a cosine of nearly zero, is held at 0.01.
    EXPECT_FLOAT_EQ(one.body_template().max_walk_cos, std::cos(30.0f * 0.017453292f));
    run("b:set_max_walk_angle(0)");
    EXPECT_FLOAT_EQ(one.body_template().max_walk_cos, 1.0f);
    run("b:set_max_walk_angle(90)");
    EXPECT_FLOAT_EQ(one.body_template().max_walk_cos, 0.01f);

    // A fixed 100 kg body of 0.1 m³.
    BodyTemplate fixed;
    fixed.motion = BodyTemplate::MOTION_FIXED;
    // Half extents of 50, 25 and 10 make a box of 100 x 50 x 20 cm, and 100 kg in that volume is
    // 1000 kg/m³. A fixed body must report this as well.
    add("heavy", box_shapes(descs, {50, 25, 10}, 100.0f), fixed, {0, 0, 300});
    EXPECT_EQ(run("return math.abs(heavy:density() - 1000) < 0.01"), "true");
}

TEST_F(BodyScripts, WritersRefuseValuesOfTheWrongType)
{
    box("b");
    // Each script is paired with a piece of the error it must raise. The checks are stricter than
    // Lua's own conversions: 1 is no boolean here, although Lua treats it as true in a condition.
    const std::pair<const char *, const char *> cases[] = {
        {"b:set_mass('heavy')", "number expected"},
        {"b:set_position(5)", "Vector3"},
        {"b:set_enabled(1)", "boolean expected"},
        {"b:set_tag(false)", "string expected"},
        {"b:interpolate(20000)", "interpolate"},
        {"b:replace(nil)", "Body"},
    };
    expect_errors(cases);
}

TEST_F(BodyScripts, DynamicBoxOfTheBuilderWeighsItsPaddedShape)
{
    vko::Model crate;
    crate.set_name(idstring("crate"));
    crate.bounding_volume.min = {-50, -25, -10};
    crate.bounding_volume.max = {50, 25, 10};
    // The box is centred on the origin, so the distance to one corner is the radius that encloses
    // it.
    crate.bounding_volume.radius = crate.bounding_volume.max.length();
    crate.update_world_transform();
    std::vector<vko::Object3D *> parts{&crate};
    vko::Node element;
    element.set_name(idstring("body"));
    element.set_parameter(idstring("name"), std::string("crate_body"));
    vko::Node &child = element.make_child(idstring("object"));
    // The same name as the model above, which is the only part handed to the builder.
    child.set_parameter(idstring("name"), std::string("crate"));
    child.set_parameter(idstring("collision_type"), std::string("box"));
    vko::ShapeBuilder builder("units/crate.object");
    ASSERT_TRUE(builder.load_element(element, parts, nullptr));
    std::unique_ptr<Body> body = builder.create_body(*scene);
    // Both bits are switched on to get an actor. The loop further down clears only the own bit,
    // and that alone disables the body again.
    body->update_enabled(Body::OWN_BIT | Body::OWNER_BIT, true, false);
    ASSERT_NE(body->actor(), nullptr);
    publish("crate", *body);
    EXPECT_NEAR(std::stof(run("return crate:mass()")), body->actor()->mass(), 1e-3f);
    // The actor weighs its skin-padded box (105 x 55 x 25 cm) at the material's density.
    EXPECT_NEAR(std::stof(run("return crate:mass()")), 144.375f, 1.44f);
    // volume() covers the plain 100 x 50 x 20 cm box, 100000 cm³. The mass above covers the padded
    // box of 144375 cm³, which at 1000 kg/m³ gives 144.375 kg.
    EXPECT_EQ(run("return math.abs(crate:volume() - 100000) < 1"), "true");
    // The box of the builder's bounds, under the actor's pose.
    EXPECT_EQ(run("return near(crate:oobb():center())"), "0.0000 0.0000 0.0000");
    EXPECT_EQ(run("return near(crate:oobb():size())"), "100.0000 50.0000 20.0000");
    vko::LineObject3D lines;
    body->draw(0xFFFF0000u, lines);
    const auto drawn = lines.thread_lines();
    ASSERT_EQ(drawn.size(), 24u);
    for (const auto &vertex : drawn)
        EXPECT_EQ(vertex.color, 0xFFFF0000u);

    // From scripts into the engine root's debug lines: the actor's box, or
    // without an actor the description's, placed by the root object.
    vko::Vesko root;
    vko::LineObject3D &debug = root.debug_line_object(0);
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        body->update_enabled(Body::OWN_BIT, enabled, false);
        // Without this the second pass would count the lines of the first one too.
        debug.clear();
        EXPECT_EQ(run("crate:debug_draw(1, 0, 0) return tostring(crate:enabled())"), enabled ? "true" : "false");
        const auto lines_drawn = debug.thread_lines();
        ASSERT_EQ(lines_drawn.size(), 24u); // twelve edges
        for (const auto &vertex : lines_drawn) {
            EXPECT_EQ(vertex.color, 0xFFFF0000u);
            // Half of the padded 105 cm, not of the 100 cm bounds, and the same with and without
            // an actor. The absolute value covers the corners on both sides of the origin.
            EXPECT_NEAR(std::fabs(vertex.position.x), 52.5f, 0.01f);
        }
    }
    // No unit owns this body, so TearDown would not release it; the test drops it and runs the
    // queue itself.
    body.reset();
    vko::PhysicsQueue::instance()->run();
    EXPECT_EQ(run("return tostring(crate:alive())"), "false"); // the handle outlives its body
}

TEST_F(BodyScripts, MotionMoverAndCollisionState)
{
    box("b");
    Body &other = box("c", BodyTemplate(), {100, 0, 100});
    // set_fixed() turns a dynamic body into a keyframed one, so fixed() stays false. The callback
    // mover sets one mover flag on b and clears another, while c keeps its defaults.
    expect_results({
        {"return b:dynamic()", "true"},
        {"b:set_fixed() return b:keyframed()", "true"},
        {"return b:fixed()", "false"},
        {"b:set_mover('callback') return b:collides_with_mover()", "true"},
        {"return b:pushed_by_mover()", "false"},
        {"return c:pushed_by_mover()", "true"},
        {"return c:enabled() and c:active()", "true"},
        {"c:set_collisions_enabled(false) return c:collisions_enabled()", "false"},
        {"return b:collisions_enabled()", "true"},
    });
    EXPECT_NE(other.body_template().flags & BodyTemplate::PUSHED_BY_MOVER, 0u) << "the template copy only";

    // Two boxes thrown at still ones: the one without collisions passes through.
    box("still", BodyTemplate(), {0, 1000, 100});
    // This pair stands at y 1000, well away from b and c, so the two collisions cannot disturb
    // each other.
    box("thrown", BodyTemplate(), {100, 1000, 100});
    // At -300 cm/s for one second a free body goes from x 100 to -200. In the way of c stands b,
    // keyframed by now, and in the way of the other thrown box stands a dynamic one.
    run("thrown:set_velocity(Vector3(-300, 0, 0)) c:set_velocity(Vector3(-300, 0, 0))");
    for (int i = 0; i < 60; ++i)
        frame();
    // In metres: beyond -1.5 means that c went on past b at x 0. The margin to the free -2 leaves
    // room for damping.
    EXPECT_LT(other.actor()->global_position().x, -1.5f);
    EXPECT_GT(std::stof(run("return thrown:position().x")), -100.0f); // -200 had it passed through
}

TEST_F(BodyScripts, ImpactAndReplace)
{
    vko::Unit *first_unit = nullptr;
    box("a");
    first_unit = units.back().get();
    box("b", BodyTemplate(), {100, 0, 100});
    run("a:set_velocity(Vector3(100, 0, 0)) b:set_velocity(Vector3(-50, 0, 0))");
    // Makes sure the velocities have reached the actors before they are read. The impact is b's
    // velocity minus a's: -50 - 100 = -150.
    vko::PhysicsQueue::instance()->run();
    EXPECT_EQ(run("return near(a:impact_from_collision_with(b))"), "-150.0000 0.0000 0.0000");

    BodyTemplate off;
    off.start_active = false;
    // Disabled and in the same unit as a, which is what a replacing body has to be.
    Body &spare = box("spare", off, {0, 0, 500}, first_unit);
    vko::testing::ScriptTestEnvironment::lines(); // flush
    run("spare:replace(b)");
    // The first call fails because b belongs to another unit, the second because spare, the body
    // to be replaced, is disabled. In the second call a is enabled as well, yet that complaint is
    // not logged, so the checks stop at the first failure.
    run("a:replace(spare)");
    EXPECT_EQ(vko::testing::ScriptTestEnvironment::count_lines_starting(
                  "INF|[Body:replace] Replaced body must belong to same unit."),
              1u);
    EXPECT_EQ(vko::testing::ScriptTestEnvironment::count_lines_starting("INF|[Body:replace] Replaced body must be enabled."),
              1u);
    EXPECT_EQ(vko::testing::ScriptTestEnvironment::count_lines_starting(
                  "INF|[Body:replace] Replacing body must not be enabled."),
              0u);
    // Enabled and in a's unit, so the only objection left is that a, the replacing body, is
    // enabled.
    Body &again = box("second", BodyTemplate(), {0, 0, 700}, first_unit);
    run("a:replace(second)");
    EXPECT_EQ(vko::testing::ScriptTestEnvironment::count_lines_starting(
                  "INF|[Body:replace] Replacing body must not be enabled."),
              1u);
    ASSERT_NE(again.actor(), nullptr);

    // Now all three conditions hold. spare takes over a's velocity and its pose at z 100 instead
    // of its own at z 500, and a ends up disabled.
    run("spare:replace(a)");
    vko::PhysicsQueue::instance()->run();
    EXPECT_EQ(run("return a:enabled()"), "false");
    ASSERT_NE(spare.actor(), nullptr);
    EXPECT_EQ(run("return near(spare:velocity())"), "100.0000 0.0000 0.0000");
    EXPECT_NEAR(spare.actor()->global_position().z, 1.0f, 1e-3f); // a's pose, in metres
}

TEST_F(BodyScripts, QueuedChangesKeepTheirOrderAndBadVectorsStop)
{
    Body &body = box("b");
    scene->update(STEP);
    // Makes changes wait in the queue instead of being applied at once, as they must while a
    // simulation step is running.
    vko::PhysicsQueue::instance()->set_direct(false);
    scene->scene().simulate(STEP);
    run("b:set_position(Vector3(0, 0, 300)) b:set_velocity(Vector3(0, 0, 20)) b:set_position(Vector3(0, 0, 400))");
    // Still the starting height of 1 m: nothing the script wrote has touched the actor during the
    // step.
    EXPECT_NEAR(body.actor()->global_position().z, 1.0f, 1e-3f);
    // Blocks until the step is finished; only then may the queue write to the actors.
    scene->scene().fetch_results(px::ALL_FINISHED, true);
    vko::PhysicsQueue::instance()->run();
    // The queue is shared by the whole process, so direct mode is restored for the tests that
    // follow.
    vko::PhysicsQueue::instance()->set_direct(true);
    EXPECT_NEAR(body.actor()->global_position().z, 4.0f, 1e-3f); // the later position last
    // 20 cm/s in metres. The position change queued after it must not reset the velocity.
    EXPECT_NEAR(body.actor()->linear_velocity().z, 0.2f, 1e-4f);

    // 0/0 is not a number in Lua. Such a vector must raise an error in the script call itself.
    expect_errors({
        {"b:accelerate(Vector3(0/0, 0, 0))", "bad force"},
        {"b:set_position(Vector3(0/0, 0, 0))", "bad position"},
    });
    EXPECT_EQ(run("return 1 + 1"), "2");
    // Running the queue once more shows that the refused position was never queued; the body stays
    // at 4 m.
    vko::PhysicsQueue::instance()->run();
    EXPECT_NEAR(body.actor()->global_position().z, 4.0f, 1e-3f);
}

} // namespace
