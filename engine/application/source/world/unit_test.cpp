// A unit's own state: editor and network ids, its pose with and without a
// root object, pending warps, enabling and visibility, the awake refresh,
// the passes around physics, its bodies and phantoms for scripts, and its
// script extensions.

#include "world/unit.h"
#include "animation/animatedunit.h"

#include "physics/body.h"
#include "physics/bodydatabase.h"
#include "physics/builder.h"
#include "physics/physicsdummyanimatable.h"
#include "scene/scenemodel.h"
#include "settings/appenv.h"
#include "settings/context.h"
#include "veskox/config/node.h"
#include "veskox/scene/animatable.h"
#include "veskox/scene/object3d.h"
#include "veskox/utility/debugstream.h"
#include "world/unitdata.h"
#include "world/dynamicobjectdata.h"

#include "tests/support/channelcapture.h"
#include "tests/support/tempdir.h"
#include "tests/support/unitworld.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using ps3_name_collision::SceneModel;
using unit_database::UnitData;
using vko::GQuat;
using vko::idstring;
using vko::Unit;
using vko::Vector3;

// Writes its name into the shared record each time it is updated.
class RecordingAnimatable : public vko::Animatable {
public:
    // Keeps a reference to the caller's record, not a copy, so several instances can write into
    // one vector and the order of its entries is the order in which they were updated. The record
    // has to outlive the object.
    RecordingAnimatable(std::string name, std::vector<std::string> &record) : _name(std::move(name)), _record(record)
    {
    }
    void update_animation() override { _record.push_back(_name); }

private:
    std::string _name;
    std::vector<std::string> &_record;
};

// Units of a type read from a unit file, in a World with a level, known
// to scripts by global names.
class UnitState : public vko::testing::UnitBodies {
protected:
    // A type from the text of its unit file.
    const UnitData &type(const char *name, const std::string &xml)
    {
        // Goes from text to node tree to UnitData. The fixture keeps the data behind a pointer in
        // types, so the reference handed back stays valid when later calls make the vector grow.
        vko::Node root;
        vko::Node::parse(root, xml);
        std::string refusal;
        types.push_back(UnitData::read(idstring(name), root, refusal));
        EXPECT_TRUE(types.back() != nullptr) << refusal;
        return *types.back();
    }
    // With data, the unit takes its name and type from the data and the slot from the argument,
    // and has an empty model from the start. With null it is default-made, so it is called
    // "noname", the slot argument goes unused and the empty model is set afterwards. Extensions
    // are not created here: a test that wants them calls create_extensions itself.
    Unit &spawn(const UnitData *data, const char *global, int32_t slot = 0)
    {
        if (data != nullptr)
            units.push_back(std::make_unique<Unit>(data, data->name(), slot, std::make_unique<SceneModel>()));
        else
            units.push_back(std::make_unique<Unit>());
        Unit &made = *units.back();
        if (data == nullptr)
            made.set_scene_model(std::make_unique<SceneModel>());
        // Pushes the unit onto the Lua stack, from where lua_setglobal pops it. Spawning again
        // under the same global rebinds the name, while the earlier unit stays in units.
        made.push(state());
        lua_setglobal(state(), global);
        return made;
    }
    // Makes a body that belongs to no model and no unit yet, a fixed box with sides of 1. The box
    // and the shape list are fixture members because the list holds the address of the box; each
    // call rewrites them with the same values.
    std::unique_ptr<ps3_name_collision::Body> make_body(const char *name, bool phantom)
    {
        vko::BodyTemplate tmpl;
        tmpl.name = idstring(name);
        tmpl.motion = vko::BodyTemplate::MOTION_FIXED;
        box.dimensions = {1.0f, 1.0f, 1.0f};
        shapes.shapes = {{&box, idstring("box"), true}};
        // Each body gets an object of its own. The vector holds pointers, so the raw address
        // passed to the body survives later growth.
        objects.push_back(std::make_unique<vko::Object3D>());
        return std::make_unique<ps3_name_collision::Body>(scene(), shapes, tmpl, objects.back().get(), phantom);
    }
    // Two steps are needed: the model takes ownership of the body, but as it is added behind the
    // unit's back, the unit learns of it only through adopt.
    ps3_name_collision::Body &add_body(Unit &owner, const char *name, bool phantom)
    {
        auto &body = owner.scene_model()->add_body(make_body(name, phantom));
        owner.adopt(body);
        return body;
    }

