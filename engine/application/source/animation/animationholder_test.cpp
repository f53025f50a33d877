/*
 * Runs the script interface of the animation holder and cutter inside a real script host, on blobs
 * written to a temporary disk. The fixture produces the files, creates the host and publishes a
 * cutter as a global; each test then drives Lua snippets and compares their results or error
 * texts. Snippets of one test share the interpreter's globals, so their order matters.
 */
#include "animation/animationholder.h"

#include "animation/animationfile.h"
#include "tests/support/animationblobs.h"
#include "tests/support/diskvfs.h"
#include "tests/support/errortext.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/scripttesting.h"
#include "veskox/script/scripthost.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "lauxlib.h"
#include "lua.h"

namespace {

using vko::testing::run;

// Scripts reach the cutter through a global of the test's own: the server
// makes none.
class HolderScripts : public vko::testing::ScriptTest {
protected:
    // The reference tool must write its files before walk.blb is read, and the holder is made
    // before the host starts, so that its class is already recorded by then.
    void SetUp() override
    {
        vko::testing::reference_tool_output("animation_blob.py", {"write", disk.dir.path()});
        // The first objects made on the main thread record the classes.
        vko::Archive in = vko::testing::file_archive(disk.dir.read("walk.blb"), "walk.blb");
        first = animation::load_animation_holder(in, true);
        host = std::make_unique<vko::ScriptHost>(vko::ScriptHost::Settings{});
        host->start_program([this](vko::LuaInterpreter &main) {
            cutter.push(main.state());
            main.set_global("cutter");
        });
    }
    std::string lua(const char *code) { return run(host->main(), code); }
    std::string failure_of(const std::string &code) { return vko::testing::error_of(host->main().state(), code); }
    // Reads the id from the class table in Lua, where it is held as a userdata pointer value,
    // hence the casts. The final pop removes both the field and the class table, leaving the stack
    // as it was.
    uint32_t type_id_of(const char *cls)
    {
        lua_State *L = host->main().state();
        lua_getglobal(L, cls);
        lua_getfield(L, -1, "type_id");
        const auto id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lua_touserdata(L, -1)));
        lua_pop(L, 2);
        return id;
    }

    vko::testing::DiskVFS disk;
    animation::AnimationCutter cutter;
    std::unique_ptr<animation::AnimationHolder> first;
    // Declared last and so destroyed first: the interpreter holds a handle to the cutter and has
    // to go before it.
    std::unique_ptr<vko::ScriptHost> host;
};

TEST_F(HolderScripts, AHolderAnswersItsBonesLengthAndSamples)
{
    // No `local` here: the cases below reach the same holder through the global h.
    lua("h = cutter:load('/walk.blb')");
    struct Case {
        const char *code;
        const char *result;
    } cases[] = {
        {"return table.concat(h:bones(), ' ')", "hand root hip"},
        {"return h:length()", "2"},
        {"return h:position('hand', 0.5).x", "5"},
        {"return h:position('root', 1).z", "6"},
        {"return h:rotation('hip', 0) == h:rotation('root', 0)", "true"}, // both identity keys
        {"return h:rotation('hand', 2) ~= h:rotation('hand', 0)", "true"},
        {"return h:position('foot', 0) == nil and h:rotation('foot', 0) == nil", "true"},
        {"return table.concat(AnimationHolder.__properties, ' ')", "length bones"},
        {"h:free() return h:length() == nil and #h:bones() == 0", "true"},
        {"return h:position('hand', 0.5) == nil and h:rotation('hand', 0.5) == nil", "true"},
        {"return cutter:load('/none.blb') == nil", "true"},
        {"return cutter:duplicate(h) == nil", "true"},
    };
    // The cases run in table order. The one that calls h:free() empties the shared holder, and the
    // position, rotation and duplicate cases after it rely on that.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(lua(c.code), c.result);
    }
    EXPECT_EQ(type_id_of("AnimationHolder"), 0xF4435DD4u);
    EXPECT_EQ(type_id_of("AnimationCutter"), 0xF4435DD4u);
}

TEST_F(HolderScripts, ASavedHolderLoadsBackAlikeAndDuplicatesAreTheirOwn)
{
    // The source is freed last, so the comparison below also shows that the duplicate does not
    // lean on the bytes of h.
    lua("h = cutter:load('/walk.blb') cutter:save(h, '/copy.blb') c = cutter:load('/copy.blb')"
        " d = cutter:duplicate(h) cutter:save_cross_compiled(h, '/cross.blb') h:free()");
    EXPECT_TRUE(disk.dir.exists("cross.blb"));
    // The walk is 2 long, so times from -0.5 to 2.5 also sample before its start and past its end.
    // Steps of 0.25 are exact in binary, which gives 13 times per bone without drift.
    const char *same =
        "for _, bone in ipairs(c:bones()) do for t = -0.5, 2.5, 0.25 do"
        "  local p, q = c:position(bone, t), d:position(bone, t)"
        "  local r, s = c:rotation(bone, t), d:rotation(bone, t)"
        "  if p.x ~= q.x or p.y ~= q.y or p.z ~= q.z or r ~= s then return bone .. t end"
        " end end return table.concat(c:bones(), ' ')";
    // A mismatch returns the bone and time instead of the names, so the failure text says where
    // the two differ.
    EXPECT_EQ(lua(same), "hand root hip");
}

TEST_F(HolderScripts, WrongArgumentsAndDamagedFilesAreScriptErrors)
{
    // 17 bytes: the last four form the size word, 0x6C6C6120 in little-endian order, which leaves
    // 13.
    disk.dir.write("broken.blb", "not a blob at all");
    struct Case {
        const char *code;
        const char *message;
    } cases[] = {
        {"cutter:save(nil, '/x.blb')", "[AnimationCutter] save needs a holder with an animation"},
        {"cutter:save(cutter, '/x.blb')", "[AnimationCutter] save needs a holder with an animation"},
        {"local h = cutter:load('/walk.blb') h:free() cutter:save_cross_compiled(h, '/x.blb')",
         "[AnimationCutter] save_cross_compiled needs a holder with an animation"},
        {"cutter:duplicate(42)", "bad argument #1 to 'duplicate' (object expected, got number)"},
        {"cutter:duplicate(nil)", "[AnimationCutter] duplicate needs a holder"},
        // "not a blob at all": " all" read as the size word, 13 bytes of stream before it
        {"cutter:load('/broken.blb')",
         "Damaged animation blob broken.blb: its size 1819042080 is more than its stream of 13 bytes can hold"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(vko::testing::script_error_message(failure_of(c.code)), c.message);
    }
}

// The operations of the data compiler answer nil with one line each.
TEST_F(HolderScripts, TheDataCompilersOperationsAnswerNil)
{
    // All seven get the same arguments, whatever their own signature, because the stub reads none
    // of them.
    const char *methods[] = {"cut", "join", "pause", "add_prefix", "merge", "strip", "compress"};
    for (const char *method : methods) {
        SCOPED_TRACE(method);
        const std::string code = std::string("return cutter:") + method + "(cutter:load('/walk.blb'), 0, 1) == nil";
        EXPECT_EQ(lua(code.c_str()), "true");
        // The prefix contains the method's name, so lines logged for the other methods do not
        // count.
        EXPECT_EQ(vko::testing::ScriptTestEnvironment::count_lines_starting(
                      std::string("ERR|[AnimationCutter] ") + method + " is carried out by the data compiler only"),
                  1u);
    }
}

} // namespace
