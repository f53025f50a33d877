/*
 * Checks the silent sound world twice over: directly in C++ for its type numbers, and through Lua
 * for its script methods. The fixture creates the world, starts a script host and puts the world's
 * handle into the global `Sound`; the tests then run short scripts and compare their results as
 * text.
 */
#include "openal/emptyworld.h"

#include "openal/device.h"

#include "tests/support/scripttesting.h"
#include "veskox/script/scripthost.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using vko::testing::run;

// Tells the exact match of `is_kind_of` from the wider `is_a`, which also accepts the bases. The
// last row is a number that both must refuse.
TEST(EmptyWorld, TypeQueries)
{
    openal::Device device;
    openal::EmptyWorld world(&device);
    struct Case {
        uint32_t id;
        bool kind_of, is_a;
    } cases[] = {
        {0x2B327341, true, true},   // its own
        {0xF2B056FE, false, true},  // the sound world
        {0x0024AA91, false, true},  // every script reference
        {0xE498749F, false, false},
    };
    for (const Case &c : cases) {
        // Prints the number of the row when an expectation fails, since the loop shares its source
        // lines between the rows.
        SCOPED_TRACE(c.id);
        EXPECT_EQ(world.is_kind_of(c.id), c.kind_of);
        EXPECT_EQ(world.is_a(c.id), c.is_a);
    }
    EXPECT_EQ(world.type_id(), 0x2B327341u);
    EXPECT_EQ(world.device(), &device);
}

class EmptyWorldScripts : public vko::testing::ScriptTest {
protected:
    void SetUp() override
    {
        // The world must exist before the program starts, because the start callback pushes its
        // handle.
        world = std::make_unique<openal::EmptyWorld>(&device);
        host = std::make_unique<vko::ScriptHost>(vko::ScriptHost::Settings{});
        host->start_program([this](vko::LuaInterpreter &main) {
            // `push` leaves the handle on the Lua stack, and `set_global` then gives it its name.
            world->push(main.state());
            main.set_global("Sound");
        });
    }
    // Members are destroyed in reverse order: the host first, then the world it has a handle to,
    // then the device the world points to. Keep this order.
    openal::Device device;
    std::unique_ptr<openal::EmptyWorld> world;
    std::unique_ptr<vko::ScriptHost> host;
};

// Destroys the world while the host is still running, so the global `Sound` remains as a handle
// without an object. Asking it `alive()` must still work and answer false.
TEST_F(EmptyWorldScripts, IsTheSoundWorldUntilItGoes)
{
    EXPECT_EQ(vko::SoundWorld::instance(), world.get());
    EXPECT_EQ(run(host->main(), "return SoundWorld.type_name .. ' ' .. tostring(SoundWorld.type_id)"),
              "SoundWorld userdata: 0x2b327341");
    EXPECT_EQ(run(host->main(), "return tostring(Sound:alive())"), "true");
    world.reset();
    EXPECT_EQ(vko::SoundWorld::instance(), nullptr);
    // Handles see the object gone.
    EXPECT_EQ(run(host->main(), "return tostring(Sound:alive())"), "false");
}

// Where a getter has a setter, the script calls the setter first with another value, such as
// volume 1, and still expects 0: this proves that nothing is stored. The last row calls the
// methods without results, and reaching its `return` shows that none raised an error.
TEST_F(EmptyWorldScripts, QueriesAnswerNothing)
{
    struct Case {
        const char *script;
        const char *result;
    } cases[] = {
        {"return tostring(Sound:make('boom'))", "nil"},
        {"return tostring(Sound:make_bank('bank', 'cue'))", "nil"},
        {"return Sound:add_listener(nil) + Sound:add_listener(nil, 1, 2)", "0"},
        {"return select('#', Sound:listener(0))", "0"},
        {"Sound:set_volume('music', 1) return Sound:get_volume('music')", "0"},
        {"Sound:set_control('a', 'b', 3) return Sound:get_control('a', 'b')", "0"},
        {"return Sound:listener_parameter(0, 'x') .. '|' .. Sound:environment_name(2)", "|"},
        {"return Sound:num_environments() + Sound:environment_parameter('a', 'b')", "0"},
        {"return tostring(Sound:is_overriding_music())", "false"},
        {"return #Sound:listeners() + #Sound:soundbanks() + #Sound:categories() + #Sound:cues('b') "
         "+ #Sound:playing_in_sphere(1, 2)",
         "0"},
        {"Sound:add_soundbank('b') Sound:pause('music') Sound:unpause('music') Sound:override_music(true) "
         "Sound:set_environment('cave') Sound:set_environment_blend('a', 'b', 0.5) Sound:blend_environment('a', 1) "
         "Sound:set_occlusion_range(1, 2) Sound:set_occlusion_slot_mask(1, 2, 3) Sound:reset_occlusion() "
         "Sound:set_falloff(1, 2) Sound:set_control_ramp('a', 'b', 1, 2, 3) Sound:clear_listeners() "
         "Sound:set_listener(0, nil) Sound:set_listener_enabled(0, true) Sound:remove_listener(0) "
         "Sound:set_listener_parameter(0, 'a', 'b') return 'accepted'",
         "accepted"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        // All rows run in the same host and world, so the earlier calls must leave no trace in the
        // later answers.
        EXPECT_EQ(run(host->main(), c.script), c.result);
    }
}

} // namespace