    std::vector<std::unique_ptr<UnitData>> types;
    vko::px::BoxShapeDesc box;
    ps3_name_collision::BodyShapes shapes;
    std::vector<std::unique_ptr<vko::Object3D>> objects;
};

// The cases run in order on the same two units and build on each other. After the second, both
// units store 7 but the lookup gives b; so when a moves on to 8 in the third, it must not remove
// the entry for 7, which is no longer its own.
TEST_F(UnitState, EditorIdsFindTheLastUnitGivenThem)
{
    Unit &a = spawn(nullptr, "a");
    Unit &b = spawn(nullptr, "b");
    EXPECT_EQ(a.editor_id(), -1);
    // Both units hold -1 at this point, yet neither is found under it: the value for "none" is not
    // a key.
    EXPECT_EQ(Unit::find_by_editor_id(-1), nullptr);
    const struct {
        const char *code;
        Unit *found_7, *found_8;
    } cases[] = {
        {"a:set_editor_id(7)", &a, nullptr},
        {"b:set_editor_id(7)", &b, nullptr},  // the last set wins
        {"a:set_editor_id(8)", &b, &a},       // a's old id was b's by then
        {"b:set_editor_id(-1)", nullptr, &a}, // -1 is none
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        run(c.code);
        EXPECT_EQ(Unit::find_by_editor_id(7), c.found_7);
        EXPECT_EQ(Unit::find_by_editor_id(8), c.found_8);
    }
    EXPECT_EQ(run("return a:editor_id()"), "8");
    // a was spawned first, so it is the front element. Its destruction has to drop the entry for
    // 8, or the lookup would hand out a pointer to a dead unit.
    units.erase(units.begin()); // a goes, and its id with it
    EXPECT_EQ(Unit::find_by_editor_id(8), nullptr);
}

TEST_F(UnitState, NetworkStateStartsUnsetAndDetachingClearsTheId)
{
    Unit &unit = spawn(nullptr, "u");
    EXPECT_EQ(unit.network_unit_id(), -1);
    EXPECT_FALSE(unit.detached());
    EXPECT_FALSE(unit.mass_unit());
    // A real id is set first so that the return to -1 can be seen as the work of the detaching and
    // not as the default.
    unit.set_network_unit_id(12);
    unit.detach_from_network();
    EXPECT_EQ(unit.network_unit_id(), -1);
    EXPECT_TRUE(unit.detached());
}

TEST_F(UnitState, EnablingAndVisibilitySwitchTheModel)
{
    Unit &unit = spawn(nullptr, "u");
    // The same value again does nothing, not even to a model out of step.
    unit.scene_model()->set_enabled(false);
    // The unit already counts as enabled, so the call returns early and the model, switched off
    // directly, stays off.
    run("u:set_enabled(true)");
    EXPECT_FALSE(unit.scene_model()->enabled());
    // Brings the model back in step by hand. The first case below enables an already enabled unit,
    // which changes nothing, so the model would otherwise still be off there.
    unit.scene_model()->set_enabled(true);

    const struct {
        bool enabled, visible, model_visible;
    } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.enabled << c.visible);
        // The expected visibility of the model is enabled and visible together. In the third case
        // the unit is disabled first and then set visible: the flag is stored, but the model stays
        // hidden.
        run(std::string("u:set_enabled(") + (c.enabled ? "true" : "false") + ") u:set_visible(" +
            (c.visible ? "true" : "false") + ")");
        EXPECT_EQ(run("return u:enabled()"), c.enabled ? "true" : "false");
        EXPECT_EQ(unit.scene_model()->enabled(), c.enabled);
        EXPECT_EQ(unit.scene_model()->visible(), c.model_visible);
    }
    // Enabling again shows the model as the stored flag says.
    run("u:set_visible(true) u:set_enabled(true)");
    // The flag was set while the unit was still disabled from the last case, so it is the enabling
    // that reads it and shows the model.
    EXPECT_TRUE(unit.scene_model()->visible());
}

