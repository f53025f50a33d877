// Scene models of units in a World: the moving test and its reasons, the
// passes around the physics step, levels of detail, joints following their
// bodies, enabling, and animations on their own clocks.

#include "scene/scenemodel.h"

#include "animation/scenemodelanimator.h"
#include "navigation/scriptsearch.h"
#include "physics/body.h"
#include "physics/bodydatabase.h"
#include "physics/builder.h"
#include "physics/cloth.h"
#include "physics/clothdesc.h"
#include "physics/constraintmanager.h"
#include "physics/physicsdummyanimatable.h"
#include "physics/physicsscene.h"
#include "physics/physicssettings.h"
#include "physics/vehicleinterface.h"
#include "platform/physx/actor.h"
#include "platform/physx/cloth.h"
#include "platform/physx/scene.h"
#include "scene/cullingmanager.h"
#include "scene/materialconfigurationcache.h"
#include "scene/materialmanager.h"
#include "veskox/channels/controller.h"
#include "veskox/config/node.h"
#include "veskox/math/oobb.h"
#include "veskox/render/lineobject3d.h"
#include "veskox/render/renderableobject3d.h"
#include "veskox/script/garbagecollector.h"
#include "veskox/scene/animatable.h"
#include "veskox/scene/camera.h"
#include "veskox/scene/light.h"
#include "veskox/scene/lightset.h"
#include "veskox/scene/object3d.h"
#include "veskox/sound/soundinstance.h"
#include "veskox/time/playbackclock.h"
#include "veskox/time/timer.h"
#include "veskox/time/timermanager.h"
#include "veskox/utility/debugstream.h"
#include "veskox/vesko.h"
#include "world/dynamicobjectdata.h"
#include "world/scenemodelloader.h"

#include "tests/support/animationtree.h"
#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "tests/support/unitworld.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using ps3_name_collision::Body;
using ps3_name_collision::SceneModel;
using vko::idstring;
using vko::Unit;
using vko::Vector3;
using vko::testing::ChannelCapture;

// Writes its name into the shared record each time it is updated.
class RecordingAnimatable : public vko::Animatable {
public:
    // The base is named from the member because the parameter has already been moved into it;
    // reading the parameter in the body could give a blank name.
    RecordingAnimatable(std::string name, std::vector<std::string> &record) : _name(std::move(name)), _record(record)
    {
        set_name(idstring(_name));
    }
    // Animatables that share one record push into it in turn, so its contents show both who was
    // updated and in what order.
    void update_animation() override { _record.push_back(_name); }
    // Updated after the animatable given, whatever the list's order.
    void follow(vko::Animatable &leader) { _leader = &leader; }
    // The leader goes into the caller's list, which is how a dependency sort learns that it has to
    // come first. Without a leader nothing is added, and the sort has no reason to move this
    // object.
    void add_dependencies(std::vector<vko::Animatable *> &list) override
    {
        if (_leader != nullptr)
            list.push_back(_leader);
    }

private:
    std::string _name;
    // Held by reference, so the vector has to outlive the animatable; the tests declare the record
    // first.
    std::vector<std::string> &_record;
    // Not owned. It stays null until follow() is called.
    vko::Animatable *_leader = nullptr;
};

// An object's settings that update it from level min to level max.
vko::ObjectSettings updated(int32_t min, int32_t max = vko::ObjectSettings::NO_LIMIT)
{
    // A range may be open or empty: updated(2) runs from level 2 upwards without limit, updated(1,
    // 1) holds at level 1 alone, and updated(0, -1) holds at no level because its maximum lies
    // below its minimum.
    vko::ObjectSettings settings;
    settings.min_update_lod = min;
    settings.max_update_lod = max;
    return settings;
}

// A channel that ends at its end time, or is animated for ever.
class EndingController : public vko::Controller {
public:
    // The two values are fixed at construction and handed back unchanged, so a test picks an
    // animation's length and its animated flag without any real channel data.
    EndingController(float end, bool animated) : _end(end), _animated(animated) {}
    float end_time() const override { return _end; }
    bool is_animated() const override { return _animated; }

private:
    float _end;
    bool _animated;
};

// Writes "on" or "off" as the model switches it, "gone" when deleted.
class RecordingVehicle : public vko::VehicleInterface {
public:
    explicit RecordingVehicle(std::vector<std::string> &record) : _record(record) {}
    // The model owns its vehicle, so "gone" marks the moment the model lets go of it. The record
    // is a reference and has to outlive the model as well.
    ~RecordingVehicle() override { _record.push_back("gone"); }
    void set_active(bool active) override { _record.push_back(active ? "on" : "off"); }
    void activate() override { _record.push_back("activate"); }
    void add_dependencies(std::vector<vko::Animatable *> &) override {}
    void add_dependents(std::vector<vko::Animatable *> &) override {}

private:
    std::vector<std::string> &_record;
};

// Writes "play" or "stop" into the shared record.
class RecordingSound : public vko::SoundInstance {
public:
    RecordingSound(std::vector<std::string> &record, bool &deleted) : _record(record), _deleted(deleted) {}
    // The flag belongs to the test, so it can still be read after the sound is gone; checking the
    // sound itself would touch freed memory.
    ~RecordingSound() override { _deleted = true; }
    void play() override { _record.push_back("play"); }
    void stop() override { _record.push_back("stop"); }

private:
    std::vector<std::string> &_record;
    bool &_deleted;
};

// Fixture for the tests below. It makes units with empty models and owns what those models only
// point to: the timer, controllers, animatables, lights and the box shape. TearDown clears the
// units before any of these members is destroyed, so additions that a model points to belong here,
// or have to be released by the test itself.
class SceneModels : public vko::testing::UnitBodies {
public:
    // The animators go before the animation set they blend.
    ~SceneModels() override
    {
        for (auto &unit : units)
            if (unit->scene_model() != nullptr)
                unit->scene_model()->set_animator(nullptr);
    }
    // An enabled animator of the test character's set over the model.
    std::unique_ptr<animation::SceneModelAnimator> animator(SceneModel &model)
    {
        // The definitions are loaded once per test, by the first animator asked for; later
        // animators of the same test blend the same set.
        if (animations == nullptr) {
            animations = std::make_unique<vko::testing::AnimationTree>();
            animations->manager.load_animation_definitions("data/animation/def");
        }
        // The set is dereferenced without a check, so the loaded definitions have to contain
        // "human".
        auto made = std::make_unique<animation::SceneModelAnimator>(
            *animations->manager.animation_set(idstring("human")), model);
        // Enabled here because a disabled animator does not count as a reason for moving; the
        // moving test below relies on this when it takes the reason away with disable().
        made->enable();
        return made;
    }
    std::unique_ptr<vko::testing::AnimationTree> animations; // made by the first animator
    // A cloth of the name, simulated by the physics cloth given (or not).
    static std::unique_ptr<ps3_name_collision::Cloth> cloth(const char *name, vko::px::Cloth *simulated)
    {
        // Both are shared by every cloth made here, and being static they outlive any cloth built
        // on them.
        static const vko::ClothDesc description; // no mesh: no atom
        static vko::Model source;
        auto made = std::make_unique<ps3_name_collision::Cloth>(nullptr, description, source, 0.0f);
        made->set_name(idstring(name));
        // With null the cloth is part of the model but not simulated, so it can be found by name
        // and still gives no reason to move.
        made->set_physics_cloth(simulated);
        return made;
    }
    // A unit of the slot, with an empty model, known to scripts as "u".
    Unit &spawn(int32_t slot = 0)
    {
        units.push_back(std::make_unique<Unit>(nullptr, idstring("thing"), slot, std::make_unique<SceneModel>()));
        // The vector holds pointers, so this reference stays good when later spawns make the
        // vector grow.
        Unit &made = *units.back();
        // This name turns up in the model's log messages; the test of unknown animations looks for
        // "units/thing" in the warning.
        made.scene_model()->set_object_file("units/thing");
        // lua_setglobal pops the pushed unit and binds it to "u". Every spawn binds the name
        // again, so in a test with several units the scripts act on the one spawned last.
        made.push(state());
        lua_setglobal(state(), "u");
        return made;
    }
    Body &dynamic_body(Unit &owner, const char *name)
    {
        // The script goes to the global "u", not to the owner passed in, so the owner has to be
        // the unit spawned last; otherwise the body lands on another model and the line below
        // reads the wrong one. The global "b" is left set, and later scripts use it to make
        // joints.
        run(std::string("b = u:add_body('") + name + "', 'box', Vector3(10, 10, 10))");
        return *owner.scene_model()->bodies().back();
    }
    // A dynamic box of 20 cm and 8 kg on the object, a body or a phantom,
    // added to the unit's model and adopted by the unit.
    Body &add_box(Unit &owner, vko::Object3D &object, bool phantom)
    {
        // These are half extents in metres: 0.1 gives an edge of 0.2 m, a volume of 0.008 cubic
        // metres and, at 1000 kg per cubic metre, the 8 kg set as total mass below.
        box.dimensions = {0.1f, 0.1f, 0.1f};
        box.density = 1000.0f;
        ps3_name_collision::BodyShapes shapes;
        // The shape list points at the fixture's box instead of copying it, which is why the box
        // is a member and not a local. Repeated calls write the same values into it.
        shapes.shapes.push_back({&box, idstring("box"), true});
        shapes.total_mass = 8.0f;
        // The model takes ownership of the body, but the body goes on pointing to the caller's
        // object. A test whose object is a local therefore calls release_dynamic_parts() before
        // that object goes out of scope.
        Body &added = owner.scene_model()->add_body(
            std::make_unique<Body>(scene(), shapes, vko::BodyTemplate(), &object, phantom));
        // Adding to the model is not enough: the unit adopts the body as a separate step, after
        // the model has it.
        owner.adopt(added);
        return added;
    }
    vko::px::BoxShapeDesc box; // what add_box's shapes point to
    // The model's animation "g" of the length, on the test's timer.
    void animation(SceneModel &model, float length, bool playing = true, bool animated = false)
    {
        // The clock starts at the process's animation time, which other tests
        // move; at 0 it agrees with the fresh test timer it is switched to.
        vko::TimerManager::instance()->game_animation().reset();
        model.add_animation(idstring("g"), playing, 0.0f);
        // The controller carries the length and the flag. The animatable gets it as a raw pointer,
        // so both are kept in the fixture's vectors until the units have gone.
        channels.push_back(std::make_unique<EndingController>(length, animated));
        animatables.push_back(std::make_unique<vko::Animatable>());
        animatables.back()->set_controller(0, channels.back().get());
        // The order matters: the group has to exist, since attaching to an unknown name throws,
        // and the controller has to be in place, since attaching is when the animation's length
        // and flag are taken from it.
        model.attach_to_animation(idstring("g"), *animatables.back());
        // From here on the animation's time moves only when the test calls timer.advance(), so the
        // expected times can be worked out by hand.
        model.set_animation_timer(&timer);
    }
protected:
    void TearDown() override
    {
        // Units go first: their models point to the animation set, timer, controllers, animatables
        // and lights held by this fixture, and their bodies live in the scene that the base takes
        // down next.
        units.clear();
        UnitBodies::TearDown();
    }

public:

    vko::Timer timer;
    // Models and the world's light sets hold these as raw pointers, so a light made by a test is
    // kept here until the units are cleared.
    std::vector<std::unique_ptr<vko::Light>> lights;
    std::vector<std::unique_ptr<EndingController>> channels;
    std::vector<std::unique_ptr<vko::Animatable>> animatables;
};

// Every reason holds at first; each case takes away the one that answered,
// so the next in the test's order answers, down to "not_moving".
TEST_F(SceneModels, TheMovingTestGivesTheFirstReasonThatHolds)
{
    // The parent is spawned before the child so that "u" ends up naming the child, which is the
    // unit dynamic_body() needs below.
    Unit &parent = spawn();
    // Slot 3 lies in the range that counts as playing without rest, so the test's last reason to
    // move is there from the start.
    Unit &u = spawn(3);
    SceneModel &model = *u.scene_model();
    parent.add_child(u);
    // One mark is enough to make the parent moving, and a linked child reports that as "is_linked"
    // even after its own link to the workspace is gone.
    parent.scene_model()->mark_dirty(1);
    std::vector<std::string> record;
    model.set_vehicle(std::make_unique<RecordingVehicle>(record));
    model.set_animator(animator(model));
    model.set_linked_to_workspace(true);
    animation(model, 5.0f);
    Body &body = dynamic_body(u, "a"); // also raises the counter
    vko::px::ClothDesc desc;
    vko::px::Cloth &simulated = *scene().scene().create_cloth(desc);
    model.add_cloth(cloth("flag", &simulated));
    model.add_cloth(cloth("rag", nullptr)); // not simulated: never moves the model
    vko::Object3D root; // never updated: its transform is pending
    model.add_root_object(&root);
    model.mark_dirty(1);

    // A pass after physics takes one from the counter, so this loop runs as many passes as marks
    // are left and does nothing at 0. It ends at exactly 0, where "has_counter" stops answering.
    const auto spend = [&] {
        while (model.counter() > 0)
            model.update_after_physics();
    };
    // take_away removes the reason just reported, after it has been checked. Only the final row
    // has none, and the loop reads that as the sign that the model should now be at rest.
    const struct Case {
        const char *reason;
        std::function<void()> take_away;
    } cases[] = {
        {"has_counter", spend},
        {"has_vehicle", [&] { model.set_vehicle(nullptr); }},
        {"has_animator", [&] { model.animator()->disable(); }},
        {"is_linked", [&] { model.set_linked_to_workspace(false); }},
        {"is_linked", // the parent moves
         [&] {
             // The parent was marked with 1, so one pass brings its counter to 0; refreshing then
             // stores that it no longer moves.
             parent.scene_model()->update_after_physics();
             parent.scene_model()->refresh_moving();
         }},
        {"animation_is_playing", [&] { model.anim_stop(idstring("g")); }},
        {"has_active_body", [&] { body.set_motion(Body::KEYFRAMED), spend(); }}, // a new motion marks the model
        {"has_active_cloth", [&] { simulated.set_flags(ps3_name_collision::Cloth::STATIC_FLAG); }},
        {"has_dirty_root", [&] { root.update_animation(); }},
        {"animation_is_playing", [&] { u.set_slot(5); }}, // slots 2 to 4 never rest
        {"not_moving", nullptr},
    };
    // Rows build on one another: whatever a row takes away stays away, so a new reason belongs at
    // its place in the order of the moving test, not at the end of the table.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        // is_moving() and moving_reason() are asked separately and have to agree; only
        // "not_moving" goes with false.
        EXPECT_EQ(model.is_moving(), c.take_away != nullptr);
        EXPECT_STREQ(model.moving_reason(), c.reason);
        if (c.take_away)
            c.take_away();
    }
    // Indices follow the order of adding, "flag" at 0 and "rag" at 1, and a missing name gives -1.
    // Cloths that are not simulated are counted too.
    EXPECT_EQ(model.cloth_index(idstring("rag")), 1);
    EXPECT_EQ(model.cloth_index(idstring("none")), -1);
    model.release_dynamic_parts(); // the joints and bodies before the cloth's scene
    model.cloths().front()->set_simulated(false); // releases its physics cloth while the scene is there
}

// A floor's static actor never sleeps; it keeps neither its model moving
// nor its unit awake once the counter is spent.
TEST_F(SceneModels, AFixedBodyLetsItsModelRest)
{
    Unit &ground = floor_unit();
    SceneModel &model = *ground.scene_model();
    ASSERT_EQ(model.bodies().size(), 1u);
    ASSERT_NE(model.bodies().front()->actor(), nullptr);
    // Checks the premise of the test: the actor reports itself awake, so the model's rest below
    // cannot come from a sleeping body.
    ASSERT_FALSE(model.bodies().front()->actor()->is_sleeping());
    model.mark_dirty(1);
    while (model.counter() > 0)
        model.update_after_physics();
    // is_moving() works the answer out afresh, while moving() returns a stored one. The counter
    // reaching 0 is therefore followed by a refresh before the stored state is read.
    model.refresh_moving();
    EXPECT_FALSE(model.moving());
    EXPECT_STREQ(model.moving_reason(), "not_moving");
    EXPECT_FALSE(ground.awake());
}

TEST_F(SceneModels, MarkingRaisesTheCounterAndWakesTheUnit)
{
    Unit &u = spawn();
    SceneModel &model = *u.scene_model();
    EXPECT_FALSE(u.awake());
    model.mark_dirty(1);
    EXPECT_TRUE(model.moving());
    EXPECT_TRUE(u.awake()); // told at once
    model.set_animator(animator(model)); // keeps it moving while counting down
    // The counter does not stop at 0 while another reason keeps the model moving: it starts at 1
    // and eight passes leave it at 1 - 8 = -7.
    for (int i = 0; i < 8; ++i)
        model.update_after_physics();
    EXPECT_EQ(model.counter(), -7);
    // Marking sets the counter to the larger value and does not add to it: from -7 a mark of 5
    // gives 5, where adding would give -2.
    model.mark_dirty(5);
    EXPECT_EQ(model.counter(), 5);
    model.mark_dirty(2); // never lowered
    EXPECT_EQ(model.counter(), 5);

    // With the animator gone the counter is the last reason left, so spending it and refreshing
    // lets both the model and its unit rest.
    model.set_animator(nullptr);
    while (model.counter() > 0)
        model.update_after_physics();
    model.refresh_moving();
    EXPECT_FALSE(model.moving());
    EXPECT_FALSE(u.awake());
}

TEST_F(SceneModels, ThePassesSplitAtThePhysicsDummy)
{
    std::vector<std::string> record;
    RecordingAnimatable a("a", record), b("b", record), last("c", record);
    // One shared instance stands for the physics step. Its place in an update list decides which
    // entries run before the step and which wait for the pass after it.
    vko::Animatable *const dummy = vko::PhysicsDummyAnimatable::instance();
    const struct {
        const char *name;
        std::vector<vko::Animatable *> list;
        bool woken_between;
        std::vector<std::string> before, after;
    } cases[] = {
        {"split", {&a, dummy, &b}, false, {"a"}, {"a", "b"}},
        {"no dummy: all before", {&a, &b}, false, {"a", "b"}, {"a", "b"}},
        {"woken between: all after", {&a, dummy, &b}, true, {}, {"a", "b"}},
        {"dummy first: all after", {dummy, &a, &b}, false, {}, {"a", "b"}},
        {"dummy last: all before", {&a, &b, dummy}, false, {"a", "b"}, {"a", "b"}},
        {"the first dummy splits", {&a, dummy, &b, dummy, &last}, false, {"a"}, {"a", "b", "c"}},
    };
    // The record is compared after each pass, so the "after" column holds the whole frame,
    // including what the first pass wrote. A fresh unit is used per row, which keeps the counter
    // and the state of the split from carrying over.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Unit &u = spawn();
        SceneModel &model = *u.scene_model();
        model.set_update_list(c.list);
        // Marking here makes the model moving for both passes. In the row woken between, the first
        // pass finds it still and runs nothing, so the second has to run the whole list and not
        // just the part behind the dummy.
        if (!c.woken_between)
            model.mark_dirty(1);
        record.clear();
        model.update_before_physics();
        EXPECT_EQ(record, c.before);
        if (c.woken_between)
            model.mark_dirty(1);
        model.update_after_physics();
        EXPECT_EQ(record, c.after);
        // One mark buys one frame: the pass after physics takes the counter from 1 to 0, whichever
        // pass did the updating.
        EXPECT_EQ(model.counter(), 0);
    }

    record.clear();
    Unit &u = spawn();
    u.scene_model()->set_update_list({&a, vko::PhysicsDummyAnimatable::instance(), &b});
    u.scene_model()->update_all_now(); // still, and the split ignored
    EXPECT_EQ(record, (std::vector<std::string>{"a", "b"}));
}

