/*
 * Tests LightFX mostly through Lua, the way scripts reach it, with a stub library in place of the
 * vendor's. The stub writes each call it gets to a record file named by an environment variable,
 * and another variable sets what its initialisation returns. A test writes a settings file naming
 * the library, runs a script line, and compares the result, the log and the recorded calls.
 * Reading the record also deletes it, so each comparison covers just the calls made since the last
 * one.
 */
#include "qrn/lightfx.h"

#include "veskox/script/scriptvalue.h"
#include "veskox/utility/configfile.h"

#include "tests/support/scripttesting.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using vko::testing::ScriptTestEnvironment;

// A LightFX of the test's own, as the script global "fx", with the setting
// "lightfx_library" naming a stand-in library that records its calls.
class LightFXTest : public vko::testing::ScriptTest {
protected:
    // The members are built before this body runs, so the directory, the interpreter and fx are
    // ready for use here. The class has to be registered in this interpreter's own state before
    // the object is pushed to it.
    LightFXTest() : interpreter(vko::MAIN_THREAD, false, false, false, vko::LuaInterpreter::DEFAULT_HEAP_ALLOCATOR)
    {
        vko::script::register_class_in<LightFX>(interpreter.state());
        fx.push(interpreter.state());
        interpreter.set_global("fx");
        setenv("LIGHTFX_STUB_RECORD", (dir / "record.txt").c_str(), 1);
        // The environment belongs to the whole process; a value left from elsewhere would change
        // what the stub answers.
        unsetenv("LIGHTFX_STUB_INIT_RESULT");
    }
    ~LightFXTest() override
    {
        unsetenv("LIGHTFX_STUB_RECORD");
        unsetenv("LIGHTFX_STUB_INIT_RESULT");
        // Drops the loaded settings, so the library named by one test isn't found by the next.
        vko::ConfigFile::destroy();
    }

    // An empty path writes a file without the key at all, which is how the tests stand for a
    // library that was never set.
    void use_library(const std::string &path)
    {
        dir.write("veskox.cfg", path.empty() ? "[all]\n" : "[all]\nlightfx_library = " + path + "\n");
        vko::ConfigFile::load(dir / "veskox.cfg", {});
    }
    // The calls since the last look.
    std::string calls()
    {
        // If the stub was never called there is no file, the stream fails to open and the text
        // stays empty, so "" means no calls.
        std::ifstream in(dir / "record.txt");
        std::stringstream text;
        text << in.rdbuf();
        in.close();
        // Deleting the record is what makes the next look start from nothing.
        std::remove((dir / "record.txt").c_str());
        return text.str();
    }
    std::string run(const std::string &code) { return vko::testing::run(interpreter, code.c_str()); }
    static size_t lines(const std::string &line) { return ScriptTestEnvironment::count_lines_starting(line); }

    vko::testing::TempDir dir;
    vko::LuaInterpreter interpreter;
    LightFX fx;
};

