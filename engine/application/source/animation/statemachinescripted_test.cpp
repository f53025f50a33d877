// States made by scripts over the test character: the kind the options
// table asks for, the time blend held at "t", every segment taken, the
// names of the files keeping their indices, and names the files do not know.

#include "animation/animationblender.h"
#include "animation/animationset.h"
#include "animation/state.h"
#include "animation/statemachine.h"
#include "animation/statemachineinstance.h"
#include "tests/support/errortext.h"
#include "tests/support/machineloader.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lauxlib.h"
#include "lua.h"

namespace {

using animation::State;
using animation::StateMachine;
using animation::StateMachineInstance;
using vko::idstring;

// The tests' own frame count. A state ignores the time step on the frame it started in, so a test
// must raise this before an update that is meant to move time.
uint32_t frame = 1;
uint32_t read_frame() { return frame; }

// The instance needs a receiver for trigger keys; these tests do not look at keys, so it drops
// them.
struct NoSink : animation::Trigger {
    void fire(const animation::TriggerAction &) override {}
};

struct PlayRawTest : ::testing::Test {
    PlayRawTest()
    {
        // Set before anything is played, because a starting state records the current frame.
        animation::set_frame_reader(read_frame);
        loader.tree.manager.load_animation_definitions("data/animation/def");
        // "nod" sits on "upper" alone, so a scripted state that takes every segment has to push it
        // out, which the first test checks.
        machine = &loader.load(R"(<segment name="base"/><segment name="upper"/>
            <default state="idle"/><default state="nod"/>
            <state type="loop" name="idle"><anim name="idle"/></state>
            <state type="loop" name="nod" segment="upper"><anim name="wave"/></state>)");
        // The blender is built on the set's data and the instance on the blender, so the
        // definitions must be loaded first and this order kept.
        blender = std::make_unique<animation::AnimationBlender>(*set().animatable_set());
        instance = std::make_unique<StateMachineInstance>(*machine, set(), *blender, sink);
        for (const char *name : {"idle", "nod"})
            machine->play_state(*instance, machine->state(idstring(name)), 0, 0);
    }
    ~PlayRawTest() override
    {
        // The instance goes first, while the frame reader and the Lua state are still in place.
        // The reader is cleared last because it is set outside the fixture and would outlive it.
        instance.reset();
        lua_close(L);
        animation::set_frame_reader(nullptr);
    }
    animation::AnimationSet &set() { return *loader.tree.manager.animation_set(idstring("human")); }
    // play_raw(name[, options]) with the options a Lua expression; the stack is as it was after.
    State *play_raw(const char *name, const char *options = nullptr)
    {
        const int top = lua_gettop(L);
        if (options != nullptr) {
            const std::string chunk = std::string("return ") + options;
            EXPECT_EQ(luaL_loadstring(L, chunk.c_str()), 0);
            lua_call(L, 0, 1);
        }
        // The index is one above the old top in both cases: with options it is the table just
        // pushed, without them it lies past the top, which the machine reads as no table.
        State *played = machine->play_raw(*instance, idstring(name), L, top + 1);
        lua_settop(L, top);
        return played;
    }
    // Takes the last instance on the segment's layer, the one just played, as the layer may still
    // hold others. The layer must not be empty.
    animation::AnimationInstance &playing(const char *segment)
    {
        return *blender->layers()[size_t(machine->segment_id(idstring(segment)))]->instances.back();
    }

