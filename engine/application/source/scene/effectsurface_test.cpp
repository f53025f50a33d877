// The effect surface answers type queries per side, reaches scripts as its
// own class with only the common methods, and takes its parameter methods
// without changing anything.

#include "scene/effectsurface.h"

#include "veskox/scene/animatable.h"
#include "veskox/script/scripthost.h"
#include "veskox/script/weakpointer.h"

#include "tests/support/scripttesting.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Each test gets a fresh surface and script host, with the surface published to scripts as the
// global s.
class EffectSurfaces : public vko::testing::ScriptTest {
protected:
    void SetUp() override
    {
        // The surface must exist before the host starts, because the start callback pushes it.
        surface = std::make_unique<vko::EffectSurface>();
        host = std::make_unique<vko::ScriptHost>(vko::ScriptHost::Settings{});
        host->start_program([this](vko::LuaInterpreter &main) {
            surface->push(main.state());
            main.set_global("s");
        });
    }
    // The host goes first, while the surface that its global s refers to still exists.
    void TearDown() override { host.reset(); }
    std::string run(const std::string &code) { return vko::testing::run(host->main(), code.c_str()); }

    std::unique_ptr<vko::EffectSurface> surface;
    std::unique_ptr<vko::ScriptHost> host;
};

TEST_F(EffectSurfaces, TheSurfaceIsAKindOfItsParametersAndItsRenderablePartOfItselfOnly)
{
    // The first three ids are those the surface side accepts, and of these the renderable part
    // accepts just the first. The base classes' own ids must be refused by both.
    const struct {
        uint32_t id;
        bool surface, renderable;
    } cases[] = {
        {0x4D6854F2, true, true},
        {0xEB246A34, true, false},
        {0x0024AA91, true, false},
        {vko::Animatable::TYPE_ID, false, false},
        {vko::PersistentObject::TYPE_ID, false, false},
        {vko::Renderable::TYPE_ID, false, false},
        {vko::EventPublisher::TYPE_ID, false, false},
    };
    // The same object seen through its Renderable base: calls here reach that side's is_kind_of,
    // while surface->is_kind_of resolves to the animatable side.
    const vko::Renderable &renderable = surface->renderable();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(surface->is_kind_of(c.id), c.surface);
        EXPECT_EQ(renderable.is_kind_of(c.id), c.renderable);
    }
    EXPECT_EQ(surface->type_id(), 0x4D6854F2u);
    EXPECT_EQ(renderable.type_id(), 0x4D6854F2u);
    EXPECT_TRUE(renderable.visible());
    EXPECT_EQ(surface->clone(), nullptr);
}

TEST_F(EffectSurfaces, ParameterMethodsTakeTheSurfaceAndChangeNothing)
{
    EXPECT_EQ(run("return s.type_name"), "EffectSurface");
    EXPECT_EQ(run("return tostring(s.type_id)"), "userdata: 0x4d6854f2");
    EXPECT_EQ(run("return type(s.set_spawnrate)"), "nil") << "the class has only the common methods";
    // Called through the other class's table with s as a plain argument. select('#') counts
    // results, so "0" means nothing was returned, not even a nil.
    EXPECT_EQ(run("return select('#', EffectSurfaceParameters.set_spawnrate(s, 5))"), "0");
    EXPECT_EQ(run("return select('#', EffectSurfaceParameters.spawnrate(s))"), "0");
    EXPECT_EQ(run("return s:alive()"), "true");
    EXPECT_TRUE(surface->is_kind_of(0xEB246A34));
    EXPECT_TRUE(surface->renderable().visible());
}

} // namespace
