/*
 * Checks script textures from both sides: their type ids and handles in C++, and their creation,
 * resizing and refusals through a real interpreter. The fixture publishes `create_texture` as a
 * Lua global and records device calls, so a test can run a script, resolve the resulting global to
 * its C++ object and compare what changed.
 */
#include "scene/scriptabletexture.h"

#include "tests/support/scripttesting.h"

#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/texture.h"
#include "veskox/script/scripthost.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Called as a plain function, with no object in front, so its arguments start at index 1.
int create_texture(lua_State *L)
{
    return vko::create_scriptable_texture(L, 1);
}

// A texture going away is released too: its description is gone by then.
struct TextureDevice : vko::NilRenderDevice {
    // Both overrides note only the call and leave the texture alone, so the list gives the order
    // of the device work.
    void prepare_texture(vko::Texture *) override { events.push_back("prepare"); }
    void release_texture(vko::Texture *) override { events.push_back("release"); }
    std::vector<std::string> events;
};

// Each test has an interpreter and a recording device of its own, so globals and events do not
// carry over.
class ScriptTextures : public vko::testing::ScriptTest {
protected:
    void SetUp() override
    {
        host = std::make_unique<vko::ScriptHost>(vko::ScriptHost::Settings{});
        host->start_program([](vko::LuaInterpreter &main) {
            // The guard turns errors raised in C++ into Lua errors, which `error_of` can then
            // read.
            vko::script::push_guarded_function(main.state(), &create_texture);
            main.set_global("create_texture");
        });
    }
    std::string run(const std::string &code) { return vko::testing::run(host->main(), code.c_str()); }
    std::string error_of(const std::string &code) { return vko::testing::error_of(host->main().state(), code); }
    // Resolves a script global to its C++ object. The global still holds the handle after the pop,
    // so the pointer is good until the script lets go of it.
    template <class T> T *global(const char *name)
    {
        lua_State *L = host->main().state();
        lua_getglobal(L, name);
        T *object = vko::script::resolve<T>(L, -1);
        lua_pop(L, 1);
        return object;
    }

    vko::RenderDeviceResourceInterface resources;
    TextureDevice device;
    // Declared last and so destroyed first: textures that go with the interpreter can still reach
    // the device and the resource interface.
    std::unique_ptr<vko::ScriptHost> host;
};

