/*
 * Checks cut scenes from two sides: the time line with no unit bound, and the poses written into
 * the blenders of units. The chunks are written into a test tree before a CutScene is built,
 * because its constructor takes names and loads the chunks there and then. Their bones move
 * linearly with time, so a position read back shows which chunk was sampled and at what time. The
 * pose tests go one step further: play binds a unit, set_time picks the moment, and the blender's
 * own update then asks the cut scene for the pose.
 */
#include "animation/cutscene.h"

#include "animation/animationblender.h"
#include "animation/animationset.h"
#include "animation/scenemodelanimator.h"
#include "scene/scenemodel.h"
#include "world/unit.h"

#include "tests/support/animationblobs.h"
#include "tests/support/animationtree.h"
#include "tests/support/cutscenechunks.h"
#include "tests/support/errortext.h"
#include "tests/support/objectfile.h"
#include "veskox/channels/keyedcontroller.h"
#include "veskox/scene/animationdata.h"
#include "veskox/scene/object3d.h"
#include "veskox/time/timermanager.h"
#include "veskox/utility/error.h"
#include "veskox/vesko.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using vko::CutScene;
using vko::testing::chunk_blob;
using vko::testing::message_of;

// Fixture for the tests that need no unit: play({}, {}) runs the clock with nothing bound, so the
// time line can be tested without a blender.
struct CutScenes : ::testing::Test {
    // One chunk file per length, its bone "b" moving along x with the time
    // line (so x at a chunk time tells the chunk).
    std::vector<std::string> chunk_files(const std::vector<float> &lengths)
    {
        std::vector<std::string> names;
        // Sum of the earlier lengths, so each chunk takes up the motion where the one before left
        // it: lengths 2 and 3 move the bone from 0 to 2, then from 2 to 5.
        float at = 0.0f;
        for (float length : lengths) {
            names.push_back("chunks/" + std::to_string(names.size()) + ".blob");
            tree.files.dir.write(names.back(), chunk_blob(length, {{"b", {at, 0, 0}, {at + length, 0, 0}, 0.0f}}));
            at += length;
        }
        return names;
    }
    std::unique_ptr<CutScene> cutscene_of(const std::vector<float> &lengths)
    {
        return std::make_unique<CutScene>(chunk_files(lengths));
    }

    // Holds the files the names refer to, so a test has to write a chunk here before it constructs
    // a cut scene from it.
    vko::testing::AnimationTree tree;
};

// The same times are asked through locate, which leaves the cut scene as it is, and through
// set_time, which moves its current position; the two must agree.
TEST_F(CutScenes, LocatingATimeFindsTheChunkThatHoldsIt)
{
    struct Case {
        std::vector<float> lengths;
        float time;
        size_t chunk;
        float chunk_time;
        float length;
    } cases[] = {
        {{2, 3}, 2.0f, 0, 2.0f, 5},   // the end of a chunk is still in it
        {{2, 3}, 2.5f, 1, 0.5f, 5},
        {{2, 3, 1}, 0.0f, 0, 0.0f, 6},
        {{2, 3, 1}, 4.0f, 1, 2.0f, 6},
        {{2, 3, 1}, 5.5f, 2, 0.5f, 6}, // the third starts at 5
        {{2, 3, 1}, 7.0f, 2, 2.0f, 6}, // past the end: the last chunk
        {{1.5f}, -1.0f, 0, -1.0f, 1.5f},
        {{1.5f}, 9.0f, 0, 9.0f, 1.5f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.lengths.size() << " chunks at " << c.time);
        const auto cutscene = cutscene_of(c.lengths);
        EXPECT_EQ(cutscene->locate(c.time).chunk, c.chunk);
        EXPECT_FLOAT_EQ(cutscene->locate(c.time).time, c.chunk_time);
        EXPECT_FLOAT_EQ(cutscene->length(), c.length);
        // Setting the time has to refresh current() at once, with neither play nor update called
        // first.
        cutscene->set_time(c.time);
        EXPECT_EQ(cutscene->current().chunk, c.chunk);
        EXPECT_FLOAT_EQ(cutscene->current().time, c.chunk_time);
        // The time is kept as given, outside the time line too: 7 stays 7 on a length of 6, and -1
        // stays -1.
        EXPECT_FLOAT_EQ(cutscene->time(), c.time);
        // The chunk's own keys answer, holding at its ends.
        const float start = c.time - c.chunk_time;
        // Subtracting the chunk time gives the chunk's start on the time line. For 7 in lengths 2,
        // 3, 1 that is 7 - 2 = 5, and clamping 7 to 5..6 expects x = 6, the last key.
        EXPECT_NEAR(cutscene->bone_position("b", c.time)->x, std::clamp(c.time, start, start + c.lengths[c.chunk]),
                    1e-5f);
    }
}