    vko::testing::MachineLoader loader;
    NoSink sink;
    StateMachine *machine = nullptr;
    std::unique_ptr<animation::AnimationBlender> blender;
    // Declared after the blender, sink and loader it works with, so that it is destroyed before
    // them.
    std::unique_ptr<StateMachineInstance> instance;
    lua_State *L = luaL_newstate();
};

// Each round files a new state under the same name, so the lookup must give the newest one. A
// table without a type and a value that is no table both end in the time blend.
TEST_F(PlayRawTest, TheOptionsChooseTheKind)
{
    struct Case {
        const char *options;
        bool single;
        bool loop;
    } cases[] = {
        {nullptr, false, false},
        {"{type = 'loop'}", true, true},
        {"{type = 'once'}", true, false},
        {"{type = 'LOOP'}", false, false}, // the words are compared as they are
        {"{blend_set = 'upper'}", false, false},
        {"7", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options ? c.options : "none");
        State *played = play_raw("wave", c.options);
        ASSERT_NE(played, nullptr);
        EXPECT_EQ(played, machine->state(idstring("wave")));
        EXPECT_EQ(played->name.s(), "wave");
        // Only the name is filled in from the script; the type text stays empty for both kinds.
        EXPECT_EQ(played->type, idstring());
        EXPECT_EQ(played->segments, (std::vector<int32_t>{0, 1}));
        EXPECT_EQ(instance->current_states[0], played) << "it plays on every segment";
        EXPECT_FALSE(instance->is_playing(idstring("nod")));
        const auto *single = dynamic_cast<const animation::SingleState *>(played);
        EXPECT_EQ(single != nullptr, c.single);
        if (single != nullptr) {
            EXPECT_EQ(single->loop, c.loop);
            EXPECT_EQ(single->animations, (std::vector<std::pair<idstring, float>>{{idstring("wave"), 1.0f}}));
            continue;
        }
        // The reference form of the cast throws if the state is of another kind, so a wrong kind
        // cannot slip through as null.
        const auto &blend = dynamic_cast<const animation::TimeBlendState &>(*played);
        // 365 days of 86400 seconds; the number fits a float exactly, so plain equality holds.
        EXPECT_EQ(blend.length, 31536000.0f);
        EXPECT_EQ(blend.animation_names, std::vector<idstring>{idstring("wave")});
        ASSERT_EQ(blend.parameters.size(), 1u);
        // The first time blend adds the variable "t" and later ones find it again, so the index
        // stays the same through the rounds.
        EXPECT_EQ(blend.parameters[0].first, machine->expression().variable_index("t"));
        EXPECT_EQ(blend.parameters[0].second, 0.0f);
    }
    EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(PlayRawTest, ATimeBlendHoldsItsAnimationAtTheFractionT)
{
    play_raw("wave");
    animation::AnimationInstance &wave = playing("base");
    const float length = wave.animation().length();
    // Without the new frame the step would count as zero, and the check for time 0 would prove
    // nothing.
    ++frame;
    instance->update(0.5f);
    EXPECT_EQ(wave.time(), 0.0f) << "held at the start";
    // The blend's time expression is "t" itself, so 0.5 puts the animation at half its length
    // whatever the step was.
    instance->set_state_parameter(*machine->state(idstring("wave")), idstring("t"), 0.5f);
    ++frame;
    instance->update(0.1f);
    EXPECT_FLOAT_EQ(wave.time(), length / 2);

    play_raw("wave", "{type = 'loop'}");
    animation::AnimationInstance &looping = playing("base");
    // Three steps of 0.4 lengths at speed 1 give 0.4, 0.8 and 1.2; the last passes the end and
    // wraps to 0.2. The tolerance absorbs float rounding.
    for (int i = 0; i < 3; ++i) {
        ++frame;
        instance->update(length * 0.4f);
    }
    EXPECT_EQ(instance->current_states[0], machine->state(idstring("wave")));
    EXPECT_NEAR(instance->state_instances[0].relative_time, 0.2f, 1e-4f) << "wrapped once";
    EXPECT_NE(&looping, &wave);
}

// Playing "wave" twice adds one name, not two: the second state takes the place of the first under
// the same index. The path then follows as the next new name.
TEST_F(PlayRawTest, NamesOfTheFilesKeepTheirIndices)
{
    const std::vector<idstring> before = machine->state_names();
    play_raw("wave");
    play_raw("wave", "{type = 'loop'}");
    play_raw("data/animation/anims/walk.blb", "{type = 'once', blend_set = 'upper'}");
    std::vector<idstring> expected = before;
    expected.push_back(idstring("wave"));
    expected.push_back(idstring("data/animation/anims/walk.blb"));
    EXPECT_EQ(machine->state_names(), expected);
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(instance->state_name_to_index(expected[i]), static_cast<int32_t>(i)) << expected[i].s();
    const animation::AnimationSetEntry *made = set().entry(idstring("data/animation/anims/walk.blb"));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->blend_set.s(), "upper");
    // "wave" was played without a blend set, which asks for "all", yet its entry still says
    // "upper": providing an animation leaves an existing entry's blend set alone.
    EXPECT_EQ(set().entry(idstring("wave"))->blend_set.s(), "upper") << "the set file's own";
}

// Nothing is filed, and the instance plays on as before.
TEST_F(PlayRawTest, AnAnimationTheFilesDoNotKnowRaises)
{
    const struct {
        const char *name;
        const char *raised;
    } cases[] = {
        {"nope", "engine/application/source/animation/animationset:130 entry.valid() Animation not found in database nope"},
        {"data/animation/anims/nope.blb", "Animation file data/animation/anims/nope.blb could not be read"},
    };
    const size_t names = machine->state_names().size();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // One name is missing from the database, the other is a path whose file cannot be read.
        // Both raise while the animation is being checked, ahead of the step that files the state,
        // which is why the lookups below find nothing new.
        EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([&] { play_raw(c.name, "{type = 'once'}"); }),
                  c.raised);
        EXPECT_EQ(machine->state(idstring(c.name)), nullptr);
        EXPECT_EQ(machine->state_names().size(), names);
        EXPECT_EQ(instance->segment_state(idstring("base")), idstring("idle"));
    }
    // A valid play after the failures shows that they left the machine and the instance usable.
    const State *played = play_raw("wave", "{type = 'once'}");
    EXPECT_EQ(played, machine->state(idstring("wave")));
}

} // namespace