TEST_F(ScriptTextures, EachClassAnswersItsIdAndItsBases)
{
    vko::TextureWrapper wrapper;
    vko::ScriptableTexture texture(nullptr);
    vko::ScriptableRenderTarget target(256, 128);
    // Written out as numbers instead of taken from `TYPE_ID`, so that a changed id in a class
    // makes the test fail.
    constexpr uint32_t WEAK = 0x24AA91, WRAPPER = 0x12B02212, BASE = 0x6EFB7907;
    const struct Case {
        const char *name;
        const vko::TextureWrapper &object;
        uint32_t id;
        // `kinds` are the bases the object must also answer to; `not_kinds` is a derived class or
        // a sibling it must deny.
        std::vector<uint32_t> kinds, not_kinds;
    } cases[] = {
        {"TextureWrapper", wrapper, WRAPPER, {WEAK}, {BASE}},
        {"ScriptableTexture", texture, 0x9514FBC5, {WEAK, WRAPPER, BASE}, {0x6A5E217E}},
        {"ScriptableRenderTarget", target, 0x6A5E217E, {WEAK, WRAPPER, BASE}, {0x9514FBC5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.object.type_id(), c.id);
        EXPECT_TRUE(c.object.is_a(c.id));
        for (uint32_t kind : c.kinds)
            EXPECT_TRUE(c.object.is_a(kind)) << std::hex << kind;
        for (uint32_t kind : c.not_kinds)
            EXPECT_FALSE(c.object.is_a(kind)) << std::hex << kind;
    }
    EXPECT_EQ(target.wrapped_texture(), &target.target());
}

TEST_F(ScriptTextures, ARenderTargetIsMadeAtItsSizeAndResizedOnTheDevice)
{
    run("t = create_texture('render_target', 256, 128)");
    EXPECT_EQ(run("return t.type_name"), "ScriptableRenderTarget");
    auto *target = global<vko::ScriptableRenderTarget>("t");
    ASSERT_NE(target, nullptr);
    // The same handle resolves as the base class too, which is how calls taking any script texture
    // receive it.
    EXPECT_EQ(global<vko::ScriptableTextureBase>("t"), target);
    // 32 is the number of the unknown format, and the fourth word is the width times 256.
    EXPECT_EQ(target->target().info(), (vko::ImageInfo{32, 256, 128, 256 * 256, 0}));

    run("t:set_dimension(512, 512) t:set_clear_color(1, 0, 0.5, 1)");
    EXPECT_EQ(target->target().info(), (vko::ImageInfo{32, 512, 512, 256 * 256, 0})) << "the fourth word stays";
    EXPECT_EQ(target->clear_color, (std::array<float, 4>{1, 0, 0.5f, 1}));
    // Just the one pair from `set_dimension`: making the target did not touch the device.
    EXPECT_EQ(device.events, (std::vector<std::string>{"release", "prepare"}));
}

// The 'foo' cases pass one, three and five arguments and get the same refusal, since the type is
// judged first. A render target needs exactly three, so both two and four are refused.
TEST_F(ScriptTextures, CreationRefusalsAreScriptErrors)
{
    const struct Case {
        const char *code;
        const char *error;
    } cases[] = {
        {"create_texture()", "scriptable_texture:87 args.size() > 0 Missing arguments to create scriptable texture"},
        {"create_texture('foo')", "scriptable_texture:97 false Failed creating ScriptableTexture, unknown type: foo"},
        {"create_texture('foo', 1, 2)", "Failed creating ScriptableTexture, unknown type: foo"},
        {"create_texture('foo', 1, 2, 3, 4)", "Failed creating ScriptableTexture, unknown type: foo"},
        {"create_texture(7, 1, 2)", "Failed creating ScriptableTexture, unknown type: 7"},
        {"create_texture('render_target', 256)",
         "scriptable_texture:91 args.size() == 3 Missing arguments to create scriptable render target."},
        {"create_texture('render_target', 256, 128, 1)", "Missing arguments to create scriptable render target."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        const std::string error = error_of(c.code);
        // Searches within the message, because the error may carry more text around the expected
        // part.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // The refusals must leave the interpreter usable.
    EXPECT_EQ(run("return 'still running'"), "still running");
}

// A wrapper keeps its one handle; script textures make a fresh one on each
// push, all of which reach the same object.
TEST_F(ScriptTextures, OnlyAPlainWrapperPushesItsHandleAgain)
{
    vko::TextureWrapper wrapper;
    // Made with `new` and never deleted here: script textures delete themselves with their last
    // handle, whereas the wrapper above is an ordinary local.
    auto *texture = new vko::ScriptableTexture(nullptr);
    auto *target = new vko::ScriptableRenderTarget(4, 4);
    lua_State *L = host->main().state();
    const struct Case {
        const char *name;
        vko::TextureWrapper *object;
        const char *same;
    } cases[] = {{"TextureWrapper", &wrapper, "true"},
                 {"ScriptableTexture", texture, "false"},
                 {"ScriptableRenderTarget", target, "false"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.object->push(L);
        host->main().set_global("a");
        c.object->push(L);
        host->main().set_global("b");
        // `rawequal` compares the handles themselves, while `==` compares the objects they reach.
        // Two fresh handles to one object therefore give false here and true on the next line.
        EXPECT_EQ(run("return rawequal(a, b)"), c.same);
        EXPECT_EQ(run("return a == b"), "true");
        EXPECT_EQ(run("return a.type_name"), c.name);
    }
    // Drops the last handles held in globals, so that the object can go.
    run("a, b = nil, nil");
}

} // namespace