// A scene animation file of one bone moving from 0 to 4 along x over 4 s.
std::string scene_file()
{
    vko::AnimationData data;
    data.length = 4.0f;
    vko::LinearVector3Controller moving;
    // With these keys x equals the time, the same motion as the plain blob of the loading test, so
    // one set of expectations serves both formats.
    moving.keys.set_keys({{0, {0, 0, 0}}, {4, {4, 0, 0}}});
    vko::Object3D bone;
    bone.set_name(vko::idstring("b"));
    bone.set_controller(0, &moving);
    // The objects are locals and are handed over by address, so they have to be written out before
    // the return.
    return vko::testing::saved_object_file({&data, &moving, &bone});
}

// Cases that load must give the same cut scene whatever form the chunk had; the others must raise
// and leave no live instance behind.
TEST(CutSceneChunks, LoadFromFilesAndTheDatabaseInEveryForm)
{
    vko::Vesko root;
    const std::string plain = chunk_blob(4.0f, {{"b", {0, 0, 0}, {4, 0, 0}, 0.0f}});
    std::string damaged = plain;
    vko::testing::put_word(damaged, 20, 1000); // a thousand bones
    struct Case {
        const char *what;
        std::function<void(vko::testing::AnimationTree &)> prepare;
        std::vector<std::string> names;
        std::string error; // empty when it loads
    } cases[] = {
        {"a plain blob file", [&](auto &t) { t.files.dir.write("c/plain", plain); }, {"c/plain"}, ""},
        {"a stored blob file", [&](auto &t) { t.files.dir.write("c/stored.blb", vko::testing::stored_form(plain)); },
         {"c/stored.blb"}, ""},
        {"a persistent-object file", [&](auto &t) { t.files.dir.write("c/scene.vesko", scene_file()); },
         {"c/scene.vesko"}, ""},
        {"a blob entry", [&](auto &t) { t.add_entry("animation_blob", "intro", vko::testing::stored_form(plain)); },
         {"intro"}, ""},
        {"an animation entry", [&](auto &t) { t.add_entry("animation", "intro", scene_file()); }, {"intro"}, ""},
        {"a blob entry before an animation entry",
         [&](auto &t) {
             // This entry could not be read as an animation, and it is added first, so the case
             // passes only when the blob entry is preferred regardless of the order of adding.
             t.add_entry("animation", "intro", "no object file");
             t.add_entry("animation_blob", "intro", plain);
         },
         {"intro"}, ""},
        {"a missing name", [](auto &) {}, {"x"}, "Animation not found in database x"},
        {"a missing .vesko name", [](auto &) {}, {"x.vesko"}, "Animation not found in database x.vesko"},
        {"no name", [](auto &) {}, {}, "No cutscene files specified."},
        {"a damaged second chunk",
         [&](auto &t) {
             // The sound chunk comes first in the names, so the constructor fails after it has
             // already loaded one.
             t.files.dir.write("c/damaged", damaged);
             t.files.dir.write("c/plain", plain);
         },
         {"c/plain", "c/damaged"}, "Damaged animation blob c/damaged: "},
        {"a scene file without animation data",
         [&](auto &t) { t.files.dir.write("c/empty.vesko", vko::testing::saved_object_file({})); }, {"c/empty.vesko"},
         "did not contain animation data"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh tree for each case, since several of them file different content under the same
        // name, "intro".
        vko::testing::AnimationTree local;
        c.prepare(local);
        if (!c.error.empty()) {
            const std::string message = message_of([&] { CutScene cutscene(c.names); });
            // Looks for the expected text inside the message, because the damaged-blob case gives
            // no more than the start of it and the missing-data case a middle part.
            EXPECT_NE(message.find(c.error), std::string::npos) << message;
            // The instance list is a base class, so it is already constructed when the constructor
            // body raises; its destructor then has to take the object off the list.
            EXPECT_EQ(CutScene::instance_count(), 0u);
            continue;
        }
        CutScene cutscene(c.names);
        EXPECT_EQ(CutScene::instance_count(), 1u);
        EXPECT_FLOAT_EQ(cutscene.length(), 4.0f);
        EXPECT_EQ(cutscene.bones(), std::vector<std::string>{"b"});
        EXPECT_FLOAT_EQ(cutscene.bone_position("b", 1.0f)->x, 1.0f);
    }
}

// Follows one cut scene of length 6 through its states; the chunks cover 0 to 2, 2 to 5 and 5 to
// 6.
TEST_F(CutScenes, TheTimeRunsWhilePlayingAndNotPausedAndNothingStopsAtTheEnd)
{
    const auto cutscene = cutscene_of({2, 3, 1});
    cutscene->update(1.0f);
    EXPECT_FLOAT_EQ(cutscene->time(), 0.0f); // not playing
    cutscene->set_time(7.0f);
    EXPECT_FALSE(cutscene->at_end()); // not playing
    cutscene->play({}, {});
    EXPECT_TRUE(cutscene->is_playing());
    // Starting to play rewinds: the 7 set just before is gone.
    EXPECT_FLOAT_EQ(cutscene->time(), 0.0f);
    cutscene->update(0.5f);
    EXPECT_FLOAT_EQ(cutscene->time(), 0.5f);
    cutscene->pause();
    // Pausing holds back update but not set_time. The new time 4.9 is in the second chunk, 2.9
    // after its start.
    cutscene->set_time(4.9f);
    cutscene->update(3.0f);
    EXPECT_FLOAT_EQ(cutscene->time(), 4.9f);
    EXPECT_EQ(cutscene->current().chunk, 1u);
    EXPECT_FALSE(cutscene->at_end());
    cutscene->unpause();
    cutscene->update(1.0f);
    EXPECT_FALSE(cutscene->at_end()); // 5.9
    // 5.9 + 0.2 = 6.1 passes the length of 6. The steps stay clear of exactly 6, where float
    // rounding could tip the answer.
    cutscene->update(0.2f);
    EXPECT_TRUE(cutscene->at_end());
    EXPECT_TRUE(cutscene->is_playing());
    // Reaching the end does not stop the clock: 6.1 + 1.0 = 7.1, with the last chunk still
    // current. Whoever plays the cut scene has to call stop.
    cutscene->update(1.0f);
    EXPECT_FLOAT_EQ(cutscene->time(), 7.1f);
    EXPECT_EQ(cutscene->current().chunk, 2u);
    cutscene->stop();
    EXPECT_FALSE(cutscene->is_playing());
    // The end is reported only while playing, so it reads false here although the time had run
    // past the length.
    EXPECT_FALSE(cutscene->at_end());
}

TEST_F(CutScenes, BonesAreSampledInTheChunkThatHoldsTheTime)
{
    const std::vector<std::string> blobs = vko::testing::soldier_chunks();
    std::vector<std::string> names;
    for (size_t i = 0; i < blobs.size(); ++i) {
        names.push_back("c" + std::to_string(i));
        tree.files.dir.write(names.back(), blobs[i]);
    }
    CutScene cutscene(names);
    EXPECT_EQ(cutscene.bones(),
              (std::vector<std::string>{"soldierhand", "soldierarm", "soldierspine", "soldierthigh"}));
    // Covers both joins, 2 and 5, times inside the chunks, the exact end at 6 and one time beyond
    // it.
    for (float t : {0.0f, 1.0f, 2.0f, 3.5f, 5.0f, 5.5f, 6.0f, 8.0f}) {
        SCOPED_TRACE(t);
        const float along = vko::testing::SOLDIER_SPEED * std::min(t, 6.0f); // the last keys hold past the end
        const vko::Vector3 hand = *cutscene.bone_position("soldierhand", t);
        EXPECT_NEAR(hand.x, along, 1e-3f);
        EXPECT_NEAR(hand.z, 2.0f, 1e-6f);
        EXPECT_NEAR(cutscene.bone_position("soldierthigh", t)->x, 2 * along, 1e-3f);
        // Each chunk turns the spine by 0.2 rad per second of its own, from nothing.
        const CutScene::Located at = cutscene.locate(t);
        const float chunk_length = at.chunk == 0 ? 2.0f : at.chunk == 1 ? 3.0f : 1.0f;
        // The spine starts again from no turn in each chunk, so the angle depends on the chunk
        // time and not on the whole time. At 3.5 the second chunk is 1.5 s in and the angle is
        // 0.3; at 8 the last chunk is held at its length of 1, giving 0.2.
        const float angle = 0.2f * std::min(at.time, chunk_length);
        const vko::GQuat spine = *cutscene.bone_rotation("soldierspine", t);
        // A turn by an angle about z is the quaternion with z = sin(angle / 2) and w = cos(angle /
        // 2).
        EXPECT_NEAR(spine.z, std::sin(angle / 2), 1e-5f);
        EXPECT_NEAR(spine.w, std::cos(angle / 2), 1e-5f);
    }
    // A bone without a channel gives an empty optional, not an error and not a zero position.
    EXPECT_FALSE(cutscene.bone_position("soldierfoot", 1.0f));
    EXPECT_FALSE(cutscene.bone_rotation("", 1.0f));
}

TEST_F(CutScenes, TheFrameStepsEveryLiveCutSceneOnTheAnimationClock)
{
    const std::vector<std::string> files = chunk_files({2, 3});
    // Raw pointers on purpose: destroy_all deletes the cut scenes at the end, and a smart pointer
    // here would delete them a second time.
    auto *idle = new CutScene(files);
    auto *playing = new CutScene(files);
    auto *paused = new CutScene(files);
    playing->play({}, {});
    paused->play({}, {});
    paused->pause();
    vko::ChildTimer &clock = vko::TimerManager::instance()->game_animation();
    clock.update(0.25f);
    // The step is read back from the clock, because that is what update_all uses, rather than
    // assumed to be the 0.25 passed in.
    const float step = clock.delta_time();
    ASSERT_GT(step, 0.0f);
    CutScene::update_all();
    // The clock has not moved since the first call, so the same step is added again and the
    // playing one reaches twice the step.
    CutScene::update_all();
    EXPECT_FLOAT_EQ(idle->time(), 0.0f);
    EXPECT_FLOAT_EQ(playing->time(), 2 * step);
    EXPECT_FLOAT_EQ(paused->time(), 0.0f);
    EXPECT_EQ(CutScene::instance_count(), 3u);
    CutScene::destroy_all();
    EXPECT_EQ(CutScene::instance_count(), 0u);
}

} // namespace

