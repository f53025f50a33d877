/*
 * Checks the three families of shader variables: dynamic ones that hold a value, mirrors that show
 * another variable's, and listeners that read a light. Values go in through configuration text,
 * set() or a light's colour, and come back through value() or the two stored copies. The deferred
 * case needs a freezer flush in between. The last test runs a listener through a whole clone run
 * as part of a material.
 */
#include "veskox/device/shadervariable.h"

#include "veskox/config/node.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/math/quaternion.h"
#include "veskox/persistent/clonemanager.h"
#include "veskox/render/material.h"
#include "veskox/scene/light.h"
#include "veskox/scene/lightintensitydb.h"
#include "veskox/scene/renderstatefreezer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using vko::idstring;
using vko::Vector3;

vko::Node value_element(const std::string &value)
{
    vko::Node element;
    element.set_parameter(idstring("value"), value);
    return element;
}

// A text that begins with a letter names a light intensity, read times the
// platform scale; the server's database holds no names, so they read 0.
TEST(DynamicShaderVariable, AConfiguredValueIsANumberOrAnIntensityName)
{
    vko::LightIntensityDB database(1.0f);
    // Each text is read both ways. A scalar takes the first number of "1 2 3", and a vector fills
    // the components missing from "2.5" with 0. "-4" starts with a sign, not a letter, so it is a
    // number.
    const struct {
        const char *text;
        float scalar;
        Vector3 vector;
    } cases[] = {
        {"2.5", 2.5f, Vector3(2.5f, 0, 0)},
        {"1 2 3", 1, Vector3(1, 2, 3)},
        {"sun", 0, Vector3(0, 0, 0)},
        {"Moon 7", 0, Vector3(0, 0, 0)},
        {"-4", -4, Vector3(-4, 0, 0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        vko::DynamicScalarVariable scalar;
        // Starting from 9 makes the cases that expect 0 meaningful: a value left untouched would
        // fail them.
        scalar.set(9);
        EXPECT_TRUE(scalar.read_configured(value_element(c.text)));
        EXPECT_EQ(scalar.game_value(), c.scalar);
        // No flush has run, so this holds only because read_configured() writes both copies
        // itself.
        EXPECT_EQ(scalar.render_value(), c.scalar);
        vko::DynamicVector3Variable vector;
        EXPECT_TRUE(vector.read_configured(value_element(c.text)));
        EXPECT_EQ(vector.game_value(), c.vector);
        EXPECT_EQ(vector.render_value(), c.vector);
    }
}

TEST(DynamicShaderVariable, AConfiguredRotationBecomesItsMatrix)
{
    vko::DynamicMatrix4Variable turn;
    turn.read_configured(value_element("0 0 1 90"));
    // A quarter turn about z takes the x axis to y, and row 0 holds the turned x axis: hence 1 at
    // [0][1] and -1 at [1][0]. The tolerance allows for rounding in the trigonometry.
    EXPECT_NEAR(turn.value().m[0][1], 1.0f, 1e-6f);
    EXPECT_NEAR(turn.value().m[1][0], -1.0f, 1e-6f);
}

// With deferred rendering the render side sees a change only after the
// freezer's flush; otherwise at once.
TEST(DynamicShaderVariable, DeferredRenderingSeesChangesAfterTheFlush)
{
    for (bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "deferred" : "direct");
        // Has to exist before the variable, whose constructor asks for the rendering mode and
        // keeps the answer.
        vko::RenderingEnvironment environment(deferred);
        vko::RenderStateFreezer freezer(deferred);
        vko::DynamicScalarVariable strength;
        strength.set(3);
        // Under deferred rendering the render copy still has its initial 0, although the game copy
        // is already 3.
        EXPECT_EQ(strength.value(), deferred ? 0.0f : 3.0f);
        freezer.flush(false);
        EXPECT_EQ(strength.value(), 3.0f);
        // Taken after the flush, when both copies hold 3, so the clone reads 3 in either mode and
        // does not follow the later set(4).
        std::unique_ptr<vko::ScalarShaderVariable> copy(strength.clone());
        strength.set(4);
        EXPECT_EQ(copy->value(), 3.0f);
    }
}

TEST(MirrorShaderVariable, ShowsAndSetsTheMirroredVariable)
{
    vko::DynamicScalarVariable strength;
    vko::MirrorShaderVariable<float, float> mirror(&strength);
    strength.set(3);
    EXPECT_EQ(mirror.value(), 3.0f);
    // Unlike the clone of a dynamic variable, this one points at the same strength and therefore
    // shows the 5 set afterwards. Deleting it leaves strength alone.
    std::unique_ptr<vko::ScalarShaderVariable> copy(mirror.clone());
    strength.set(5);
    EXPECT_EQ(copy->value(), 5.0f);
}

TEST(ListenerShaderVariable, ReadsTheBoundLightLive)
{
    vko::Light light;
    light.set_color(Vector3(0.5f, 1, 0.25f));
    // Light::color answers by value, which is why the listener has to be the ByValue kind.
    vko::ListenerShaderVariableByValue listener(&vko::Light::color);
    EXPECT_EQ(listener.value(), Vector3(0, 0, 0)) << "no light bound yet";
    listener.set_light(&light);
    EXPECT_EQ(listener.value(), Vector3(0.5f, 1, 0.25f));
    light.set_color(Vector3(1, 1, 1));
    // The kept colour is refreshed on each call while a light is bound; a stale one would still be
    // (0.5, 1, 0.25).
    EXPECT_EQ(listener.value(), Vector3(1, 1, 1));
}

// Cloning a unique material clones its listener with the light it reads,
// and binds the listener's clone to the light's clone.
TEST(ListenerShaderVariable, ACloneListensToTheClonedLight)
{
    vko::Light light;
    light.set_color(Vector3(0.5f, 0.5f, 0.5f));
    vko::ListenerShaderVariableByValue listener(&vko::Light::color);
    listener.set_light(&light);
    vko::Material material;
    material.set_unique(true);
    material.add_variable(idstring("light_color"), &listener);

    vko::CloneManager clones;
    const auto &set = *clones.find_set(clones.clone({&material}));
    auto &copy = dynamic_cast<vko::Material &>(*set.front().object);
    // find_variable() answers with the general vector variable, and the cast is needed to reach
    // light(). It also accepts the ByValue kind, which derives from this class.
    auto *cloned = dynamic_cast<vko::ListenerShaderVariable *>(copy.find_variable<const Vector3 &>(idstring("light_color")));
    // An ASSERT, since the lines after it dereference the pointer.
    ASSERT_NE(cloned, nullptr);
    EXPECT_NE(cloned, &listener);
    ASSERT_NE(cloned->light(), nullptr);
    EXPECT_NE(cloned->light(), &light);
    // Only the original light turns red. The copy keeping its grey proves that it reads the cloned
    // light, not merely that the pointers differ.
    light.set_color(Vector3(1, 0, 0));
    EXPECT_EQ(copy.vector(idstring("light_color")), Vector3(0.5f, 0.5f, 0.5f));
}

} // namespace
