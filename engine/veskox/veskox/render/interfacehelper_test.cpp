#include "veskox/render/interfacehelper.h"

#include <gtest/gtest.h>

namespace {

struct DrawState {
    int blend = 0;
    float depth = 0.0f;
};

// Render code reads the game record itself, or under a deferred render
// side a copy that only the freezer's flush refreshes.
TEST(InterfaceHelper, RenderCodeReadsWhatTheFlagChose)
{
    for (bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "deferred" : "direct");
        vko::RenderingEnvironment environment(deferred);
        vko::RenderStateFreezer freezer(deferred);
        vko::InterfaceHelper<DrawState> helper;
        helper.game().blend = 3;
        helper.game().depth = 0.5f;
        vko::notify_render_state(&helper, 0);
        EXPECT_EQ(helper.render().blend, deferred ? 0 : 3);
        EXPECT_EQ(&helper.render() == &helper.game(), !deferred);
        freezer.flush(false);
        EXPECT_EQ(helper.render().blend, 3);
        EXPECT_EQ(helper.render().depth, 0.5f);
    }
}

} // namespace
