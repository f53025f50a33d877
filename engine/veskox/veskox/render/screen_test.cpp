/*
 * Checks the settings, interfaces and matrices a screen offers for drawing, and the layout a new
 * text starts with. The expected settings come from two constructors run in turn: Screen stores
 * the base values, then Screen2D changes one of them. Screen2D's settings and matrices are read
 * through the interface pointers it returns, so a broken link between the interfaces fails here as
 * well as a wrong value.
 */
#include "veskox/render/screen.h"
#include "veskox/render/text.h"

#include "tests/support/mathcheck.h"

#include <gtest/gtest.h>

namespace {

TEST(Screen2D, AnswersTheScreenTextSettings)
{
    vko::Screen2D screen;
    vko::ShaderParameterSource &source = screen;
    EXPECT_EQ(source.weight, 1.0f);
    vko::RasterizerSP *r = source.rasterizer_sp();
    ASSERT_NE(r, nullptr);
    // The defaults of a Screen, but for the third query.
    EXPECT_EQ(r->query_0(), 0);
    EXPECT_EQ(r->query_1(), 2);
    // Screen's constructor has already stored 2 here; the body of Screen2D's constructor runs
    // after it and leaves 0.
    EXPECT_EQ(r->query_2(), 0);
    EXPECT_EQ(r->query_3(), 4);
    EXPECT_EQ(r->query_4(), 5);
    // The argument is ignored, so an arbitrary number must still give the stored value.
    EXPECT_EQ(r->query_5(123), 0);
    EXPECT_FALSE(r->query_6());
    EXPECT_EQ(r->query_7(), 0);
    EXPECT_EQ(r->query_8(), 1.0f);
    EXPECT_EQ(r->query_9(), 0);
    vko::idstring name;
    r->render_template_name(name);
    EXPECT_TRUE(name == vko::idstring("VertexColor"));

    EXPECT_EQ(source.light_sp(), nullptr);
    EXPECT_EQ(source.matrix_blending_sp(), nullptr);
    EXPECT_EQ(source.texture(0), nullptr);
    EXPECT_EQ(source.custom_sp(), nullptr);
    EXPECT_EQ(source.bounding_volume_sp(), nullptr);
    EXPECT_EQ(source.material(), nullptr);
    EXPECT_EQ(source.instance_sp(), nullptr);

    EXPECT_EQ(screen.shader_parameter_source(), &source);
    EXPECT_EQ(screen.depth(), 1.0f);
    EXPECT_EQ(screen.atom_tag(), 4);
}

// The one operation a Screen leaves open, answered as a 2-D screen does.
class BareScreen : public vko::Screen {
public:
    vko::ShaderParameterSource *shader_parameter_source() override { return this; }
};

TEST(Screen, KeepsItsSettingsButOffersNoInterfaces)
{
    BareScreen screen;
    // The settings are inherited, but the accessors keep their null defaults until a class
    // overrides them, as Screen2D does.
    EXPECT_EQ(screen.rasterizer_sp(), nullptr);
    EXPECT_EQ(screen.transform_sp(), nullptr);
    EXPECT_EQ(screen.query_1(), 2);
    EXPECT_EQ(screen.query_2(), 2);
    EXPECT_EQ(screen.query_3(), 4);
    EXPECT_EQ(screen.query_4(), 5);
    EXPECT_EQ(screen.query_8(), 1.0f);
    EXPECT_EQ(screen.depth(), 1.0f);
    EXPECT_EQ(screen.atom_tag(), 4);
}

TEST(Screen2D, ScalesXInItsProjection)
{
    vko::Screen2D screen;
    vko::TransformSP *t = screen.transform_sp();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(&t->object_matrix(), &vko::Matrix4::identity());
    EXPECT_EQ(&t->view_matrix(), &vko::Matrix4::identity());
    const vko::Matrix4 &first = t->projection_matrix();
    vko::Screen2D other;
    // The projection is a function-local static, so separate screens must return the same address.
    EXPECT_EQ(&other.transform_sp()->projection_matrix(), &first);
    const float expected[4][4] = {{0.75f, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    EXPECT_ALL_NEAR(first, expected, 0.0f);
}

TEST(Screen2D, IsDeletedThroughAnyOfItsInterfaces)
{
    // There is nothing to expect here: each base needs a virtual destructor, or deleting through
    // it is undefined behaviour.
    delete static_cast<vko::ShaderParameterSource *>(new vko::Screen2D());
    delete static_cast<vko::RasterizerSP *>(new vko::Screen2D());
    delete static_cast<vko::TransformSP *>(new vko::Screen2D());
}

} // namespace

namespace {

// A text is a renderable of its own ids and starts with the screen object's
// layout: size 0.1, opaque white, no rotation, centred, layer 0.
TEST(ScreenObject, IsARenderableWithTheStartingLayout)
{
    // Declared before the text, which keeps a plain pointer to it, so that it is destroyed after
    // the text.
    vko::Screen2D screen;
    vko::Text text(&screen, nullptr);
    const vko::Renderable &renderable = text;
    EXPECT_TRUE(renderable.is_kind_of(vko::Renderable::TYPE_ID));
    EXPECT_EQ(renderable.type_id(), vko::Renderable::TYPE_ID);
    EXPECT_TRUE(text.render_visible());
    EXPECT_EQ(text.owner(), &screen);
    EXPECT_EQ(text.size_x(), 0.1f);
    EXPECT_EQ(text.size_y(), 0.1f);
    EXPECT_EQ(text.rotation(), 0.0f);
    for (float channel : text.color())
        EXPECT_EQ(channel, 1.0f);
    EXPECT_EQ(text.horizontal_alignment(), 0);
    EXPECT_EQ(text.vertical_alignment(), 0);
    EXPECT_EQ(text.layer(), 0);
}

} // namespace
