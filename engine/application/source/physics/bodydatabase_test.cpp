/*
 * Checks how names resolve after a mixed registration of bodies and phantoms. Four descriptions go
 * in, then a table gives the three lookup results expected for each name, together with the exact
 * warning text. The last checks read the list itself, to show that it keeps registration order.
 */
#include "physics/bodydatabase.h"

#include "physics/builder.h"
#include "tests/support/channelcapture.h"
#include "veskox/utility/debugstream.h"

#include <gtest/gtest.h>

namespace {

std::unique_ptr<vko::ShapeBuilder> description(const char *name, bool phantom)
{
    auto builder = std::make_unique<vko::ShapeBuilder>("units/crate.object");
    builder->template_name = vko::idstring(name);
    builder->phantom = phantom;
    return builder;
}

TEST(BodyDatabase, BodiesAndPhantomsAreNumberedApart)
{
    vko::BodyDatabase data;
    vko::register_body_description(data, description("hull", false));
    vko::register_body_description(data, description("trigger", true));
    // Still takes body number 1 although its name resolves to the world, which is why "lid" below
    // is body 2.
    vko::register_body_description(data, description("@world", false));
    vko::register_body_description(data, description("lid", false));
    struct Case {
        const char *name;
        int32_t body, phantom, position;
        const char *log;
    };
    const Case cases[] = {
        {"hull", 0, -2, 0, "[BodyDatabase:phantom_index] Cant find phantom \"hull\"\n"},
        {"trigger", -2, 0, 1, "[BodyDatabase:body_index] Cant find body \"trigger\"\n"},
        // "@world" is the world, even with a body of that name.
        {"@world", -1, -2, 2, "[BodyDatabase:phantom_index] Cant find phantom \"@world\"\n"},
        {"lid", 2, -2, 3, "[BodyDatabase:phantom_index] Cant find phantom \"lid\"\n"},
        {"door", -2, -2, -2,
         "[BodyDatabase:body_index] Cant find body \"door\"\n[BodyDatabase:phantom_index] Cant find phantom \"door\"\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so the text compared holds only that case's warnings.
        vko::testing::ChannelCapture warnings(vko::WRN);
        // The body lookup has to come before the phantom lookup: "door" misses both, and its
        // expected text has the lines in that order.
        EXPECT_EQ(data.body_index(vko::idstring(c.name)), c.body);
        EXPECT_EQ(data.phantom_index(vko::idstring(c.name)), c.phantom);
        EXPECT_EQ(data.description_index(vko::idstring(c.name)), c.position);
        EXPECT_EQ(warnings.text(), c.log);
    }
    // An ASSERT, so that a shorter list ends the test before element 1 is read.
    ASSERT_EQ(data.descriptions().size(), 4u);
    EXPECT_EQ(data.descriptions()[1]->template_name, vko::idstring("trigger"));
}

} // namespace