TEST_F(SceneModels, LevelsOfDetailSwapTheUpdateList)
{
    std::vector<std::string> record;
    // Three objects share out the levels, 0 for "near", 1 for "mid" and 2 upwards for "far".
    // "free" has no entry in the settings and so belongs to each level.
    RecordingAnimatable near("near", record), mid("mid", record), far("far", record), free("free", record);
    const std::map<idstring, vko::ObjectSettings> settings{
        {idstring("near"), updated(0, 0)},
        {idstring("mid"), updated(1, 1)},
        {idstring("far"), updated(2)},
    };
    Unit &u = spawn();
    SceneModel &model = *u.scene_model();
    model.set_update_list({&near, &mid, &far, &free});
    model.build_lod_steps(settings);
    // The highest minimum in the settings is 2, so there are three lists, for levels 0, 1 and 2.
    ASSERT_EQ(model.lod_steps().size(), 3u);
    // True for a model with levels and false for the one without levels further down.
    EXPECT_TRUE(model.needs_still_update());

    const struct {
        std::vector<int32_t> requests;
        int32_t lod;
        std::vector<std::string> updated;
    } cases[] = {
        {{}, 0, {"near", "free"}},
        {{2, 1, 2}, 1, {"mid", "free"}}, // the smallest request
        {{9}, 2, {"far", "free"}},       // past the last list: the last
        {{0}, 0, {"near", "free"}},
    };
    // The animator knows only two of the four objects, so "near" stays unanimated even at level 0
    // where it is updated.
    auto made = animator(model);
    for (const char *name : {"mid", "free"})
        made->add_object(idstring(name));
    model.set_animator(std::move(made));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lod);
        // Requests are gathered until the next update and the smallest wins, so 2, 1, 2 gives
        // level 1: whoever needs the most detail decides.
        for (int32_t level : c.requests)
            model.request_lod(level);
        // Marked so that the passes run at all; a still model would leave the record empty.
        model.mark_dirty(1);
        record.clear();
        model.update_before_physics();
        model.update_after_physics();
        EXPECT_EQ(model.lod(), c.lod);
        EXPECT_EQ(record, c.updated);
        // The update uses the request up. Anyone who wants a level has to ask again for the next
        // frame.
        EXPECT_EQ(model.requested_lod(), SceneModel::NO_LOD_REQUEST);
        // "mid" is updated at level 1 alone. The animator can differ from this in the first row:
        // nothing was requested, so no change of level has told it to leave the object out yet.
        EXPECT_EQ(model.is_updated_at_lod(idstring("mid")), c.lod == 1);
        EXPECT_TRUE(model.is_updated_at_lod(idstring("free")));
        // The animator follows from the first change on.
        EXPECT_EQ(model.animator()->animates(idstring("mid")), c.lod == 1 || c.requests.empty());
        EXPECT_TRUE(model.animator()->animates(idstring("free")));
        EXPECT_FALSE(model.animator()->animates(idstring("near"))) << "not one of its objects";
    }
    model.set_animator(nullptr);

    // Settings that all start at level 0 make no levels.
    const std::map<idstring, vko::ObjectSettings> flat{{idstring("near"), updated(0, 3)}};
    Unit &plain = spawn();
    plain.scene_model()->set_update_list({&near, &free});
    plain.scene_model()->build_lod_steps(flat);
    EXPECT_TRUE(plain.scene_model()->lod_steps().empty());
    EXPECT_FALSE(plain.scene_model()->needs_still_update());
    // There are no lists to switch between, so the call is ignored and the level stays at 0.
    plain.scene_model()->set_lod(2);
    EXPECT_EQ(plain.scene_model()->lod(), 0);
}

TEST_F(SceneModels, TheUpdateOrderIsRebuiltByDependencies)
{
    std::vector<std::string> record;
    RecordingAnimatable parent("parent", record), child("child", record);
    child.follow(parent);
    Unit &u = spawn();
    SceneModel &model = *u.scene_model();
    // The list starts in the wrong order on purpose, the follower before its leader.
    model.set_update_list({&child, &parent});
    model.mark_dirty(1);
    model.update_before_physics(); // not marked: the order stands
    EXPECT_EQ(record, (std::vector<std::string>{"child", "parent"}));
    // Setting a list does not sort it. Marking the order makes the next pass sort by dependencies
    // before it runs.
    model.mark_order_dirty();
    record.clear();
    // The mark of 1 still holds, because only the pass after physics counts down and none has run
    // yet. That is why this second pass updates the list again without a new mark.
    model.update_before_physics();
    EXPECT_EQ(record, (std::vector<std::string>{"parent", "child"}));
}

