/*
 * Tests a material's named variables and playback clock, first through the C++ interface and then
 * through Lua. The clock tests point the source at a timer of their own and step it by hand, so
 * the expected readings can be worked out exactly. The script tests register four variables on one
 * material, publish it as the global m and compare what short snippets return as text. Their
 * tables of cases run against that one material, so the order of rows matters. The last test
 * builds a full script host and looks for the class tables in it.
 */
#include "veskox/device/customshaderparametersource.h"

#include "tests/support/scripttesting.h"
#include "veskox/device/shadervariable.h"
#include "veskox/render/material.h"
#include "veskox/scene/effectsurfaceparameters.h"
#include "veskox/script/interpreter.h"
#include "veskox/script/scriptgquat.h"
#include "veskox/script/scripthost.h"
#include "veskox/script/scriptvalue.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/time/timer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vko::idstring;
using vko::Vector3;

// A source whose clock runs on a timer the test steps.
struct ClockedSource : ::testing::Test {
    ClockedSource() { source.clock().timer = &timer; }

    void step(float seconds) { timer.advance(seconds); }
    float delta_time() { return source.scalar(idstring("delta_time")); }

    // Declared before the source and so destroyed after it: the source's clock holds this timer's
    // address.
    vko::Timer timer;
    vko::Material source;
};

TEST_F(ClockedSource, ANewSourceKnowsOnlyItsTimeVariables)
{
    // Kind 0 is a scalar, which both time variables are; 8 is the answer for a name that was never
    // registered.
    const struct {
        const char *name;
        uint32_t kind;
    } cases[] = {{"time", 0}, {"delta_time", 0}, {"glow", 8}, {"", 8}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(source.kind(idstring(c.name)), c.kind);
    }
    ASSERT_EQ(source.order().size(), 2u);
    EXPECT_EQ(source.order()[0].name, idstring("time"));
    EXPECT_EQ(source.order()[1].name, idstring("delta_time"));
}

// The clock reads offset + (now - start) x speed; each operation folds the
// reading into the offset first, so a change applies from now on.
TEST_F(ClockedSource, TheClockPlaysPausesAndStops)
{
    // A new clock is already running at speed 1, so two seconds read as 2. play(2) keeps that
    // reading and adds 1 x 2 for the next second, giving 4.
    step(2);
    EXPECT_FLOAT_EQ(source.script_time(), 2);
    source.play(2);
    step(1);
    EXPECT_FLOAT_EQ(source.script_time(), 4);
    source.play(0);  // a missing speed: running, but standing still
    step(5);
    EXPECT_FLOAT_EQ(source.script_time(), 4);
    EXPECT_TRUE(source.is_playing());
    source.set_time(10);
    source.play(1);
    step(1);
    EXPECT_FLOAT_EQ(source.script_time(), 11);
    source.pause();
    step(1);
    EXPECT_FLOAT_EQ(source.script_time(), 11);
    EXPECT_FALSE(source.is_playing());
    // Stop is tried on a running clock: unlike pause, which kept 11, it puts the reading back to 0
    // and holds it there through the next three seconds.
    source.play(1);
    source.stop();
    step(3);
    EXPECT_FLOAT_EQ(source.script_time(), 0);
    EXPECT_FALSE(source.is_playing());
}

TEST_F(ClockedSource, TheBuiltInVariablesReadTheClock)
{
    // Delta time is scaled by the speed like the time itself: half a second at speed 3 is 1.5 in
    // both. While paused it is exactly 0, though the timer still advances.
    source.play(3);
    step(0.5f);
    EXPECT_FLOAT_EQ(source.scalar(idstring("time")), 1.5f);
    EXPECT_FLOAT_EQ(delta_time(), 1.5f);
    source.pause();
    step(0.5f);
    EXPECT_EQ(delta_time(), 0.0f);
}

TEST_F(ClockedSource, AStopTargetHaltsTheClockWhereItIsReached)
{
    vko::PlaybackClock &clock = source.clock();
    // The step of 2 would carry the reading past the target of 1.5. It is held there instead, and
    // the flag is cleared, so a target serves once.
    clock.play_to = true;
    clock.target = 1.5f;
    step(2);
    EXPECT_FLOAT_EQ(source.script_time(), 1.5f);
    EXPECT_FALSE(source.is_playing());
    EXPECT_FALSE(clock.play_to);
}

