#pragma once

// What the camera controller tests share: "controller" elements as camera
// XML gives them, the fixture matrices the kinds are placed against, and
// the reference points of tests/tools/camera_controller_reference.py for
// cases written in its words.

#include "camera/controllerfactory.h"
#include "tests/support/referencetool.h"
#include "tests/support/mathscripts.h"
#include "veskox/math/matrix4.h"
#include "veskox/math/quaternion.h"
#include "veskox/math/vector3.h"
#include "veskox/script/var.h"
#include "veskox/xml/xmlnode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vko::testing {

using Attributes = std::vector<std::pair<const char *, std::string>>;

inline std::unique_ptr<XMLNode> controller_element(const Attributes &attributes)
{
    auto node = std::make_unique<XMLNode>();
    node->make_element(idstring("controller"));
    for (const auto &[key, value] : attributes)
        node->add_parameter(idstring(key), value);
    return node;
}

// The kind the element's "type" names, loaded from it.
inline std::unique_ptr<target_camera::Controller> made(const Attributes &attributes)
{
    std::unique_ptr<target_camera::Controller> controller =
        target_camera::create_camera_controller(*controller_element(attributes));
    EXPECT_NE(controller, nullptr);
    return controller;
}

// A rotation about the axis by degrees, then a move to the translation.
inline Matrix4 placed(const Vector3 &axis, float degrees, const Vector3 &translation)
{
    GQuat q;
    q.set_axis_angle(axis.normalized(), degrees * 0.017453292f);
    Matrix4 m;
    q.to_matrix(m);
    m.set_translation(translation);
    return m;
}

// Exact decimal texts of the engine's floats, as the tool reads them.
inline std::string text_of(float v)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(v));
    return buffer;
}
inline std::string text_of(const Vector3 &v) { return text_of(v.x) + "," + text_of(v.y) + "," + text_of(v.z); }
inline std::string text_of(const Matrix4 &m)
{
    return text_of(m.row(0)) + "," + text_of(m.row(1)) + "," + text_of(m.row(2)) + "," + text_of(m.row(3));
}

// The tool's point of each case, by the case's name (its first word).
inline std::map<std::string, Vector3> reference_points(const std::vector<std::string> &cases)
{
    std::istringstream lines(reference_tool_output("camera_controller_reference.py", cases));
    std::map<std::string, Vector3> points;
    std::string name;
    double x, y, z;
    while (lines >> name >> x >> y >> z)
        points[name] = Vector3(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z));
    EXPECT_EQ(points.size(), cases.size());
    return points;
}

// Within tolerance of the reference per component, relative to its size.
inline void expect_near(const Vector3 &actual, const Vector3 &expected, float tolerance = 2e-3f)
{
    const float scale = std::max(1.0f, expected.length());
    EXPECT_NEAR(actual.x, expected.x, tolerance * scale);
    EXPECT_NEAR(actual.y, expected.y, tolerance * scale);
    EXPECT_NEAR(actual.z, expected.z, tolerance * scale);
}

// Tests whose controllers or interpolations take script values: the math
// host's interpreter (Vector3, Rotation), and set_parameter fed with what a
// chunk returns.
class CameraScriptTest : public MathScriptTest {
protected:
    // target.set_parameter(key, the chunk's first result); the stack is put
    // back also when the target refuses the value.
    template <class Target> void set(Target &target, const char *key, const char *code)
    {
        lua_State *L = state();
        ScriptStackGuard guard(L);
        host->main().run_string(code);
        target.set_parameter(idstring(key), L, -1);
    }
};

} // namespace vko::testing