// A unit of the test character (its eight bones as model objects) with an
// enabled animator, and two chunks for actor "soldier": the first drives the
// spine, the arm, the hand and the thigh, the second only the hand.
struct CutScenePoses : ::testing::Test {
    CutScenePoses()
    {
        // Has to come before soldier(), which asks the manager for the set "human".
        tree.manager.load_animation_definitions("data/animation/def");
        // Channel names are the actor's name followed by the bone's: bound as "soldier", a unit
        // has its "hand" driven by "soldierhand". The hand moves 1 per second, the thigh 2 per
        // second while turning 1 radian over the chunk.
        tree.files.dir.write("c/0", chunk_blob(2.0f, {{"soldierhand", {0, 0, 0}, {2, 0, 0}, 0.0f},
                                                      {"soldierarm", {0, 0, 0}, {0, 2, 0}, 0.0f},
                                                      {"soldierspine", {0, 0, 0}, {0, 0, 2}, 0.0f},
                                                      {"soldierthigh", {0, 0, 0}, {4, 0, 0}, 1.0f}}));
        // The hand goes on from x = 2, where the first chunk left it, so its x equals the time on
        // the whole line up to 3.
        tree.files.dir.write("c/1", chunk_blob(1.0f, {{"soldierhand", {2, 0, 0}, {3, 0, 0}, 0.0f}}));
    }
    ~CutScenePoses() override
    {
        for (auto &unit : units) // the animators go before the sets they blend
            unit->scene_model()->set_animator(nullptr);
    }
    // Returns a reference that stays good when further soldiers are made, since the vector holds
    // pointers and growing it does not move the units.
    vko::Unit &soldier()
    {
        units.push_back(std::make_unique<vko::Unit>());
        vko::Unit &unit = *units.back();
        unit.set_scene_model(std::make_unique<ps3_name_collision::SceneModel>());
        ps3_name_collision::SceneModel &model = *unit.scene_model();
        // The same order as the bones of the set, which the tests rely on when they read the pose
        // by index: 4 is the hand, 5 the thigh.
        for (const char *name : {"root", "hips", "spine", "arm", "hand", "thigh", "knee", "foot"}) {
            // The model gets a bare pointer, so the fixture keeps the objects alive for as long as
            // the units.
            objects.push_back(std::make_unique<vko::Object3D>());
            objects.back()->set_name(vko::idstring(name));
            model.add_object(vko::idstring(name), objects.back().get());
        }
        // Built after the objects are in the model, so the animator is given a model that already
        // has its bones.
        auto animator = std::make_unique<animation::SceneModelAnimator>(
            *tree.manager.animation_set(vko::idstring("human")), model);
        animator->enable();
        model.set_animator(std::move(animator));
        return unit;
    }
    // Needs a unit that still has its animator; the result must not be kept once
    // set_animator(nullptr) has been called.
    static animation::AnimationBlender &blender_of(vko::Unit &unit)
    {
        return unit.scene_model()->animator()->blender();
    }