// A name registered under a second kind keeps its first entry, but every
// query goes by the latest kind.
TEST(CustomShaderParameterSource, TheLatestRegistrationDecidesTheKind)
{
    vko::Material source;
    vko::DynamicScalarVariable scalar;
    vko::DynamicVector3Variable vector;
    scalar.set(4);
    vector.set(Vector3(1, 2, 3));
    source.add_variable(idstring("x"), &scalar);
    source.add_variable(idstring("x"), &vector);
    EXPECT_EQ(source.kind(idstring("x")), 1u);
    EXPECT_EQ(source.order().size(), 3u);
    EXPECT_EQ(source.vector(idstring("x")), Vector3(1, 2, 3));
    // This lookup names the kind itself and goes to that kind's map, so it still finds the scalar
    // that the queries by name now pass over.
    EXPECT_EQ(source.find_variable<float>(idstring("x")), &scalar);
}

TEST(CustomShaderParameterSource, AbsentNamesAnswerSharedDefaults)
{
    vko::Material source;
    const idstring a("a"), b("b");
    // Addresses are compared as well as values: the getters return references, and absent names
    // must share one default object.
    EXPECT_EQ(&source.vector(a), &source.vector(b));
    EXPECT_EQ(source.vector(a), Vector3(0, 0, 0));
    EXPECT_EQ(&source.matrix(a), &source.matrix(b));
    EXPECT_EQ(source.matrix(a), vko::Matrix4::identity());
    EXPECT_EQ(source.scalar(a), 0.0f);
    EXPECT_EQ(source.texture(a), nullptr);
    EXPECT_EQ(source.state(a), 0u);
}

// Only the receiver's entries are walked, so an extra variable counts on
// one side only; sources with only the built-ins are equal.
TEST(CustomShaderParameterSource, EqualityWalksTheReceiversVariables)
{
    vko::Timer timer;
    vko::Material plain, other, glowing;
    // All three clocks share one timer that is not advanced, so the built-in variables compare
    // equal and only the added ones can make a difference.
    for (vko::Material *m : {&plain, &other, &glowing})
        m->clock().timer = &timer;
    vko::DynamicVector3Variable glow, dim;
    glow.set(Vector3(1, 1, 1));
    dim.set(Vector3(0.5f, 1, 1));
    vko::DynamicScalarVariable extra;
    extra.set(1);
    EXPECT_TRUE(plain.equal_variables(other));
    glowing.add_variable(idstring("glow"), &glow);
    other.add_variable(idstring("glow"), &glow);
    other.add_variable(idstring("extra"), &extra);
    EXPECT_TRUE(glowing.equal_variables(other));
    EXPECT_FALSE(other.equal_variables(glowing));  // other walks "extra", which glowing lacks
    glowing.add_variable(idstring("glow"), &dim);
    EXPECT_FALSE(glowing.equal_variables(other));
}

// A copy's "time" and "delta_time" read the copy's clock, so the copy
// lives on after its source is gone.
TEST(CustomShaderParameterSource, ACopyOutlivesItsSource)
{
    vko::Timer timer;
    vko::DynamicScalarVariable glow;
    glow.set(3);
    auto source = std::make_unique<vko::Material>();
    source->clock().timer = &timer;
    source->add_variable(idstring("glow"), &glow);
    // Set before the copy is made: the checks below expect a deep copy, with a clone of glow in
    // place of the shared variable.
    source->set_unique(true);
    vko::Material copy(*source);
    source.reset();
    timer.advance(2);
    EXPECT_FLOAT_EQ(copy.scalar(idstring("time")), 2);
    EXPECT_FLOAT_EQ(copy.scalar(idstring("glow")), 3);
    EXPECT_NE(copy.find_variable<float>(idstring("glow")), &glow);
    glow.set(5);
    EXPECT_FLOAT_EQ(copy.scalar(idstring("glow")), 3);
}

class SourceScripts : public vko::testing::ScriptTest {
protected:
    SourceScripts()
    {
        lua_State *L = interpreter.state();
        vko::script::register_class_in<vko::Material>(L);
        vko::script::register_class_in<vko::ScriptVector3>(L);
        vko::script::register_class_in<vko::ScriptGQuat>(L);
        material.clock().timer = &timer;
        // Scripts see the order of registration: variables() counts from 1 and leaves out the two
        // time variables, so turn is entry 2 and map is entry 4.
        material.add_variable(idstring("tint"), &tint);
        material.add_variable(idstring("turn"), &turn);
        material.add_variable(idstring("strength"), &strength);
        material.add_variable(idstring("map"), &map);
        material.push(interpreter.state());
        lua_setglobal(interpreter.state(), "m");
    }

    std::string run(const char *code) { return vko::testing::run(interpreter, code); }

    // Gives the material an entry of the texture kind without needing a real texture. Its value is
    // null, and a script's attempt to set it is ignored.
    struct NoTexture final : vko::TextureShaderVariable {
        const vko::Texture *value() override { return nullptr; }
        void set_from_script(lua_State *, int) override {}
    };