TEST_F(LightFXTest, InitLoadsOnlyTheNamedLibraryAndTellsWhyNot)
{
    // Each row fails one step later than those before, or succeeds. A relative path is refused
    // without being opened, an absolute one may lead nowhere, a partial library lacks required
    // functions, and a complete one may refuse to initialise. Initialize() is recorded in the last
    // three rows alone, since the functions are checked before the first call.
    struct Case {
        const char *library;
        const char *init_result;   // what the library's initialisation answers; null: unset
        int result;
        const char *line;
        const char *calls;
    } cases[] = {
        {"", nullptr, -1, "INF|[LightFX] Error: Failed to load LightFX.dll.", ""},
        {"liblightfx.so", nullptr, -1, "INF|[LightFX] Error: Failed to load LightFX.dll.", ""},
        {"/nowhere/liblightfx.so", nullptr, -1, "INF|[LightFX] Error: Failed to load LightFX.dll.", ""},
        {VKO_LIGHTFX_STUB_PARTIAL, nullptr, -1, "INF|[LightFX] Error: Faild to find all LightFX functions.", ""},
        {VKO_LIGHTFX_STUB, "3", -1, "INF|[LightFX] Error: There is not AlienFX device available.",
         "Initialize()\n"},
        {VKO_LIGHTFX_STUB, "7", -1, "INF|[LightFX] Error: There was an error initializing the AlienFX device.",
         "Initialize()\n"},
        {VKO_LIGHTFX_STUB, nullptr, 0, "INF|[LightFX] Init LightFX success", "Initialize()\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.library);
        use_library(c.library);
        if (c.init_result)
            setenv("LIGHTFX_STUB_INIT_RESULT", c.init_result, 1);
        else
            unsetenv("LIGHTFX_STUB_INIT_RESULT");
        const size_t started = lines("INF|[LightFX] Init LightFX ");
        // Several rows expect the same line and the log isn't emptied between them, so the test
        // compares the growth of a count, not the count itself.
        const size_t told = lines(c.line);
        EXPECT_EQ(run("return fx:init()"), std::to_string(c.result));
        // The success line starts the same way.
        EXPECT_EQ(lines("INF|[LightFX] Init LightFX "), started + (c.result == 0 ? 2 : 1));
        EXPECT_EQ(lines(c.line), told + 1);
        EXPECT_EQ(calls(), c.calls);
        // reset() answers 0 in every row, so the record is what tells whether the library was
        // reached.
        EXPECT_EQ(run("return fx:reset()"), "0");
        EXPECT_EQ(calls(), c.result == 0 ? "Reset()\nUpdate()\n" : "") << "nothing is called before a good init";
    }
}

TEST_F(LightFXTest, CallsReachEveryDevice)
{
    use_library(VKO_LIGHTFX_STUB);
    ASSERT_EQ(fx.init(), 0);
    // Throws away the Initialize() of the setup, which would otherwise stand in front of the first
    // row's calls.
    calls();
    // The rows pin the fallbacks and the packing. 'MAUVE' is unknown and gives colour 0, so with
    // HALF just 0x80000000 is left; 'left' in lower case becomes the whole machine; 'DIM' becomes
    // full brightness. The morph names LEFT but sends 0x07FFFFFF. In the component row 300 arrives
    // as 44, and the stub answers with two devices, of three and two lights.
    struct Case {
        const char *call;
        const char *calls;
        const char *line;   // null: nothing logged
    } cases[] = {
        {"fx:set_color_all_devices('LEFT', 'PINK', 'HALF')", "Reset()\nLight(0x01249249, 0x80FF80FF)\nUpdate()\n",
         "INF|[LightFX] Setting all lights, Location: LEFT Color: PINK Brightness: HALF"},
        {"fx:set_color_all_devices('RIGHT', 'MAUVE', 'MIN')", "Reset()\nLight(0x04924924, 0x00000000)\nUpdate()\n",
         nullptr},
        {"fx:set_color_all_devices('FRONT', 'MAUVE', 'HALF')", "Reset()\nLight(0x000001FF, 0x80000000)\nUpdate()\n",
         nullptr},
        {"fx:set_color_all_devices('left', 'RED', 'FULL')", "Reset()\nLight(0x07FFFFFF, 0xFFFF0000)\nUpdate()\n",
         nullptr},
        {"fx:set_color_all_devices('REAR', 'CYAN', 'DIM')", "Reset()\nLight(0x07FC0000, 0xFF00FFFF)\nUpdate()\n",
         nullptr},
        {"fx:morph_color_all_devices('LEFT', 'RED', 'FULL', 'BLUE', 'HALF', 200)",
         "SetTiming(200)\nReset()\nActionColorEx(0x07FFFFFF, 1, 0xFFFF0000, 0x800000FF)\nUpdate()\n",
         "INF|[LightFX] Morphing all lights, from color: RED from brightness: FULL to color: BLUE to brightness: HALF "
         "with timing: 200"},
        {"fx:set_rgb_all_devices(300, 0, 0, 255)",
         "Reset()\nGetNumDevices()\nGetNumLights(0)\nSetLightColor(0, 0, 44 0 0 255)\nSetLightColor(0, 1, 44 0 0 "
         "255)\nSetLightColor(0, 2, 44 0 0 255)\nGetNumLights(1)\nSetLightColor(1, 0, 44 0 0 255)\nSetLightColor(1, "
         "1, 44 0 0 255)\nUpdate()\n",
         nullptr},
        {"fx:reset()", "Reset()\nUpdate()\n", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        // A null line must not reach lines(), which builds a std::string from it.
        const size_t told = c.line ? lines(c.line) : 0;
        EXPECT_EQ(run(std::string("return ") + c.call), "0");
        EXPECT_EQ(calls(), c.calls);
        if (c.line) {
            EXPECT_EQ(lines(c.line), told + 1);
        }
    }
}

TEST_F(LightFXTest, AnotherInitStartsAfresh)
{
    use_library(VKO_LIGHTFX_STUB);
    ASSERT_EQ(fx.init(), 0);
    // The setting is gone now, so the second init() fails after it has already unloaded the
    // library of the first.
    use_library("");
    EXPECT_EQ(fx.init(), -1);
    // Clears what the first init() recorded, so anything seen below would come from a library that
    // should be closed.
    calls();
    EXPECT_EQ(run("return fx:set_color_all_devices('ALL', 'RED', 'FULL')"), "0");
    EXPECT_EQ(calls(), "") << "the earlier library is closed";
}

// The lookups are static and need neither a library nor the fixture. The lower-case names show
// that case counts.
TEST(LightFXNames, UnknownNamesFallBack)
{
    EXPECT_EQ(LightFX::location_from_name("UPPER"), 0x070381C0u);
    EXPECT_EQ(LightFX::location_from_name("LOWER"), 0x001C0E07u);
    EXPECT_EQ(LightFX::location_from_name("FRONT"), 0x000001FFu);
    EXPECT_EQ(LightFX::location_from_name(""), 0x07FFFFFFu);
    EXPECT_EQ(LightFX::color_from_name("ORANGE"), 0xFF8000u);
    EXPECT_EQ(LightFX::color_from_name("YELLOW"), 0xFFFF00u);
    EXPECT_EQ(LightFX::color_from_name("WHITE"), 0xFFFFFFu);
    EXPECT_EQ(LightFX::color_from_name("GREEN"), 0x00FF00u);
    EXPECT_EQ(LightFX::color_from_name("OFF"), 0u);
    EXPECT_EQ(LightFX::color_from_name("pink"), 0u);
    EXPECT_EQ(LightFX::brightness_from_name("MIN"), 0u);
    EXPECT_EQ(LightFX::brightness_from_name("half"), 0xFF000000u);
}

} // namespace