TEST_F(UnitState, TheTransformComesFromTheRootOrElseTheLocalPose)
{
    Unit &unit = spawn(nullptr, "u");
    // The model has no root object yet, so position and rotation come straight from the stored
    // local pose.
    run("u:set_local_position(Vector3(10, 20, 30)) u:set_local_rotation(Rotation(90, 0, 0))");
    EXPECT_EQ(run("return near(u:position())"), "10.0000 20.0000 30.0000");
    EXPECT_EQ(run("return near(u:local_position())"), "10.0000 20.0000 30.0000");
    // Compares an axis with that of the same rotation made in script, so the test does not depend
    // on how the angles are ordered.
    EXPECT_EQ(run("return near(u:rotation():y())"), run("return near(Rotation(90, 0, 0):y())"));
    EXPECT_EQ(run("return near(u:local_rotation():y())"), run("return near(Rotation(90, 0, 0):y())"));
    EXPECT_GE(unit.scene_model()->counter(), 1); // a pose set by script moves the model

    // A root object places the unit; setting the pose moves the root.
    vko::Object3D root;
    unit.scene_model()->set_root(&root);
    run("u:set_local_position(Vector3(-5, 0, 5))");
    // Setting the pose changes the root's local matrix; the world matrix read on the next line is
    // brought up to date by this call.
    root.update_animation();
    EXPECT_EQ(root.world_matrix().translation(), Vector3(-5, 0, 5));
    // Moves the root without going through the unit. The two then differ: position() follows the
    // root to 1, 2, 3, while local_position() still gives the stored -5, 0, 5.
    vko::Matrix4 moved = root.local_matrix();
    moved.set_translation({1, 2, 3});
    root.set_local_matrix(moved);
    root.update_animation();
    EXPECT_EQ(run("return near(u:position())"), "1.0000 2.0000 3.0000");
    EXPECT_EQ(run("return near(u:local_position())"), "-5.0000 0.0000 5.0000");
    // The root is a local of this test and the model only points at it, so it is taken out before
    // it goes out of scope.
    unit.scene_model()->set_root(nullptr);
}

TEST_F(UnitState, AWarpLandsAtTheNextUpdate)
{
    Unit &unit = spawn(nullptr, "u");
    unit.warp_to({100, 0, 0}, GQuat::identity());
    // The warp is only stored so far, so the unit still stands at the origin.
    EXPECT_EQ(unit.position(), Vector3(0, 0, 0));
    unit.update(0.0f, 1.0f / 60.0f);
    EXPECT_EQ(unit.position(), Vector3(100, 0, 0));
    // Only once: a pose set afterwards stays.
    unit.set_local_position({5, 5, 5});
    // If the first update had left the warp pending, this one would put the unit back at 100, 0,
    // 0.
    unit.update(0.0f, 1.0f / 60.0f);
    EXPECT_EQ(unit.position(), Vector3(5, 5, 5));
}

TEST_F(UnitState, AwakeWhileEnabledWithAMovingModelOrOneThatNeedsStillUpdates)
{
    const struct {
        bool enabled, moving;
        size_t update_lists;
        bool awake;
    } cases[] = {
        {true, true, 1, true},   {true, false, 1, false}, {true, false, 2, true},
        {false, true, 1, false}, {false, false, 2, false},
    };
    // One object updated from level 1 on: two update lists.
    const std::map<idstring, vko::ObjectSettings> two_levels{{idstring("far"), {.min_update_lod = 1}}};
    // The expected value is: enabled, and either moving or with more than one update list. A still
    // unit with one list sleeps, the same unit with two is awake, and a disabled one sleeps
    // whatever its model does.
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.enabled << c.moving << c.update_lists);
        // A fresh unit for each case, so that no counter, list or awake state carries over from
        // the one before.
        Unit &unit = spawn(nullptr, "u");
        SceneModel &model = *unit.scene_model();
        if (c.update_lists == 2)
            model.build_lod_steps(two_levels);
        unit.set_enabled(c.enabled);
        if (c.moving)
            unit.mark_model_changed();
        unit.refresh_model_active(); // clears the mark: a counter left keeps it moving
        EXPECT_EQ(unit.awake(), c.awake);
    }
}

TEST_F(UnitState, AMovingUnitLooksAgainAtTheUnitsLinkedToIt)
{
    Unit &parent = spawn(nullptr, "parent");
    Unit &child = spawn(nullptr, "child");
    parent.add_child(child);
    // Linking to a parent at rest does not wake the child.
    EXPECT_FALSE(child.awake());
    parent.mark_model_changed(); // the child is looked at: a moving parent moves it
    // Nothing was called on the child itself: marking the parent refreshed its own awake state,
    // and that pass goes on to the linked units.
    EXPECT_TRUE(child.scene_model()->moving());
    EXPECT_STREQ(child.scene_model()->moving_reason(), "is_linked");
    EXPECT_TRUE(child.awake());
}