    // Members are destroyed in reverse order, so the material goes first, then the variables and
    // the timer it points to, and the interpreter last.
    vko::LuaInterpreter interpreter{vko::MAIN_THREAD, true, false, false, vko::LuaInterpreter::DEFAULT_HEAP_ALLOCATOR};
    vko::Timer timer;
    vko::DynamicVector3Variable tint;
    vko::DynamicMatrix4Variable turn;
    vko::DynamicScalarVariable strength;
    NoTexture map;
    vko::Material material;
};

TEST_F(SourceScripts, VariablesAreSetAndReadByKind)
{
    // The rows share one material. A string that is no number sets a scalar to 0, and setting an
    // unknown name adds no variable, as the later count of 4 shows. The rotation goes in and out
    // through a matrix variable; comparing its axes avoids depending on the quaternion's sign,
    // since q and -q turn alike.
    const struct {
        const char *code;
        const char *result;
    } cases[] = {
        {"m:set_variable('strength', 2.5) return m:get_variable('strength')", "2.5"},
        {"m:set_variable('strength', 'x') return m:get_variable('strength')", "0"},
        {"m:set_variable('tint', Vector3(1, 2, 3)) return tostring(m:get_variable('tint').z)", "3"},
        {"local q = Rotation(Vector3(0, 0, 1), 90) m:set_variable('turn', q) "
         "local r = m:get_variable('turn') return string.format('%.3f', (r:x() - q:x()):length() + (r:y() - q:y()):length())",
         "0.000"},
        {"m:set_variable('nothing', 1) return m:get_variable('nothing')", "nil"},
        {"return #m:variables()", "4"},
        {"local v = m:variables()[2] return v.name .. ' ' .. v.type", "turn matrix4"},
        {"local v = m:variables()[4] return v.name .. ' ' .. v.type", "map texture"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(run(c.code), c.result);
    }
}

TEST_F(SourceScripts, TexturesAndUnknownNamesAreNotReadable)
{
    for (const char *name : {"map", "nothing"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run((std::string("return m:get_variable('") + name + "')").c_str()), "nil");
        const std::vector<std::string> lines = environment.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), std::string("ERR|[Material::variable] Failed finding variable: ") + name);
    }
}

TEST_F(SourceScripts, ScriptsDriveTheClock)
{
    // The seconds pass after a row's code has run, so they show in the next row. Four seconds
    // after play() the reading is still 1, because a missing speed means 0; play(2) then adds 2 in
    // one second, giving 3.
    const struct {
        const char *code;
        float seconds;
        const char *result;
    } cases[] = {
        {"return m:is_playing()", 1, "true"},
        {"return m:time()", 0, "1"},
        {"m:play() return m:time()", 4, "1"},
        {"m:play(2) return m:is_playing()", 1, "true"},
        {"return m:time()", 0, "3"},
        {"m:set_time(7) return m:time()", 0, "7"},
        {"m:stop() return m:time()", 2, "0"},
        {"return m:is_playing()", 0, "false"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(run(c.code), c.result);
        timer.advance(c.seconds);
    }
}

} // namespace

namespace {

// The classes are recorded by their first objects and carried into every
// script host made afterwards, each under its own id.
TEST_F(SourceScripts, TheScriptHostCarriesTheClassTables)
{
    vko::EffectSurfaceParameters parameters;
    vko::ScriptHost host(vko::ScriptHost::Settings{}, [&](vko::LuaInterpreter &lua) {
        parameters.push(lua.state());
        lua_setglobal(lua.state(), "surface");
    });
    host.start_program([](vko::LuaInterpreter &) {});
    const struct {
        const char *name;
        uint32_t id;
    } cases[] = {{"Material", 0x3C54609C}, {"CustomShaderParameterSource", 0x5DE610B1},
                 {"EffectSurfaceParameters", 0xEB246A34}};
    lua_State *L = host.main().state();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        lua_getglobal(L, c.name);
        ASSERT_TRUE(lua_istable(L, -1));
        lua_getfield(L, -1, "type_id");
        // The id is kept as light userdata: the pointer value is the number itself and is not
        // followed.
        EXPECT_EQ(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lua_touserdata(L, -1))), c.id);
        lua_pop(L, 2);
    }
    EXPECT_EQ(vko::testing::run(host.main(), "return type(CustomShaderParameterSource.get_variable)"), "function");
    for (const char *name : vko::EffectSurfaceParameters::METHOD_NAMES) {
        SCOPED_TRACE(name);
        // select('#', ...) counts the returned values, so 0 means the method returned nothing at
        // all; a returned nil would count as 1.
        const std::string code = std::string("return select('#', surface:") + name + "(1, 'a', {}))";
        EXPECT_EQ(vko::testing::run(host.main(), code.c_str()), "0");
    }
    EXPECT_EQ(vko::testing::run(host.main(), "return surface:spawnrate()"), "");
}

} // namespace