TEST_F(SceneModels, JointsFollowTheirBodiesAtThePassBeforePhysics)
{
    Unit &u = spawn();
    SceneModel &model = *u.scene_model();
    // Besides returning the body, this leaves it in the global "b" used by the script below.
    Body &a = dynamic_body(u, "a");
    // The nil in place of a second body ties the joint to the world, so this one body alone
    // decides whether the joint can be in the scene.
    run("u:make_ball_and_socket('hold', b, nil, Vector3(0, 0, 10))");
    vko::ConstraintManager &manager = *world->constraint_manager();
    // Constraints are kept as pairs; the second part is the id under which the constraint manager
    // knows the joint.
    const int32_t id = model.constraints().front().second;
    ASSERT_EQ(model.num_constraints(), 1u);
    EXPECT_EQ(model.constraint_name(0), idstring("hold"));
    // An index past the last joint answers with a default name and does not fail.
    EXPECT_EQ(model.constraint_name(1), idstring());
    ASSERT_TRUE(manager.in_scene(id));

    // Rows run on the same body in turn: it has to be switched on again by the second before the
    // third can change its motion. Being keyframed still leaves the joint in the scene, unlike
    // being switched off.
    const struct {
        const char *what;
        std::function<void()> change;
        bool in_scene;
    } cases[] = {
        {"switched off", [&] { a.update_enabled(Body::OWN_BIT, false, true); }, false},
        {"switched on", [&] { a.update_enabled(Body::OWN_BIT, true, true); }, true},
        {"keyframed", [&] { a.set_motion(Body::KEYFRAMED); }, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        // A change to the body only marks the joints. They are brought in line in the pass before
        // physics, which also clears the mark, so between the two the scene may not match the
        // body.
        EXPECT_TRUE(model.constraints_dirty());
        model.update_before_physics();
        EXPECT_FALSE(model.constraints_dirty());
        EXPECT_EQ(manager.in_scene(id), c.in_scene);
    }
}

// In the editor, where editable bodies are moved by making their actors again.
class EditedModels : public vko::testing::UnitBodies {
protected:
    // This replaces the base's set-up and does not call it. The script classes of units and bodies
    // are recorded first, then the world is started with the editor setting on.
    void SetUp() override
    {
        vko::ScriptReference<Unit>::record_class();
        vko::ScriptReference<Body>::record_class();
        start("", R"(editor="true")");
    }
    vko::px::BoxShapeDesc box;
    ps3_name_collision::BodyShapes shapes;
    vko::Object3D object; // before the units: their bodies let go of it first
};

TEST_F(EditedModels, MovingAnEditableBodyRebuildsItsJointsWhereItNowIs)
{
    Unit &u = unit("u", {0, 0, 0});
    SceneModel &model = *u.scene_model();
    // As in add_box, half extents in metres, so a box with edges of 20 cm.
    box.dimensions = {0.1f, 0.1f, 0.1f};
    shapes.shapes.push_back({&box, idstring("box"), true});
    vko::BodyTemplate editable;
    // The motion that, in the editor, has the body follow its object by getting a new actor, which
    // is the case this test is about.
    editable.motion = vko::BodyTemplate::MOTION_EDITABLE;
    Body &a = model.add_body(std::make_unique<Body>(scene(), shapes, editable, &object, false));
    u.adopt(a);
    // This body is made in C++, so it has to be pushed and named by hand before the script can
    // join it to "b".
    a.push(state());
    lua_setglobal(state(), "a");
    run("b = u:add_body('b', 'box', Vector3(10, 10, 10))"
        "u:make_ball_and_socket('hold', a, b, Vector3(0, 0, 50))");
    Body &b = *model.bodies().back();
    vko::ConstraintManager &manager = *world->constraint_manager();
    const int32_t id = model.constraints().front().second;
    ASSERT_TRUE(manager.in_scene(id));
    // The editable side is held by the world, at the place its body had.
    auto world_anchor = [&] {
        // A joint side without an actor is fixed to the world, and its local anchor is then a
        // world position. Which side that is depends on how the joint was made, so both are looked
        // at: the null side gives the index, 0 or 1, of the anchor to return.
        vko::px::Actor *first = nullptr, *second = nullptr;
        manager.joint(id)->actors(&first, &second);
        EXPECT_EQ(first == nullptr ? second : first, b.actor()) << "the joint holds the live dynamic actor";
        return manager.joint(id)->save_to_desc()->local_anchor[first == nullptr ? 0 : 1];
    };
    const vko::px::Vec3 before = world_anchor();

    // Object positions are in centimetres and physics positions in metres, so moving the object by
    // 100 has to move the anchor by 1.0 along x.
    object.set_local_position(Vector3(100, 0, 0));
    object.update_world_transform();
    // Updating the body is what notices the moved object. The old actor is replaced here, so the
    // joint has to be made again; kept as it was, it would still hold the old place.
    a.update_animation();
    ASSERT_TRUE(manager.in_scene(id));
    const vko::px::Vec3 after = world_anchor();
    EXPECT_NEAR(after.x - before.x, 1.0f, 1e-4f);
    EXPECT_NEAR(after.y - before.y, 0.0f, 1e-4f);
    EXPECT_NEAR(after.z - before.z, 0.0f, 1e-4f);
}

TEST_F(SceneModels, EnablingSwitchesBodiesAndResumesAnimations)
{
    Unit &u = spawn();
    SceneModel &model = *u.scene_model();
    Body &a = dynamic_body(u, "a");
    // The length of 10 leaves room past the loop's end at 4, so a time of 5 further down is still
    // inside the animation.
    animation(model, 10.0f);
    // Loops from 0 to 4 at speed 1, so the advance by 3 below leaves the clock at 3 without a
    // wrap.
    model.anim_play_loop(idstring("g"), 0.0f, 4.0f, 1.0f);
    timer.advance(3.0f);

    u.set_enabled(false);
    // Disabling takes the actor away from the body, so code that reaches for actor() on a disabled
    // unit has to expect null.
    EXPECT_EQ(a.actor(), nullptr);
    timer.advance(2.0f); // paused: the time stays
    EXPECT_FLOAT_EQ(model.anim_time(idstring("g")), 3.0f);
    u.set_enabled(true);
    ASSERT_NE(a.actor(), nullptr);
    EXPECT_EQ(a.velocity(), Vector3(0, 0, 0)); // back at rest
    // The clock goes on from the paused 3 to 3 + 2 = 5. Had the loop from 0 to 4 survived the
    // pause, it would have wrapped to 1.
    timer.advance(2.0f);
    EXPECT_FLOAT_EQ(model.anim_time(idstring("g")), 5.0f); // a plain play now: past the old loop's end
    EXPECT_TRUE(model.anim_is_playing(idstring("g")));

    // An animation stopped before disabling stays stopped.
    model.anim_stop(idstring("g"));
    u.set_enabled(false);
    u.set_enabled(true);
    // Stopping put the clock at 0, and enabling resumes only what was playing, so this second
    // passes without effect.
    timer.advance(1.0f);
    EXPECT_FLOAT_EQ(model.anim_time(idstring("g")), 0.0f);
}

// Switched off with the model and on again: a dynamic body comes back at
// rest, a phantom with the motion its object had while it was off.
TEST_F(SceneModels, BodiesComeBackAtRestAndPhantomsWithTheirObjectsMotion)
{
    const struct Case {
        const char *what;
        bool phantom;
        float speed;
    } cases[] = {{"dynamic body", false, 0.0f}, {"phantom", true, 600.0f}}; // 10 cm in a frame of 1/60 s
    Unit &u = spawn();
    SceneModel &model = *u.scene_model();
    // These objects are locals, yet the unit's bodies point to them and the unit lives until
    // TearDown. The release at the end of the test closes that gap.
    std::vector<std::unique_ptr<vko::Object3D>> objects;
    std::vector<Body *> bodies;
    for (const Case &c : cases) {
        objects.push_back(std::make_unique<vko::Object3D>());
        objects.back()->set_local_position({0, 0, 100});
        // Brings the world transform up to date, so the body is created at the object's place and
        // not at the origin.
        objects.back()->update_animation();
        bodies.push_back(&add_box(u, *objects.back(), c.phantom));
    }
    u.set_enabled(false);
    // One frame with the objects still at their old place, then the move and one more frame. That
    // puts the whole 10 cm into a single frame.
    frames(1);
    for (const auto &object : objects) {
        object->set_local_position({10, 0, 100});
        object->update_animation();
    }
    frames(1);
    u.set_enabled(true);
    for (size_t i = 0; i < bodies.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        ASSERT_NE(bodies[i]->actor(), nullptr);
        // Both objects moved alike, from x 0 to x 10 in 1/60 s. The phantom takes that over as 10
        // * 60 = 600 cm per second, while the dynamic body drops it and starts at 0.
        EXPECT_NEAR(bodies[i]->velocity().x, cases[i].speed, 1.0f);
    }
    model.release_dynamic_parts(); // before their objects
}

// Phantoms live apart from the bodies: an awake dynamic phantom is no
// active body, so it keeps no model moving, where an awake body does.
TEST_F(SceneModels, AnAwakePhantomKeepsNoModelMoving)
{
    const struct Case {
        const char *what;
        bool phantom;
        size_t bodies, phantoms;
        bool moving;
        const char *reason;
    } cases[] = {{"phantom", true, 0, 1, false, "not_moving"}, {"body", false, 1, 0, true, "has_active_body"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Unit &u = spawn();
        SceneModel &model = *u.scene_model();
        // Lives for one round of the loop, so the body made on it is released at the end of the
        // same round.
        vko::Object3D object;
        object.set_local_position({0, 0, 100});
        object.update_animation();
        Body &added = add_box(u, object, c.phantom);
        ASSERT_NE(added.actor(), nullptr);
        // Makes sure the actor is awake, so that "not_moving" is due to its being a phantom and
        // not to its having fallen asleep.
        ASSERT_FALSE(added.actor()->is_sleeping());
        // The flag picks the list: false gives the bodies, true the phantoms. An added object
        // shows up in exactly one of them.
        EXPECT_EQ(u.bodies(false).size(), c.bodies);
        EXPECT_EQ(u.bodies(true).size(), c.phantoms);
        while (model.counter() > 0) // what the adding marked has run out
            model.update_after_physics();
        EXPECT_EQ(model.is_moving(), c.moving);
        EXPECT_STREQ(model.moving_reason(), c.reason);
        model.release_dynamic_parts(); // before its object
    }
}

// The vehicle and the ambient sounds follow the model; they go with the
// dynamic parts, and a second release finds nothing.
TEST_F(SceneModels, TheVehicleSwitchesWithTheModelAndGoesWithTheDynamicParts)
{
    std::vector<std::string> vehicle, sounds;
    bool sound_deleted = false;
    Unit &u = spawn();
    SceneModel &model = *u.scene_model();
    model.set_vehicle(std::make_unique<RecordingVehicle>(vehicle));
    model.add_ambient_sound(idstring("bank"), idstring("hum"), std::make_unique<RecordingSound>(sounds, sound_deleted));
    // Both calls are real changes, so the vehicle hears of each once, "off" and then "on". Its
    // activate() has no part in this.
    model.set_enabled(false);
    model.set_enabled(true);
    EXPECT_EQ(vehicle, (std::vector<std::string>{"off", "on"}));
    // The second round checks that releasing twice is harmless: the record still ends in a single
    // "gone" and the counts stay at zero.
    for (int release = 0; release < 2; ++release) {
        SCOPED_TRACE(release);
        model.release_dynamic_parts();
        EXPECT_EQ(vehicle, (std::vector<std::string>{"off", "on", "gone"}));
        EXPECT_EQ(model.vehicle(), nullptr);
        EXPECT_TRUE(sound_deleted);
        EXPECT_EQ(model.ambient_sound_count(), 0u);
    }
    model.set_enabled(false); // nothing left to switch
    model.set_enabled(true);
    EXPECT_EQ(vehicle.size(), 3u);
}

// Both forms of add_body append the new object and then its body to the
// end of the update list, unsorted, and keep the model busy for ten frames.
TEST_F(SceneModels, BodiesAddedByScriptsJoinTheEndOfTheUpdateList)
{
    vko::Node settings;
    // The second script form names a body template, so "lid" has to be read into the physics
    // settings before that script runs.
    vko::Node::parse(settings, R"(<s><body_templates><template name="lid"/></body_templates></s>)");
    vko::PhysicsSettings::instance()->read(settings, "physics.xml");
    std::vector<std::string> record;
    RecordingAnimatable first("first", record);
    const char *const forms[] = {
        "u:add_body('plain', 'box', Vector3(5, 5, 5))",
        "u:add_body('placed', 'lid', Vector3(0, 0, 100), 0, 0, 0, 1, 'box', Vector3(5, 5, 5))",
    };
    for (const char *form : forms) {
        SCOPED_TRACE(form);
        Unit &u = spawn();
        SceneModel &model = *u.scene_model();
        model.set_update_list({&first});
        run(form);
        const Body &body = *model.bodies().back();
        // The order is compared as a whole: the existing entry, the new object, then the body that
        // goes with it. Both additions sit behind what was there, with no sorting by dependencies.
        EXPECT_EQ(model.update_list(),
                  (std::vector<vko::Animatable *>{&first, body.root_object(), const_cast<Body *>(&body)}));
        EXPECT_EQ(model.counter(), 10);
    }
}

TEST_F(SceneModels, EnablingAnEnabledModelChangesAndSortsNothing)
{
    std::vector<std::string> record;
    RecordingAnimatable parent("parent", record), child("child", record);
    child.follow(parent);
    Unit &u = spawn();
    SceneModel &model = *u.scene_model();
    model.set_update_list({&child, &parent});
    // The model is enabled from the start, so this call changes nothing and leaves the unsorted
    // list alone. Sorting belongs to the change of state, not to the call.
    model.set_enabled(true);
    EXPECT_EQ(model.update_list(), (std::vector<vko::Animatable *>{&child, &parent}));
    model.set_enabled(false);
    model.set_enabled(true); // a real change sorts
    EXPECT_EQ(model.update_list(), (std::vector<vko::Animatable *>{&parent, &child}));
}

TEST_F(SceneModels, BodiesKeptOnWhileDisabledAreSynchronisedOnEnabling)
{
    Unit &u = spawn();
    SceneModel &model = *u.scene_model();
    Body &a = dynamic_body(u, "a");
    // Bodies now keep their actors through disabling, so their objects can drift apart from them
    // in the meantime.
    model.set_switch_off_bodies(false);
    u.set_enabled(false);
    ASSERT_NE(a.actor(), nullptr);
    vko::Object3D &object = *a.root_object();
    object.set_local_position({0, 0, 3000}); // the object went astray while its body stayed
    // On enabling, the body is the authority: the object's transform is written from it, and the
    // height of 3000 is dropped.
    u.set_enabled(true);
    // Recomputes the world matrix, which the comparison below reads.
    object.update_animation();
    EXPECT_NEAR(object.world_matrix().translation().z, a.world_position().z, 0.1f); // back on the body
}

TEST_F(SceneModels, LightsLeaveAndRejoinTheWorldsSetsOfTheirKind)
{
    struct Case {
        const char *kind;
        bool ambient_cube;
    };
    const Case cases[] = {{"omni", false}, {"spot", false}, {"ambient_cube", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        lights.push_back(std::make_unique<vko::Light>()); // until the models go
        vko::Light &light = *lights.back();
        // The kind decides which of the world's two sets the light belongs to: ambient cubes have
        // their own, while omni and spot lights share the other.
        light.set_properties(c.kind);
        Unit &u = spawn();
        SceneModel &model = *u.scene_model();
        model.add_light(&light);
        world->add_model_light(light); // as the model's creation leaves it: enabled, its lights in
        const vko::LightSet &own = c.ambient_cube ? world->ambient_cubes() : world->lights();
        const vko::LightSet &other = c.ambient_cube ? world->lights() : world->ambient_cubes();
        // Versions are taken afresh for each light, since earlier rounds have already changed the
        // sets. One leave or one return adds exactly 1 to the set concerned.
        const uint32_t own_version = own.version(), other_version = other.version();
        // Counts instead of searching, so a light entered twice would show up as 2.
        const auto contains = [&] { return std::count(own.lights().begin(), own.lights().end(), &light); };

        model.set_enabled(false);
        EXPECT_EQ(contains(), 0);
        EXPECT_EQ(own.version(), own_version + 1);
        // A repeated call must not raise the version, or those who watch it would see a change
        // where there was none.
        model.set_enabled(false); // no change, no move
        EXPECT_EQ(own.version(), own_version + 1);
        model.set_enabled(true);
        EXPECT_EQ(contains(), 1);
        EXPECT_EQ(own.version(), own_version + 2);
        model.set_enabled(true);
        EXPECT_EQ(own.version(), own_version + 2);
        EXPECT_EQ(other.version(), other_version); // the other set never moves
    }
}

TEST_F(SceneModels, OccludersAreMadeFromTheObjectBoxesWhenEnabled)
{
    vko::Model wall;
    // The box measures 200 by 40 by 80, so it is thinnest along y, and the occluder made from it
    // is the large face across that axis.
    wall.bounding_volume = {{-100, -10, -40}, {100, 30, 40}, 0.0f, vko::BoundingVolume::BOX_VALID};
    wall.set_local_position({1000, 0, 0});
    // The occluder's corners are placed by the object's world transform, so the shift by 1000 has
    // to be worked in before the model is enabled.
    wall.update_animation();
    Unit &u = spawn();
    SceneModel &model = *u.scene_model();
    model.add_occluder_object(&wall);
    // A reference to the manager's own list, so its size can be read again after every step
    // without fetching it anew.
    const std::vector<vko::Occluder> &made = world->occlusion_manager()->occluders();

    struct Step {
        bool enabled;
        size_t held, made;
    };
    // Two counts are followed: what the model holds, which returns to 0 when disabled, and what
    // the manager was given, which only grows. Each new enabling therefore adds an occluder beside
    // the earlier one.
    const Step steps[] = {
        {false, 0, 0}, // none yet: nothing to remove
        {true, 1, 1},
        {false, 0, 1}, // the manager takes nothing back
        {true, 1, 2},
    };
    for (const Step &s : steps) {
        model.set_enabled(s.enabled);
        EXPECT_EQ(model.occluder_count(), s.held);
        EXPECT_EQ(made.size(), s.made);
    }
    model.set_occluders_enabled(true); // already there: none added
    ASSERT_EQ(made.size(), 2u);
    // The box's +y face about its centre (0, 10, 0), placed by the object.
    const Vector3 corners[4] = {{900, 30, 40}, {1100, 30, 40}, {1100, 30, -40}, {900, 30, -40}};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(made[0].corners[i], corners[i]) << i;
}

TEST_F(SceneModels, SearchEntriesLeaveAndRejoinTheirMapsWithTheSearchUnit)
{
    vko::SearchMap cover, paths;
    vko::Object3D a, b;
    Unit &u = spawn();
    Unit &other = spawn(1);
    SceneModel &model = *u.scene_model();
    // Adding only notes the map and the object. The entry is filed when entries are enabled, and
    // its handle is -1 until then.
    model.add_search_entry(cover, &a);
    model.add_search_entry(paths, &b);
    model.set_search_entries_enabled(true); // as creation leaves them
    model.set_search_entries_enabled(true); // registered entries are skipped
    EXPECT_EQ(cover.size() + paths.size(), 2u);

    // The entries are already in their maps, so the unit has to be written into the filed items
    // too, not just remembered for the next time.
    model.set_search_unit(&u);
    for (const SceneModel::SearchEntry &entry : model.search_entries()) {
        const vko::SearchMapObject *item = entry.map->item(entry.handle);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->object.get(), entry.object);
        EXPECT_EQ(item->unit.get(), &u);
    }

    struct Step {
        bool enabled;
        size_t in_maps;
        int32_t handle; // of the first entry
    };
    // Leaving a map resets the handle to -1, and coming back takes slot 0 again. Handles are
    // therefore good only while the model stays enabled and should not be kept across a change.
    const Step steps[] = {{false, 0, -1}, {true, 2, 0}, {false, 0, -1}};
    for (const Step &s : steps) {
        model.set_enabled(s.enabled);
        EXPECT_EQ(cover.size() + paths.size(), s.in_maps);
        EXPECT_EQ(model.search_entries()[0].handle, s.handle); // the freed slot is taken again
    }
    EXPECT_THROW(cover.remove(7), vko::ArgumentError); // a slot the map never had
    EXPECT_THROW(cover.remove(-1), vko::ArgumentError);
    // A freed slot answers with null, while removing by a number that is out of range throws.
    EXPECT_EQ(cover.item(0), nullptr);

    model.set_enabled(true);
    model.set_search_unit(&other);
    EXPECT_EQ(cover.item(model.search_entries()[0].handle)->unit.get(), &other);
}

// The entries hold their maps weakly: a map the search service deleted is
// passed over when the model leaves and comes back, and an entry that names
// no object of the model is never filed.
TEST_F(SceneModels, SearchEntriesPassOverDeletedMapsAndMissingObjects)
{
    // Held by a pointer so that it can be deleted in the middle of the test, while the model still
    // has an entry for it.
    auto cover = std::make_unique<vko::SearchMap>();
    vko::SearchMap paths;
    vko::Object3D a, b;
    SceneModel &model = *spawn().scene_model();
    model.add_search_entry(*cover, &a);
    model.add_search_entry(paths, nullptr);
    model.add_search_entry(paths, &b);
    model.set_search_entries_enabled(true);
    EXPECT_EQ(cover->size(), 1u);
    EXPECT_EQ(paths.size(), 1u);
    // The entry without an object stays in the model's list, so the indices of later entries do
    // not shift, but it has no place in the map.
    EXPECT_EQ(model.search_entries()[1].handle, -1);
    cover.reset();
    // Leaving has to cope with the deleted map: its entry is passed over and the one in the other
    // map is still removed.
    model.set_enabled(false);
    EXPECT_EQ(paths.size(), 0u);
    model.set_enabled(true);
    EXPECT_EQ(paths.size(), 1u);
    EXPECT_EQ(model.search_entries()[0].handle, -1);
    EXPECT_EQ(paths.item(model.search_entries()[2].handle)->object.get(), &b);
}

TEST_F(SceneModels, SearchMapsAreMadeOnFirstUse)
{
    vko::ScriptSearch search;
    vko::SearchMap &made = search.map(idstring("cover"));
    // Asking again for a name returns the same map at the same address, so entries made by
    // different callers end up together.
    EXPECT_EQ(&search.map(idstring("cover")), &made);
    EXPECT_NE(&search.map(idstring("paths")), &made);
}

TEST_F(SceneModels, AmbientSoundsStopWhileDisabledAndGoWithTheModel)
{
    std::vector<std::string> record;
    bool deleted = false;
    {
        // A model without a unit, in a scope of its own, so that its destructor runs before the
        // flag is checked again at the end.
        SceneModel model;
        model.add_ambient_sound(idstring("bank"), idstring("hum"), std::make_unique<RecordingSound>(record, deleted));
        struct Step {
            bool enabled;
            std::vector<std::string> record;
        };
        // The record is cumulative. The first row writes nothing because the model is already
        // enabled, and the third adds nothing because it is already off; only real changes stop or
        // play the sound.
        const Step steps[] = {{true, {}}, {false, {"stop"}}, {false, {"stop"}}, {true, {"stop", "play"}}};
        for (const Step &s : steps) {
            model.set_enabled(s.enabled);
            EXPECT_EQ(record, s.record);
        }
        EXPECT_FALSE(deleted);
    }
    EXPECT_TRUE(deleted);
}

TEST_F(SceneModels, AnimationsRunOnTheirOwnClocks)
{
    Unit &u = spawn();
    SceneModel &model = *u.scene_model();
    animation(model, 5.0f);
    const idstring g("g");
    // All rows begin at time 2. A target behind the clock is taken at once, giving 1. The loop
    // starts at 2 and reaches 5 after 3 seconds, past its end at 4, so it wraps to 3. Double speed
    // from 0 gives 2 after 1 second.
    const struct {
        const char *what;
        std::function<void()> act;
        float advance, time;
    } cases[] = {
        {"stop leaves 0", [&] { model.anim_stop(g); }, 1.0f, 0.0f},
        {"set time", [&] { model.anim_set_time(g, 2.5f); }, 0.0f, 2.5f},
        {"play to a target behind", [&] { model.anim_play_to(g, 1.0f, 1.0f); }, 0.5f, 1.0f},
        {"loop 2 to 4 at 5", [&] { model.anim_play_loop(g, 2.0f, 4.0f, 1.0f); }, 3.0f, 3.0f},
        {"play at double speed", [&] { model.anim_set_time(g, 0.0f), model.anim_play(g, 2.0f); }, 1.0f, 2.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Stopping first clears a target, loop or speed left by the row before and returns the
        // clock to 0; the time is then set again.
        model.anim_stop(g); // each case from a clock standing at 2
        model.anim_set_time(g, 2.0f);
        c.act();
        timer.advance(c.advance);
        EXPECT_FLOAT_EQ(model.anim_time(g), c.time);
    }
    // Playing towards a target reports the target and the speed as they were given, whatever the
    // clock has reached.
    model.anim_play_to(g, 4.0f, 0.5f);
    EXPECT_TRUE(model.anim_is_playing_to(g));
    EXPECT_FLOAT_EQ(model.anim_playing_to(g), 4.0f);
    EXPECT_FLOAT_EQ(model.anim_playing_speed(g), 0.5f);
    EXPECT_FLOAT_EQ(model.anim_length(g), 5.0f);
    EXPECT_EQ(model.anim_groups(), std::vector<idstring>{g});
}

TEST_F(SceneModels, AttachingKeepsTheLongestAndTheAnimatedFlag)
{
    Unit &u = spawn();
    SceneModel &model = *u.scene_model();
    animation(model, 5.0f);
    EndingController shorter(3.0f, false), animated(0.5f, true);
    vko::Animatable one, two;
    // Ends at 3, before the 5 already known, so the length must not shrink when this one is
    // attached.
    one.set_controller(0, &shorter);
    model.attach_to_animation(idstring("g"), one);
    EXPECT_FLOAT_EQ(model.anim_length(idstring("g")), 5.0f);
    // All animatables of a group share one clock, so a seek or a change of speed reaches them
    // together.
    EXPECT_EQ(one.timer(), animatables.front()->timer());

    model.anim_set_time(idstring("g"), 7.0f); // past the end: only an animated entry still runs
    EXPECT_FALSE(model.anim_is_playing(idstring("g")));
    two.set_controller(0, &animated);
    // The new channel ends at 0.5 and so does not lengthen the animation, but its flag makes the
    // group count as playing even with the clock at 7.
    model.attach_to_animation(idstring("g"), two);
    EXPECT_TRUE(model.anim_is_playing(idstring("g")));

    EXPECT_NE(vko::testing::message_of<vko::ErrorWithCStack>(
                  [&] { model.attach_to_animation(idstring("none"), one); })
                  .find("Should never happen."),
              std::string::npos);
}

TEST_F(SceneModels, AnUnknownAnimationIsLoggedAndAnswersNothing)
{
    Unit &u = spawn();
    SceneModel &model = *u.scene_model();
    ChannelCapture wrn(vko::WRN);
    EXPECT_FLOAT_EQ(model.anim_length(idstring("x")), 0.0f);
    EXPECT_FALSE(model.anim_is_playing(idstring("x")));
    // A name that is not known must not wake the model either, so the call ends before anything is
    // marked.
    model.anim_play(idstring("x"), 1.0f);
    EXPECT_FALSE(model.moving());
    EXPECT_NE(wrn.text().find("[SceneModel] Could not find animation with name x in units/thing"), std::string::npos);
}

TEST_F(SceneModels, OnlyEnablingAllAnimationsRefreshesTheMovingState)
{
    Unit &u = spawn();
    SceneModel &model = *u.scene_model();
    model.set_animator(animator(model));
    // The stored state is refreshed by hand, so the test starts from a model known to be moving
    // because of its animator.
    model.refresh_moving();
    ASSERT_TRUE(model.moving());
    model.set_animatable_enabled(idstring("arm"), false);
    // Switching all animations off also refreshes the stored state, so the model is seen at rest
    // without another call.
    model.set_animations_enabled(false);
    EXPECT_FALSE(model.moving());
    // A new animator replaces the first and is disabled on the next line, giving the two ways of
    // enabling the same starting point.
    model.set_animator(animator(model));
    model.animator()->disable();
    model.set_animatable_enabled(idstring("arm"), true); // no refresh: still not moving
    EXPECT_FALSE(model.moving());
    model.set_animations_enabled(true);
    EXPECT_TRUE(model.moving());
    EXPECT_STREQ(model.moving_reason(), "has_animator");
}

} // namespace

namespace {

TEST_F(SceneModels, ScriptsReachTheModelThroughTheUnit)
{
    // Slot 5 lies outside the slots that never rest, and the animation is added without playing,
    // so the first script finds the unit still.
    Unit &u = spawn(5);
    animation(*u.scene_model(), 5.0f, false);
    // The scripts run on one unit in order and build on one another: the third starts a loop that
    // the fourth finds playing. The length stays 5 although only 2 to 4 is looped, and a play
    // without a speed runs at 1.
    const struct {
        const char *script, *answer;
    } cases[] = {
        {"return tostring(u:moving()) .. ' ' .. u:moving_reason()", "false not_moving"},
        {"u:set_moving(3) return tostring(u:moving())", "true"},
        {"u:anim_set_time('g', 2) u:anim_play_loop('g', 2, 4) return u:anim_length('g')", "5"},
        {"return tostring(u:anim_is_playing('g')) .. tostring(u:anim_is_playing_to('g'))", "truefalse"},
        {"u:anim_play_to('g', 4, 0.5) return u:anim_playing_to('g') .. ' ' .. u:anim_playing_speed('g')", "4 0.5"},
        {"u:anim_play('g') return u:anim_playing_speed('g')", "1"},
        {"u:anim_stop('g') return u:anim_time('g')", "0"},
        {"local g = u:anim_groups() return #g .. g[1]", "1g"},
        {"return u:anim_time('x') .. tostring(u:anim_is_playing('x'))", "0false"},
        {"u:set_animations_enabled(false) u:set_animatable_enabled('arm', false) return 'ok'", "ok"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(run(c.script), c.answer);
    }
    run("u:anim_set_time('g', 2) u:anim_play_loop('g', 2, 4)");
    // The class has to be recorded before the timer is pushed below, so that scripts can be handed
    // one.
    vko::ScriptReference<vko::Timer>::record_class();
    vko::Timer other;
    other.push(state());
    lua_setglobal(state(), "other");
    run("u:set_animation_timer(other)");
    // The new timer reaches both the unit and the clock that the attached animatables already
    // share, so nothing has to be attached again.
    EXPECT_EQ(u.animation_timer(), &other);
    EXPECT_EQ(animatables.front()->timer()->timer, &other);

    // Lua does not count the object before the colon in its argument errors, so the first argument
    // in the brackets is reported as #1.
    const struct {
        const char *script, *error;
    } refused[] = {
        {"u:anim_play(nil)", "bad argument #1 to 'anim_play'"},
        {"u:anim_set_time('g')", "bad argument #2 to 'anim_set_time'"},
        {"u:set_moving('many')", "bad argument #1 to 'set_moving'"},
        {"u:set_animation_timer(nil)", "set_animation_timer: expected a timer"},
        {"u:effect_spawner()", "bad argument #1 to 'effect_spawner'"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.script);
        EXPECT_NE(vko::testing::message_of<std::exception>([&] { run(c.script); }).find(c.error), std::string::npos);
    }
    EXPECT_EQ(run("return u:anim_playing_speed('g')"), "1"); // nothing changed by the refusals
}

} // namespace

namespace {

// An object of a fixed box.
class BoxObject : public vko::Object3D {
public:
    BoxObject(const Vector3 &min, const Vector3 &max)
    {
        // Only the box is given and flagged as valid; no sphere is claimed, so the model's radius
        // cannot be taken from this object.
        _volume.min = min;
        _volume.max = max;
        _volume.flags = vko::BoundingVolume::BOX_VALID;
    }
    const vko::BoundingVolume &local_bounding_volume() const override { return _volume; }

private:
    vko::BoundingVolume _volume;
};

vko::Matrix4 rows(const Vector3 &x, const Vector3 &y, const Vector3 &z, const Vector3 &t)
{
    // The first three rows are where the object's x, y and z axes point in its parent's frame, and
    // the last is its position there.
    vko::Matrix4 m;
    m.set_row(0, x);
    m.set_row(1, y);
    m.set_row(2, z);
    m.set_translation(t);
    return m;
}

TEST_F(SceneModels, BodiesAreFoundThroughTheDatabaseThenAmongThoseAddedLater)
{
    Unit &u = spawn();
    SceneModel &model = *u.scene_model();
    vko::BodyDatabase database;
    auto hull = std::make_unique<vko::ShapeBuilder>("test");
    // The database describes only this one template. Every other name in the test is unknown to
    // it, whether or not the model has a body of that name.
    hull->template_name = idstring("hull");
    vko::register_body_description(database, std::move(hull));
    // The model keeps a plain pointer to this local, which is why it is set back to null before
    // the test ends.
    model.set_body_database(&database);
    Body &file_body = dynamic_body(u, "hull");
    Body &added = dynamic_body(u, "extra");

    // "hull" is in the database and is found directly. "extra" is not, so the database warns first
    // and the body is then found among those added later; a warning in the log thus does not mean
    // that the search failed. "none" is missing from both.
    const struct {
        const char *name;
        Body *found;
        const char *warning;
    } cases[] = {
        {"hull", &file_body, ""},
        {"@world", nullptr, ""},
        {"extra", &added, "[BodyDatabase:body_index] Cant find body \"extra\""},
        {"none", nullptr, "[BodyDatabase:body_index] Cant find body \"none\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ChannelCapture wrn(vko::WRN);
        EXPECT_EQ(model.body(idstring(c.name)), c.found);
        EXPECT_EQ(wrn.text().empty(), *c.warning == '\0');
        EXPECT_NE(wrn.text().find(c.warning), std::string::npos);
    }
    ChannelCapture wrn(vko::WRN);
    // Phantoms are looked up by a search of their own with its own warning, so the name of a body
    // does not answer here.
    EXPECT_EQ(model.phantom(idstring("hull")), nullptr);
    EXPECT_NE(wrn.text().find("[BodyDatabase:phantom_index] Cant find phantom \"hull\""), std::string::npos);

    // Takes the bodies and the joints out of the model; a second call finds both lists empty and
    // changes nothing.
    model.release_dynamic_parts();
    EXPECT_TRUE(model.bodies().empty());
    EXPECT_TRUE(model.constraints().empty());
    model.release_dynamic_parts(); // nothing left to release
    EXPECT_TRUE(model.bodies().empty());
    model.set_body_database(nullptr);
}

TEST_F(SceneModels, TheBoundingVolumeLiesInTheRootsFrame)
{
    Unit &u = spawn();
    SceneModel &model = *u.scene_model();
    // Sine and cosine of 45 degrees.
    const float h = std::sqrt(0.5f);
    vko::Object3D root;
    // The root is both turned and moved, so a box computed in world space by mistake would not
    // match the expected numbers.
    root.set_local_matrix(rows({0, 1, 0}, {-1, 0, 0}, {0, 0, 1}, {100, 0, 0})); // turned a quarter about z
    // Tilted by 45 degrees, half extents 2 and 3 reach (2 + 3) * 0.7071 = 3.5355 along y and z,
    // and x runs from 9 to 11. The cube adds 0 to 1 along x and -5 to -4 along z. Together they
    // give the minimum and maximum expected below.
    BoxObject turned({-1, -2, -3}, {1, 2, 3}), cube({0, 0, 0}, {1, 1, 1});
    turned.set_local_matrix(rows({1, 0, 0}, {0, h, h}, {0, -h, h}, {10, 0, 0})); // an eighth about x
    cube.set_local_matrix(rows({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, -5}));
    turned.link(&root);
    cube.link(&root);
    // The root is updated first because the other two are linked to it and take their world
    // transforms from its own.
    for (vko::Object3D *object : {&root, static_cast<vko::Object3D *>(&turned), static_cast<vko::Object3D *>(&cube)})
        object->update_animation();
    EXPECT_EQ(model.bounding_volume().flags, 0u); // no objects
    model.add_object(idstring("root"), &root);
    model.add_object(idstring("turned"), &turned);
    model.add_object(idstring("cube"), &cube);
    model.set_root(&root);
    EXPECT_EQ(model.object_at(model.object_index(idstring("cube"))), &cube);
    // The index -1 becomes the largest size_t, far past the end, and the range check turns it into
    // null like any other index out of range.
    EXPECT_EQ(model.object_at(size_t(model.object_index(idstring("none")))), nullptr); // -1
    EXPECT_EQ(model.object_at(3), nullptr);

    // numpy: the corners through each object's matrix in the root's frame
    const Vector3 min(0.0f, -3.53553391f, -5.0f), max(11.0f, 3.53553391f, 3.53553391f);
    const vko::BoundingVolume volume = model.bounding_volume();
    for (int axis = 0; axis < 3; ++axis) {
        EXPECT_NEAR((&volume.min.x)[axis], (&min.x)[axis], 1e-4f);
        EXPECT_NEAR((&volume.max.x)[axis], (&max.x)[axis], 1e-4f);
    }
    // The distance from the root's origin to the farthest corner of the merged box: the square
    // root of 11 * 11 + 3.5355 * 3.5355 + 5 * 5 = 158.5.
    EXPECT_NEAR(volume.radius, 12.5896783f, 1e-4f);
    EXPECT_EQ(volume.flags, vko::BoundingVolume::BOX_VALID | vko::BoundingVolume::SPHERE_VALID);

    // Drawn as twelve edges placed by the unit's transform: every end is a
    // corner of the box in the root's frame.
    vko::Vesko engine;
    vko::LineObject3D &lines = engine.debug_line_object(0);
    lines.add_box(u.bounding_box(), 0xFF00FF00u);
    const auto drawn = lines.thread_lines();
    // A box has twelve edges, and each is stored as two ends.
    ASSERT_EQ(drawn.size(), 24u);
    // The lines are in world space, so the inverse of the root's transform takes their ends back
    // to the frame in which the box was computed.
    vko::Matrix4 back = root.world_matrix();
    back.invert();
    for (const auto &vertex : drawn) {
        const Vector3 local = back.transform_point(vertex.position);
        for (int axis = 0; axis < 3; ++axis) {
            // An end is a corner if each of its coordinates equals the minimum or the maximum on
            // that axis, within a tolerance for the way there and back.
            const float v = (&local.x)[axis];
            EXPECT_TRUE(std::fabs(v - (&min.x)[axis]) < 1e-3f || std::fabs(v - (&max.x)[axis]) < 1e-3f) << v;
        }
    }
    // The root is a local of this test while the model lives on until TearDown, so the model drops
    // it here.
    model.set_root(nullptr);
}

} // namespace

namespace {

// Draws nothing; the tests only ask which group it belongs to.
class Drawn : public vko::RenderableObject3D {
public:
    void render(vko::RenderDevice *) override {}
};

TEST_F(SceneModels, GraphicGroupsShowHideAndTakeOverTheirMembers)
{
    // A manager keeps each renderable in one group; the groups here come
    // from two, so that both may hold the shared member.
    vko::CullingManager culling, other_culling;
    Drawn hull, hatch, spare;
    auto made = [&](std::initializer_list<Drawn *> members) {
        // A group that starts with the hatch alone comes from the second manager, any other from
        // the first. The shared "spare" is added to both later on.
        auto group = (members.size() == 1 && *members.begin() == &hatch ? other_culling : culling)
                         .create_group(nullptr, 1, true, nullptr, nullptr);
        for (Drawn *member : members)
            group->add(member);
        return group;
    };
    Unit &u = spawn();
    SceneModel &model = *u.scene_model();
    model.add_graphic_group(idstring(), made({&hull}), true);
    auto open = made({&hatch});
    // The model takes the group over on the next line, so a reference is kept for checking it
    // afterwards.
    vko::CullingGroup &open_group = *open;
    model.add_graphic_group(idstring("open"), std::move(open), false);
    open_group.set_visible(false, true);
    std::vector<vko::CullingGroup *> listed;
    model.groups(listed);
    ASSERT_EQ(listed.size(), 2u);
    vko::CullingGroup &base = *listed[0];

    // Shown on a hidden model: at once; showing the model applies each stored flag.
    model.set_visible(false);
    EXPECT_FALSE(base.visible());
    run("u:set_visibility('open', true)");
    EXPECT_TRUE(open_group.visible());
    EXPECT_EQ(run("return tostring(u:visibility('open'))"), "true");
    // The stored flag is now false while the model is still hidden. Showing the model must
    // therefore bring back the base group and leave this one hidden.
    run("u:set_visibility('open', false)");
    model.set_visible(true);
    EXPECT_TRUE(base.visible());
    EXPECT_FALSE(open_group.visible());

    // Activating takes the activated group's members out of the other visible groups.
    ASSERT_TRUE(base.add(&spare));
    ASSERT_TRUE(open_group.add(&spare));
    // Only the shared member moves: "spare" is taken from the base group, which keeps "hull".
    run("u:activate_graphic_group('open')");
    EXPECT_TRUE(open_group.visible());
    EXPECT_EQ(base.renderables(), std::vector<vko::Renderable *>{&hull});

    // Names that are not known are logged as errors and the script carries on; asking for their
    // visibility gives false.
    const struct {
        const char *script, *logged;
    } unknown[] = {
        {"u:activate_graphic_group('x')", "[SceneModel] Trying to activate unknown group: x"},
        {"u:set_visibility('x', true)", "[SceneModel] Trying to set_visibility on unknown group: x"},
        {"return tostring(u:visibility('x'))", "[SceneModel] Trying to check visibility on unknown group: x"},
    };
    for (const auto &c : unknown) {
        SCOPED_TRACE(c.script);
        ChannelCapture err(vko::ERR);
        const std::string answer = run(c.script);
        EXPECT_TRUE(answer.empty() || answer == "false");
        EXPECT_NE(err.text().find(c.logged), std::string::npos);
    }
    units.clear(); // the groups go before their managers
}

} // namespace

namespace {

TEST_F(SceneModels, DetachedModelsDrawTheirOwnModels)
{
    vko::CullingManager culling;
    // Two models and one renderable that is no model, mixed so that settings meant for models have
    // to pass the other by.
    vko::Model first, second;
    Drawn other;
    Unit &u = spawn();
    SceneModel &model = *u.scene_model();
    model.add_graphic_group(idstring(), culling.create_group(nullptr, 1, true, nullptr, nullptr), true);
    // The casts bring the three types to the one base that the list needs.
    for (vko::Renderable *each : {static_cast<vko::Renderable *>(&first), static_cast<vko::Renderable *>(&other),
                                  static_cast<vko::Renderable *>(&second)})
        model.add_renderable(each);
    model.add_object(idstring("first"), &first);
    // Set beforehand so that the test can see detaching clear it.
    first.skip_visibility_test = true;

    EXPECT_NE(vko::testing::message_of<vko::ErrorWithCStack>([&] { model.render(nullptr); })
                  .find("SceneModel::render should never get called if it's not detached."),
              std::string::npos);
    // Before detaching, the model's renderables are left alone, so the depth keeps the value that
    // means it is computed.
    model.set_force_sort_depth(7.0f); // nothing of its own to draw yet
    EXPECT_EQ(first.fixed_view_depth, vko::Model::COMPUTED_VIEW_DEPTH);

    // Detaching gives up the culling groups, so the model is no longer drawn through them and
    // render() becomes the way to draw it.
    model.detach();
    std::vector<vko::CullingGroup *> listed;
    model.groups(listed);
    EXPECT_TRUE(listed.empty());
    EXPECT_FALSE(first.skip_visibility_test); // tests its own visibility again
    // Two different depths in turn show that a second call replaces the first one's value.
    for (float depth : {7.0f, 3.0f}) {
        model.set_force_sort_depth(depth);
        EXPECT_EQ(first.fixed_view_depth, depth);
        EXPECT_EQ(second.fixed_view_depth, depth);
    }
    model.set_draw_without_culling(true);
    EXPECT_TRUE(first.skip_visibility_test && second.skip_visibility_test);
    model.render(nullptr);

    // The unknown name in the second call is passed over and raises no script error.
    run("u:set_object_visibility('first', false) u:set_object_visibility('none', false)");
    EXPECT_FALSE(first.visible());
    vko::ScriptReference<vko::Object3D>::record_class();
    EXPECT_EQ(run("return tostring(u:get_object('first') ~= nil) .. tostring(u:get_object('none'))"), "truenil");
}

TEST_F(SceneModels, ShadowsAreDisabledOnTheModelObjectsWithSettings)
{
    vko::Model with, without;
    vko::Object3D plain;
    Unit &u = spawn();
    SceneModel &model = *u.scene_model();
    model.add_object(idstring("with"), &with);
    model.add_object(idstring("without"), &without);
    model.add_object(idstring("plain"), &plain);
    // Shadows are switched where an object both has settings and is a model. "without" lacks the
    // settings, and "plain" has them but is no model, so it must be passed over without harm.
    const std::map<idstring, vko::ObjectSettings> settings{{idstring("with"), {}}, {idstring("plain"), {}}};
    model.build_lod_steps(settings);

    struct Case {
        const char *script;
        bool with;
    };
    const Case cases[] = {
        {"u:set_shadows_disabled(true)", true},
        {"u:set_shadows_disabled(false)", false},
        {"u:set_shadows_disabled(1)", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        run(c.script);
        EXPECT_EQ(with.shadows_disabled, c.with);
        EXPECT_FALSE(without.shadows_disabled); // no settings of its own
        EXPECT_EQ(model.shadows_disabled(), c.with);
    }
    // Changed behind the model's back. The model still has its own flag at true, so if the call
    // below wrote to the objects again, this value would be overwritten.
    with.shadows_disabled = false;
    model.set_shadows_disabled(true); // no change: the objects are left alone
    EXPECT_FALSE(with.shadows_disabled);
}

TEST_F(SceneModels, EffectSpawnersAndDecalSurfacesAreNoneYet)
{
    spawn();
    EXPECT_EQ(run("return tostring(u:effect_spawner('spark')) .. tostring(u:decal_surface())"), "nilnil");
}

TEST_F(SceneModels, DisablingRenderingForGoodHidesTheUnitAndDropsTheGroups)
{
    vko::CullingManager culling;
    Unit &u = spawn();
    SceneModel &model = *u.scene_model();
    model.add_graphic_group(idstring(), culling.create_group(nullptr, 1, true, nullptr, nullptr), true);
    model.add_graphic_group(idstring("open"), culling.create_group(nullptr, 1, true, nullptr, nullptr), true);
    run("u:disable_rendering_permanent()");
    // Permanent means more than hidden: the unit stops rendering altogether and the model gives
    // its groups up, so showing the model later has nothing left to show.
    EXPECT_FALSE(u.renders());
    EXPECT_FALSE(model.visible());
    std::vector<vko::CullingGroup *> listed;
    model.groups(listed);
    EXPECT_TRUE(listed.empty());
    model.set_visible(true); // only the flag now
    EXPECT_TRUE(model.visible());
    ChannelCapture err(vko::ERR);
    // The model still knows the name although the group is gone. The call has no effect and the
    // answer is false, unlike an unknown name, which is logged.
    EXPECT_EQ(run("u:set_visibility('open', true) return tostring(u:visibility('open'))"), "false");
    EXPECT_EQ(err.text(), ""); // a known group that went is no error
}

} // namespace

namespace {

// Once filled: its lights placed, the levels from the settings, the moving
// test stored, occluders, search entries and sounds made as enabling makes
// them, then the list in dependency order through both passes.
TEST_F(SceneModels, FinishingLoadingOrdersAndRunsTheListOnce)
{
    std::vector<std::string> record, sounds;
    RecordingAnimatable parent("parent", record), child("child", record), resting("resting", record);
    child.follow(parent);
    vko::Light lamp;
    lamp.set_name(idstring("lamp"));
    lamp.set_local_position({0, 0, 50});
    vko::Model wall;
    wall.bounding_volume = {{-1, -1, -1}, {1, 1, 1}, 0.0f, vko::BoundingVolume::BOX_VALID};
    vko::SearchMap cover;
    bool deleted = false;
    Unit &u = spawn();
    SceneModel &model = *u.scene_model();
    // The list is out of order on purpose: the child stands before the dummy and its parent after
    // it, so the sort has to move the parent ahead.
    model.set_update_list({&child, vko::PhysicsDummyAnimatable::instance(), &lamp, &parent, &resting});
    model.add_occluder_object(&wall);
    model.add_search_entry(cover, &wall);
    model.add_ambient_sound(idstring("bank"), idstring("hum"), std::make_unique<RecordingSound>(sounds, deleted));
    animation(model, 5.0f); // playing: moving from the start
    // The two ranges from 0 to -1 are empty, so "resting" and "lamp" drop out of the list for
    // level 0. "parent" has no settings and stays in.
    const std::map<idstring, vko::ObjectSettings> settings{
        {idstring("child"), updated(0)},
        {idstring("resting"), updated(0, -1)}, // updated at no level
        {idstring("lamp"), updated(0, -1)},    // placed once all the same
    };
    // Runs last, when everything is filled in: it builds the levels, sorts the list and updates it
    // once, so whatever is added afterwards is not covered by it.
    model.finish_loading(settings);
    EXPECT_TRUE(model.moving());
    EXPECT_TRUE(model.lod_steps().empty()) << "settings that all start at 0 make no levels";
    // Both appear once and in dependency order, although the dummy splits the list over two
    // passes.
    EXPECT_EQ(record, (std::vector<std::string>{"parent", "child"})) << "level 0's list stands";
    // The lamp is updated at no level, so its place can only come from the separate placing of
    // lights during loading.
    EXPECT_EQ(lamp.world_matrix().translation(), Vector3(0, 0, 50));
    EXPECT_EQ(model.occluder_count(), 1u);
    EXPECT_EQ(cover.size(), 1u);
    // The model was enabled all along, and enabling it again would have started nothing, so
    // loading has to start the sound itself.
    EXPECT_EQ(sounds, std::vector<std::string>{"play"});
}

// A model of the loader's object data: its own id, the data's names, the
// material configuration it names and a default group of the data's
// viewport mask; when it goes, all of it is given back.
TEST_F(SceneModels, AModelOfObjectDataGivesBackWhatItTookWhenItGoes)
{
    vko::SceneModelLoader loader;
    vko::SceneModelLoader::DynamicObjectData data;
    data.object_file = "units/crate";
    data.viewport_mask = 6;
    data.material_config = idstring("paint");
    data.reference_count = 1; // as the build leaves it
    vko::Camera original;
    // Makes a set of clones whose number the model is given below as its registry handle. That is
    // what ties the life of the set to the model.
    const uint32_t clones = loader.clone_manager().clone({&original});
    vko::Light light;

    // A constructor that throws leaves no object, so no destructor runs and the reference count
    // stays at 1 for the model made below.
    EXPECT_NE(vko::testing::message_of<vko::ErrorWithCStack>(
                  [&] { SceneModel refused(loader, data, idstring("crate")); })
                  .find("scenemodel:89 _material_manager Failed retrieving material config: paint for object: crate"),
              std::string::npos)
        << "no cache to give the configuration";

    // The cache is not passed to the model's constructor, yet from here on the configuration is
    // found; its existence is the only thing that differs from the refused attempt.
    auto cache = std::make_unique<vko::MaterialConfigurationCache>();
    auto *paint = new vko::MaterialManager(idstring("paint"));
    cache->insert(idstring("paint"), paint);
    {
        SceneModel model(loader, data, idstring("crate"));
        EXPECT_EQ(model.type_id(), 0x3A0CC594u);
        EXPECT_TRUE(model.is_kind_of(0x3A0CC594u));
        EXPECT_FALSE(model.is_kind_of(vko::RTTI::ROOT_TYPE_ID));
        // One use belongs to the cache's own entry and one to the model, so it falls back to 1
        // when the model goes.
        EXPECT_EQ(cache->configurations().at(idstring("paint")).uses, 2u);
        std::vector<vko::CullingGroup *> listed;
        model.groups(listed);
        ASSERT_EQ(listed.size(), 1u);
        // The group's mask is the viewport mask of the data, 6, carried over unchanged.
        EXPECT_EQ(listed[0]->pass_mask(), 6u);
        EXPECT_TRUE(listed[0]->visible());
        ChannelCapture wrn(vko::WRN);
        EXPECT_EQ(model.body(idstring("@world")), nullptr);
        EXPECT_EQ(model.body(idstring("none")), nullptr);
        EXPECT_NE(wrn.text().find("[BodyDatabase:body_index] Cant find body \"none\""), std::string::npos);
        model.anim_length(idstring("x"));
        EXPECT_NE(wrn.text().find("Could not find animation with name x in units/crate"), std::string::npos);
        model.set_registry_handle(int32_t(clones));
        model.add_light(&light);
        world->add_model_light(light);
    }
    // The count goes from 1 to 0 with the model. The lines after it check the other things it
    // gives back: the clone set, the light in the world's set and the use of the material
    // configuration.
    EXPECT_EQ(data.reference_count, 0);
    EXPECT_EQ(loader.clone_manager().find_set(clones), nullptr);
    EXPECT_EQ(std::count(world->lights().lights().begin(), world->lights().lights().end(), &light), 0);
    EXPECT_EQ(cache->configurations().at(idstring("paint")).uses, 1u);

    ChannelCapture err(vko::ERR);
    // Releasing null is logged as an error and does nothing else.
    loader.release_model(nullptr);
    EXPECT_EQ(err.text(), "scenemodel:2252 model \n");
    cache.reset();
    // Empties the queue now, so that what was handed to it for later deletion does not reach into
    // the next test.
    vko::GarbageCollector::instance().thread_queue().delete_all();
}

} // namespace