// The child's model reads its parent's motion only while the parent lives.
TEST_F(UnitState, ALinkedModelFollowsItsParentsMotionUntilTheParentIsGone)
{
    // Held by the test and not by units, so that the last step can destroy it while the child
    // lives on.
    auto parent = std::make_unique<Unit>();
    parent->set_scene_model(std::make_unique<SceneModel>());
    Unit &child = spawn(nullptr, "child");
    parent->add_child(child);
    SceneModel &model = *child.scene_model();
    // Brings the parent to rest in two steps: the pass after physics uses up the counter that
    // mark_dirty raised, and the refresh then works out the moving state anew from a counter of 0.
    const auto rest = [&] {
        parent->scene_model()->update_after_physics(); // spends the counter
        parent->scene_model()->refresh_moving();
    };
    // The steps build on each other. The parent is set moving again before it is destroyed, so the
    // last "not_moving" can come only from the parent being gone and not from its being at rest.
    const struct Step {
        const char *name;
        std::function<void()> change;
        const char *reason;
    } steps[] = {
        {"the parent moves", [&] { parent->scene_model()->mark_dirty(1); }, "is_linked"},
        {"the parent rests", rest, "not_moving"},
        {"the parent moves again", [&] { parent->scene_model()->mark_dirty(1); }, "is_linked"},
        {"the parent is gone", [&] { parent.reset(); }, "not_moving"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        s.change();
        // Called for its effect: the test works out the reason that the next line reads, so the
        // returned value is dropped.
        model.is_moving();
        EXPECT_STREQ(model.moving_reason(), s.reason);
    }
}

TEST_F(UnitState, TheModelsPassesRunBeforeAndAfterPhysics)
{
    std::vector<std::string> record;
    RecordingAnimatable before("before", record), after("after", record);
    Unit &unit = spawn(nullptr, "u");
    SceneModel &model = *unit.scene_model();
    // The dummy animatable marks where physics falls in the list. What stands in front of it runs
    // in update, what follows it in update_after_physics.
    model.set_update_list({&before, vko::PhysicsDummyAnimatable::instance(), &after});

    const struct {
        const char *name;
        bool enabled, moving;
        std::vector<std::string> before_step, after_step;
    } cases[] = {
        {"moving", true, true, {"before"}, {"before", "after"}},
        {"still", true, false, {}, {}},
        {"disabled", false, true, {}, {}},
    };
    // The record is cleared once per case and not between the passes, so after_step holds the
    // entries of both: a moving model gives "before" from the first pass and adds "after" in the
    // second.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        record.clear();
        unit.set_enabled(c.enabled);
        // Settles the moving state left by the previous case before the mark below, so that the
        // mark alone decides whether this case moves.
        model.refresh_moving();
        if (c.moving)
            model.mark_dirty(1);
        unit.update(0.0f, 1.0f / 60.0f);
        EXPECT_EQ(record, c.before_step);
        unit.update_after_physics(1.0f / 60.0f);
        EXPECT_EQ(record, c.after_step);
    }

    // Woken between the passes: the pass after physics runs the whole list.
    unit.set_enabled(true);
    record.clear();
    unit.update(0.0f, 1.0f / 60.0f);
    // The mark comes after the first pass has gone by, so the pass after physics cannot count on
    // that one having run the front of the list.
    model.mark_dirty(1);
    unit.update_after_physics(1.0f / 60.0f);
    EXPECT_EQ(record, (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(model.counter(), 0); // counted down once
}

TEST_F(UnitState, BodiesAndPhantomsCountFromZero)
{
    Unit &unit = spawn(nullptr, "u");
    // The phantom is added between the two bodies on purpose. Bodies and phantoms are counted
    // apart, so lid has body index 1 although it is third in the model, and trigger has phantom
    // index 0.
    add_body(unit, "hull", false);
    add_body(unit, "trigger", true);
    add_body(unit, "lid", false);
    expect_results({
        {"return u:num_bodies()", "2"},
        {"return u:num_phantoms()", "1"},
        {"return table.concat(getmetatable(u).__properties, ',')", "num_bodies,num_phantoms"}, // the debugger's fields
        {"return u:body(0):name()", "hull"},
        {"return u:body(1):name()", "lid"},
        {"return u:body('lid'):name()", "lid"},
        {"return u:body(2)", "nil"},
        {"return u:body(-1)", "nil"},
        {"return u:body('trigger')", "nil"},
        {"return u:phantom_by_index(0):name()", "trigger"},
        {"return u:phantom_by_index(1)", "nil"},
    });
    // A table is neither an index nor a name, and it raises a script error, where an index out of
    // range or an unknown name gives nil.
    expect_errors({{"return u:body({})", "string expected"}});

    // Indices from the model's data, so that phantom_by_index finds them.
    vko::testing::ChannelCapture warnings(vko::WRN);
    // The index is looked up in the model's body database and not among its live phantoms, so
    // trigger gives -2 here even though the model has it.
    EXPECT_EQ(run("return u:get_phantom_index('trigger')"), "-2"); // no data yet
    vko::BodyDatabase data;
    auto description = std::make_unique<vko::ShapeBuilder>("u");
    description->template_name = idstring("trigger");
    description->phantom = true;
    vko::register_body_description(data, std::move(description));
    // The model keeps a pointer to this local database, which is why it is reset to null at the
    // end of the test.
    unit.scene_model()->set_body_database(&data);
    EXPECT_EQ(run("return u:phantom_by_index(u:get_phantom_index('trigger')):name()"), "trigger");
    // hull is a body of the model but not a phantom in the data, so it fails like an unknown name.
    // Only the two failed lookups warn; the successful one between them logs nothing.
    EXPECT_EQ(run("return u:get_phantom_index('hull')"), "-2");
    EXPECT_EQ(warnings.text(), "[BodyDatabase:phantom_index] Cant find phantom \"trigger\"\n"
                               "[BodyDatabase:phantom_index] Cant find phantom \"hull\"\n");
    unit.scene_model()->set_body_database(nullptr);
}

TEST_F(UnitState, AModelsBodiesBecomeTheUnitsWithIt)
{
    auto model = std::make_unique<SceneModel>();
    ps3_name_collision::Body &body = model->add_body(make_body("hull", false));
    EXPECT_EQ(body.owner(), nullptr);
    // The constructor adopts what the model brings along, so no separate adopt is needed. Moving
    // the pointer leaves the model and its body where they are, and the reference stays valid.
    units.push_back(std::make_unique<Unit>(nullptr, idstring("crate"), 0, std::move(model)));
    EXPECT_EQ(body.owner(), units.back().get());
}

// What the bone chains, snapshots and modifiers of a unit see of it.
TEST_F(UnitState, AsAnAnimatedUnitItAnswersItsModelsObjectsAndWhereItStands)
{
    Unit &unit = spawn(nullptr, "u");
    vko::Object3D root;
    vko::Object3D hand;
    hand.set_name(idstring("hand"));
    hand.set_local_position({0, 0, 12});
    hand.link(&root);
    unit.scene_model()->set_root(&root);
    // Linking the hand under the root does not make it known by name; model_object finds what was
    // registered with the model.
    unit.scene_model()->add_object(idstring("hand"), &hand);
    run("u:set_local_position(Vector3(4, 5, 6)) u:set_local_rotation(Rotation(90, 0, 0))");
    // Updates the root as well as the hand. The unit's world position and rotation are read from
    // the root, which the script has just moved.
    hand.update_with_ancestors();
    const animation::AnimatedUnit &animated = unit;
    EXPECT_EQ(animated.model_object(idstring("hand")), &hand);
    EXPECT_EQ(animated.model_object(idstring("foot")), nullptr);
    EXPECT_EQ(animated.world_position(), Vector3(4, 5, 6));
    // A quaternion and its negative are the same rotation, so the absolute value of the dot
    // product is compared with 1.
    EXPECT_NEAR(std::fabs(animated.world_rotation().dot(unit.rotation())), 1.0f, 1e-6f);
    EXPECT_EQ(animated.model_name(), idstring()) << "a model of nothing has no name";
    unit.scene_model()->set_root(nullptr);

    // A unit may have no model at all: the lookup then answers null, and the name still works.
    units.push_back(std::make_unique<Unit>(nullptr, idstring("crate"), 0, nullptr));
    const animation::AnimatedUnit &bare = *units.back();
    EXPECT_EQ(bare.model_object(idstring("hand")), nullptr) << "no model";
    EXPECT_EQ(bare.name(), idstring("crate"));
}

TEST_F(UnitState, ScriptsReadTheUnitsStoredValues)
{
    const UnitData &crate = type("crate", R"(<unit model="units/crate" slot="5"/>)");
    // The slot read from the file is passed on here, since spawn does not take it from the data
    // and would use 0.
    spawn(&crate, "c", crate.slot());
    spawn(nullptr, "p");
    expect_results({
        {"return c:name()", "crate"},
        {"return c:type()", "crate"},
        {"return c:slot()", "5"},
        {"return c:editor_id()", "-1"},
        {"return c:enabled()", "true"},
        {"return p:type()", ""},
        {"return p:name()", "noname"},
    });
}

// ---- extensions

class UnitExtensions : public UnitState {
public:
    // May be called from script while a unit is in the middle of its own update or init. Script
    // globals such as u remain, and their alive() then gives false.
    void delete_units() { units.clear(); }

protected:
    // The global delete_u() deletes every unit of the test.
    void define_delete_u()
    {
        // A plain Lua C function cannot capture anything, so the fixture travels as an upvalue, a
        // light userdata that the function reads back at upvalue index 1.
        lua_pushlightuserdata(state(), this);
        lua_pushcclosure(
            state(),
            [](lua_State *L) {
                static_cast<UnitExtensions *>(lua_touserdata(L, lua_upvalueindex(1)))->delete_units();
                return 0;
            },
            1);
        lua_setglobal(state(), "delete_u");
    }
    // The base goes first, as the script state is needed for the code below. The classes are
    // globals, so they must exist before a unit creates its extensions, which looks them up by
    // name.
    void SetUp() override
    {
        UnitState::SetUp();
        run("calls = {}\n"
            "function note(text) calls[#calls + 1] = text end\n"
            "Damage = {}\n"
            "function Damage:init() note('init damage ' .. tostring(self.unit:push_extension('health') ~= nil)) end\n"
            "function Damage:update(unit, t, dt) note(string.format('damage %s %g %g', unit:name(), t, dt)) end\n"
            "function Damage:hit(amount) return 'hit ' .. amount end\n"
            "Health = {}\n"
            "function Health:init() note('init health') end\n"
            "function log() return table.concat(calls, ', ') end");
        // Damage stands before health so that its init can show whether later extensions exist
        // already. The third names a class that has no global, to test the unknown case.
        tank = &type("tank", R"(<unit><extension name="damage" class="Damage"/><extension name="health" class="Health"/>)"
                             R"(<extension name="plain" class="NoSuchClass"/></unit>)");
    }
    const UnitData *tank = nullptr;
};

TEST_F(UnitExtensions, MadeInFileOrderThenEachInitRuns)
{
    vko::testing::ChannelCapture err(vko::ERR);
    Unit &unit = spawn(tank, "u");
    EXPECT_TRUE(unit.create_extensions());
    // An unknown class is logged but does not stop the making: the extension still counts among
    // the three and has its "unit" field, only no metatable.
    EXPECT_EQ(err.text(), "[Unit] Unknown extension class NoSuchClass\n");
    EXPECT_EQ(unit.extension_count(), 3u);
    // Damage's init already sees health, which comes after it.
    EXPECT_EQ(run("return log()"), "init damage true, init health");
    expect_results({
        {"return u:push_extension('damage') == u:push_extension('damage')", "true"},
        {"return u:push_extension('damage').unit == u", "true"},
        {"return u:push_extension('plain').unit == u", "true"},
        {"return getmetatable(u:push_extension('plain'))", "nil"},
        {"return u:push_extension('nothing')", "nil"},
    });
}

TEST_F(UnitExtensions, UpdatedWithTheUnitWhileEnabled)
{
    // Health has no update, so only damage leaves notes. While the unit is disabled, both the way
    // through update and the direct call stay silent, which shows that update_extensions itself
    // tests the flag.
    Unit &unit = spawn(tank, "u");
    unit.create_extensions();
    run("calls = {}");
    unit.update(2.0f, 0.5f);
    unit.set_enabled(false);
    unit.update(2.5f, 0.5f);
    unit.update_extensions(2.5f, 0.5f);
    unit.set_enabled(true);
    unit.update_extensions(3.0f, 0.25f);
    EXPECT_EQ(run("return log()"), "damage tank 2 0.5, damage tank 3 0.25");
}

TEST_F(UnitExtensions, TheContextCanMoveThemAfterTheWorldUpdate)
{
    vko::testing::TempDir dir;
    dir.write("context.xml", R"(<context><windows disable_user_folder="true"/>)"
                             R"(<script update_extensions_last="true"/></context>)");
    // Has to come before the Context is made, which is given only a bare file name and finds it
    // through the start directory.
    AppEnv::instance()->set_start_directory(dir.path());
    Context context("context.xml");
    Unit &unit = spawn(tank, "u");
    unit.create_extensions();
    run("calls = {}");
    // With the setting on, the unit's update leaves the extensions alone; whoever runs the World
    // has to call update_extensions afterwards, as the test does next.
    unit.update(1.0f, 0.5f);
    EXPECT_EQ(run("return log()"), "");
    unit.update_extensions(1.0f, 0.5f);
    EXPECT_EQ(run("return log()"), "damage tank 1 0.5");
}

TEST_F(UnitExtensions, AnUpdateMayDeleteItsUnit)
{
    Unit &unit = spawn(tank, "u");
    unit.create_extensions();
    // The functions are replaced after the extensions were made. The existing tables still see the
    // new ones, because they look them up in the class through __index.
    run("function Damage:update(unit) delete_u() end function Health:update() note('health') end");
    define_delete_u();
    run("calls = {}");
    // Damage's update destroys the unit inside the loop, so the loop must stop without reading a
    // member again, and health never gets its turn. From here on the reference is dead, and the
    // test asks the script handle instead.
    unit.update_extensions(1.0f, 0.5f);
    EXPECT_EQ(run("return log()"), "");
    EXPECT_EQ(run("return u:alive()"), "false");
}

// The unit goes in the first init: the later ones never run, and the
// making tells that nothing of the unit is left to touch.
TEST_F(UnitExtensions, AnInitMayDeleteItsUnit)
{
    Unit &unit = spawn(tank, "u");
    // Replaced before the extensions are made, since init runs during create_extensions.
    run("function Damage:init() note('damage') delete_u() end");
    define_delete_u();
    EXPECT_FALSE(unit.create_extensions());
    EXPECT_EQ(run("return log()"), "damage");
    EXPECT_EQ(run("return u:alive()"), "false");
}

// A callback object is a table or any object that looks names up: a
// userdata whose metatable has an index gets its callbacks too.
TEST_F(UnitExtensions, CallbacksGoToTheNamedExtensionOrTheObject)
{
    Unit &unit = spawn(tank, "u");
    unit.create_extensions();
    run("target = {} function target:hit(a, b) return 'target ' .. a .. b end");
    // newproxy(true) gives a userdata with a metatable of its own, which makes it indexable
    // without being a table.
    run("proxy = newproxy(true) getmetatable(proxy).__index = {hit = function(self, a) return 'proxy ' .. a end}");
    vko::testing::ChannelCapture err(vko::ERR);
    // The extension name wins when both are given: damage with target yields "hit 4". An unknown
    // extension, one without the method, or a value that cannot be indexed, such as 7 or a proxy
    // without a metatable, gives nil.
    expect_results({
        {"return u:call_extension_callback('damage', nil, 'hit', 3)", "hit 3"},
        {"return u:call_extension_callback(nil, target, 'hit', 'x', 'y')", "target xy"},
        {"return u:call_extension_callback('damage', target, 'hit', 4)", "hit 4"},
        {"return u:call_extension_callback('nothing', nil, 'hit', 1)", "nil"},
        {"return u:call_extension_callback('health', nil, 'hit', 1)", "nil"},
        {"return u:call_extension_callback(nil, nil, 'hit', 1)", "nil"},
        {"return u:call_extension_callback(nil, proxy, 'hit', 5)", "proxy 5"},
        {"return u:call_extension_callback(nil, Vector3(1, 2, 3), 'hit', 1)", "nil"},
        {"return u:call_extension_callback(nil, newproxy(false), 'hit', 1)", "nil"},
        {"return u:call_extension_callback(nil, 7, 'hit', 1)", "nil"},
    });
    // Just one line is expected: only the call with neither name nor object is logged, while the
    // other calls that give nil stay quiet.
    EXPECT_EQ(err.text(), "[Unit] Trying to call hit callback with neither extension name nor object.\n");
    // An error raised inside the callback is not swallowed but reaches the calling script: here
    // hit tries to join a table to a string.
    expect_errors({{"u:call_extension_callback('damage', nil, 'hit', {})", "attempt to concatenate"}});
}

} // namespace