    // Members are destroyed in reverse order, so the units go first, then the objects their models
    // point to, and this tree with its animation sets last.
    vko::testing::AnimationTree tree;
    std::vector<std::unique_ptr<vko::Object3D>> objects;
    std::vector<std::unique_ptr<vko::Unit>> units;
};

// Runs a case per row on a new unit. A bone is invalid when it is outside the group or when the
// current chunk has no channel for it: at 2.5 the spine, arm and thigh drop out and do not keep
// their last pose from the first chunk.
TEST_F(CutScenePoses, TheDrivenBonesAreWrittenAndTheOthersLeftInvalid)
{
    struct Case {
        const char *what;
        const char *group; // none: every bone
        float time;
        const char *valid; // per bone of the set: root hips spine arm hand thigh knee foot
        float hand_x;
    } cases[] = {
        {"every bone with a channel", nullptr, 1.0f, "00111100", 1.0f},
        {"the bones filed under the group", "limbs", 1.0f, "00011100", 1.0f},
        {"a group no bone is filed under", "nothing", 1.0f, "00000000", 0.0f},
        {"a later chunk with fewer bones", nullptr, 2.5f, "00001000", 2.5f},
        {"past the end", nullptr, 9.0f, "00001000", 3.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vko::Unit &unit = soldier();
        // Lives for one case, so its destructor lets go of the blender before the next case
        // starts.
        CutScene cutscene({"c/0", "c/1"});
        std::map<std::string, std::string> groups;
        if (c.group)
            groups["soldier"] = c.group;
        cutscene.play({{"soldier", &unit}}, groups);
        // Has to follow play, which sets the time back to 0.
        cutscene.set_time(c.time);
        animation::AnimationBlender &blender = blender_of(unit);
        // A step of zero makes the blender fill its pose without moving anything on; the cut
        // scene's own time is the one set above.
        blender.update(0.0f);
        std::string valid;
        for (const animation::BonePose &record : blender.pose())
            valid += record.valid ? '1' : '0';
        EXPECT_EQ(valid, c.valid);
        // The position is compared only for a valid record, as an invalid one carries no pose to
        // rely on.
        if (c.valid[4] == '1') {
            EXPECT_NEAR(blender.pose()[4].position.x, c.hand_x, 1e-5f);
        }
        if (c.valid[5] == '1') {
            EXPECT_NEAR(blender.pose()[5].position.x, 2.0f, 1e-5f); // halfway through the first chunk
            // Half of the 1 radian turn is 0.5, and the quaternion takes half of that angle.
            EXPECT_NEAR(blender.pose()[5].rotation.z, std::sin(0.25f), 1e-5f);
        }
    }
}

// Follows the bindings through the ways they can end: a refused play, stop, destruction of the cut
// scene and deletion of the unit.
TEST_F(CutScenePoses, BindingsLetGoOfTheirBlendersAndFollowTheirUnits)
{
    vko::Unit &first = soldier();
    vko::Unit &second = soldier();
    // On the heap so that the test can destroy it while the unit it drives is still there.
    auto cutscene = std::make_unique<CutScene>(std::vector<std::string>{"c/0"});
    cutscene->play({{"soldier", &first}}, {});
    EXPECT_EQ(blender_of(first).cutscene(), cutscene.get());

    // A unit already playing one refuses the second; what that play bound is undone.
    CutScene other({"c/0"});
    // Actors are bound in name order, so "a" binds the free second unit before "soldier" meets the
    // busy first one. The failure thus comes with one binding already made, which has to be
    // undone.
    EXPECT_NE(message_of([&] { other.play({{"a", &second}, {"soldier", &first}}, {}); })
                  .find("Can not play more than one cutscene."),
              std::string::npos);
    EXPECT_EQ(blender_of(second).cutscene(), nullptr);
    EXPECT_EQ(blender_of(first).cutscene(), cutscene.get());

    // Stopping lets go; destroying a bound cut scene too.
    cutscene->stop();
    EXPECT_EQ(blender_of(first).cutscene(), nullptr);
    // A null unit is passed over without an error, and the actor beside it is still bound.
    cutscene->play({{"soldier", &first}, {"nobody", nullptr}}, {});
    cutscene.reset();
    EXPECT_EQ(blender_of(first).cutscene(), nullptr);

    // A deleted unit is forgotten: neither the frame step nor stop reach its blender.
    other.play({{"soldier", &second}}, {});
    // Takes the blender away while the cut scene still has it bound. The unit was made last, so
    // pop_back deletes this one, and the reference must not be used afterwards.
    second.scene_model()->set_animator(nullptr);
    units.pop_back();
    // Would reach a destroyed blender if the binding had not been dropped; stop below has to cope
    // with the same loss.
    other.update(0.1f);
    other.stop();
    EXPECT_FALSE(other.is_playing());
}
