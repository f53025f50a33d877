/*
 * Runs Lua snippets against a game pad made with user index 3 and checks both the strings they
 * return and the C++ records behind them. Each test gets its own interpreter, filled by
 * LoadingEnvironment::register_script_api, and its own pad, so rumble ids begin at 1 every time.
 * Within a test the scripts share globals and the pad's records, so their order matters.
 */
#include "input/xboxcontroller.h"

#include "loading/loadingenvironment.h"
#include "tests/support/scripttesting.h"

#include "veskox/script/interpreter.h"
#include "veskox/script/scriptvalue.h"
#include "veskox/time/timer.h"
#include "veskox/time/timermanager.h"

#include "lua.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

namespace {

using vko::XboxController;

// A game pad in the loading screen's state, the one state with its class.
class XboxControllerScripts : public vko::testing::ScriptTest {
protected:
    void SetUp() override
    {
        interpreter = std::make_unique<vko::LuaInterpreter>(vko::LOADING_THREAD, true, false, false,
                                                            vko::LuaInterpreter::DEFAULT_HEAP_ALLOCATOR);
        // Without an environment the globals Scene and LoadingViewport are nil; the class tables
        // are the same.
        vko::LoadingEnvironment::register_script_api(L(), nullptr);
        vko::script::register_class_in<vko::Timer>(L());  // to hand it a timer
        pad = std::make_unique<XboxController>(3);
        pad->push(L());
        lua_setglobal(L(), "pad");
        vko::TimerManager::instance()->main().push(L());
        lua_setglobal(L(), "main_clock");
    }
    void TearDown() override
    {
        // The pad goes first, while the interpreter that was handed it still exists.
        pad.reset();
        interpreter.reset();
    }

    lua_State *L() { return interpreter->state(); }
    std::string run(const std::string &code) { return vko::testing::run(*interpreter, code.c_str()); }

    std::unique_ptr<vko::LuaInterpreter> interpreter;
    std::unique_ptr<XboxController> pad;
};

TEST_F(XboxControllerScripts, RumbleRecordsTakeTheirSettingsOrTheDefaults)
{
    constexpr float FOREVER = std::numeric_limits<float>::max();
    vko::Timer *wall = &vko::TimerManager::instance()->wall();
    vko::Timer *main = &vko::TimerManager::instance()->main();
    struct Case {
        const char *arguments;
        int32_t engine;
        float attack_end, sustain_end, release_end, peak;
        vko::Timer *timer;
    };
    // The ends are running sums: attack 1, sustain 2 and release 3 give 1, 3 and 6. Without a
    // table the rumble has no timer and lasts to the largest float, while an empty table takes the
    // wall timer and a sustain of 1e10. Values of the wrong kind, as in the last row, fall back to
    // those table defaults. Near 1e10 floats lie 1024 apart, so in the fifth row the release of 2
    // is lost in rounding.
    const Case cases[] = {
        {"", 2, 0.0f, FOREVER, FOREVER, 1.0f, nullptr},
        {"nil", 2, 0.0f, FOREVER, FOREVER, 1.0f, nullptr},
        {"{}", 2, 0.0f, 1e10f, 1e10f, 1.0f, wall},
        {"{engine = 'left', attack = 1, sustain = 2, release = 3, peak = 0.5}", 0, 1.0f, 3.0f, 6.0f, 0.5f, wall},
        {"{engine = 'right', release = 2}", 1, 0.0f, 1e10f, 1e10f + 2.0f, 1.0f, wall},
        {"{engine = 'both', timer = main_clock}", 2, 0.0f, 1e10f, 1e10f, 1.0f, main},
        {"{engine = 7, attack = 'soon', timer = 5}", 2, 0.0f, 1e10f, 1e10f, 1.0f, wall},
    };
    // Ids count up through all the cases, since one pad serves them all.
    int32_t id = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments);
        EXPECT_EQ(run(std::string("return pad:rumble(") + c.arguments + ")"), std::to_string(++id));
        const XboxController::Rumble &r = pad->rumbles().back();
        EXPECT_EQ(r.id, id);
        EXPECT_EQ(r.engine, c.engine);
        EXPECT_EQ(r.attack_end, c.attack_end);
        EXPECT_EQ(r.sustain_end, c.sustain_end);
        EXPECT_EQ(r.release_end, c.release_end);
        EXPECT_EQ(r.peak, c.peak);
        EXPECT_EQ(r.start, 0.0f);
        EXPECT_EQ(r.timer.get(), c.timer);
    }
}

TEST_F(XboxControllerScripts, PeaksAndStopsGoByIdAndAnUnknownIdChangesNothing)
{
    run("a = pad:rumble() b = pad:rumble({engine = 'left'}) c = pad:rumble({peak = 0.75})");
    // The ids are a = 1, b = 2 and c = 3, and each step sees what the earlier ones changed. The
    // answer 0.250 is b's new peak 0.25 followed directly by the 0 for the unknown id. After the
    // bare stop_rumble has ended a and c, the next rumble is 4: ids are not handed out again.
    const struct {
        const char *code;
        const char *answer;
    } steps[] = {
        {"return pad:rumble_peak(c) .. ' ' .. pad:rumble_peak(b) .. ' ' .. pad:rumble_peak(99)", "0.75 1 0"},
        {"pad:set_rumble_peak(b, 0.25) pad:set_rumble_peak(99, 5) return pad:rumble_peak(b) .. pad:rumble_peak(99)",
         "0.250"},
        {"return tostring(pad:is_rumble_playing(a)) .. tostring(pad:is_rumble_playing(99))", "truefalse"},
        {"pad:stop_rumble(b) return tostring(pad:is_rumble_playing(b)) .. tostring(pad:is_rumble_playing(c))",
         "falsetrue"},
        {"pad:stop_rumble(99) return tostring(pad:is_rumble_playing(a))", "true"},
        {"pad:stop_rumble() return tostring(pad:is_rumble_playing(a)) .. tostring(pad:is_rumble_playing(c))",
         "falsefalse"},
        {"return pad:rumble()", "4"},
        {"pad:set_rumble_strength(0.5) return pad:user_index() .. ' ' .. tostring(pad:rumble_enabled())", "3 true"},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.code);
        EXPECT_EQ(run(step.code), step.answer);
    }
    // A stopped rumble leaves the list, so of the four just the last remains.
    EXPECT_EQ(pad->rumbles().size(), 1u);
    EXPECT_EQ(pad->rumble_strength(), 0.5f);
}

// The loading screen sets up no triggers; the game pad's class stays whole
// there, and is its only one.
TEST_F(XboxControllerScripts, TheLoadingStateKeepsTriggersToTheGamePad)
{
    // Asking for the type turns a removed method into the answer nil instead of an error. The rows
    // with down_list and scale show that other methods survive the removal.
    const struct {
        const char *expression;
        const char *answer;
    } cases[] = {
        {"type(InputController.add_trigger)", "nil"},
        {"type(InputController.clear_triggers)", "nil"},
        {"type(InputController.down_list)", "function"},
        {"type(EmptyKeyboard.add_release_trigger)", "nil"},
        {"type(EmptyMouse.remove_trigger)", "nil"},
        {"type(EmptyMouse.scale)", "function"},
        {"type(XboxController.add_trigger)", "function"},
        {"pad:type() .. ' ' .. pad:num_buttons()", "xbox_controller 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expression);
        EXPECT_EQ(run(std::string("return ") + c.expression), c.answer);
    }
}

} // namespace
