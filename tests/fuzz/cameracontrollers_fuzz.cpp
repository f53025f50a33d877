// Camera controller elements as camera XML gives them: any bytes give
// controllers (or the unknown-type line) whose passes, smoothed or not,
// keep every point finite, clone and take stick input, never a crash, a
// failed check or a hang.

#include "camera/controllerfactory.h"
#include "camera/controllerstack.h"

#include "tests/fuzz/quietlog.h"
#include "tests/fuzz/replaycheck.h"
#include "tests/fuzz/xmlinput.h"
#include "veskox/math/nice.h"
#include "veskox/math/quaternion.h"
#include "veskox/xml/xmldocument.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// Walks depth first and adds a controller before those nested inside it, so stack order follows
// document order. The count rises even when the factory returns null, which lets the caller tell a
// document with no controller element from one whose types are all unknown.
void collect(const vko::XMLNode &node, vko::ControllerStack &stack, int &elements)
{
    static const vko::idstring controller("controller");
    for (vko::XMLNode *child : node.children(vko::XMLNode::ELEMENT)) {
        if (child->name() == controller) {
            ++elements;
            vko::CameraInterpolation interpolation;
            interpolation.load(*child);
            if (auto made = target_camera::create_camera_controller(*child))
                stack.add(std::move(made), interpolation);
        }
        collect(*child, stack, elements);
    }
}

vko::Matrix4 placed(const vko::Vector3 &axis, float angle, const vko::Vector3 &translation)
{
    // The axis {0, 1, 1} passed below has length of about 1.41, so it is scaled to unit length
    // before it makes a rotation.
    vko::GQuat q;
    q.set_axis_angle(axis.normalized(), angle);
    vko::Matrix4 m;
    q.to_matrix(m);
    m.set_translation(translation);
    return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vko::fuzz::quiet_log({&vko::ERR, &vko::WRN});
    vko::XMLDocument::set_throw_errors(true);
    vko::XMLDocument document;
    if (!vko::fuzz::parse_xml(data, size, document, "c_fuzz.xml"))
        return 0;
    vko::ControllerStack definition;
    int elements = 0;
    collect(document, definition, elements);
    // Tests the element count, not the stack size: a document with only unknown types goes on and
    // runs the passes over an empty stack.
    if (elements == 0) {
        vko::fuzz::missed_reader("has no controller element");
        return 0;
    }
    // As a target camera holds it: its own copy of the definition.
    vko::ControllerStack stack;
    stack.copy_from(definition);
    check(stack.size() == definition.size());
    const std::vector<vko::Matrix4> refs = {placed({1, 0, 0}, 0.5f, {10, 20, 30}),
                                            placed({0, 1, 1}, -2.0f, {-400, 0, 90})};
    vko::Vector3 position(300, -200, 150), target(1, 0, 0), up(0, 0, 1), previous;
    for (int frame = 0; frame < 4; ++frame) {
        // Over the four frames the angle goes 0, 0.3, 0.6, 0.9 while the other node's x goes 0,
        // 100, 200, 300, so the controllers follow moving nodes.
        const vko::Matrix4 own = placed({0, 0, 1}, 0.3f * static_cast<float>(frame), {0, 0, 0});
        const vko::Matrix4 other = placed({0, 0, 1}, -0.2f, {100.0f * static_cast<float>(frame), 50, 0});
        for (size_t i = 0; i < stack.size(); ++i)
            stack.controller(i).feed_input(0.5f, -1.0f, 1);
        // Frame 0 has no earlier result to smooth from, so it snaps; frames 1 to 3 each start from
        // the position the frame before left.
        position = frame == 0 ? stack.evaluate_snap(position, own, other, refs, 1.0f / 30.0f)
                              : stack.evaluate(position, own, other, refs, previous, 1.0f / 30.0f);
        target = stack.evaluate_snap(target, other, other, refs, 1.0f / 30.0f);
        up = stack.evaluate_up(up, other, refs, 1.0f / 30.0f);
        // Checked every frame because each result is the next frame's input.
        check(vko::nice(position) && vko::nice(target) && vko::nice(up));
        // Restarting after one snapped and one smoothed pass leaves frames 2 and 3 to evaluate
        // reactivated controllers.
        if (frame == 1) {
            for (size_t i = 0; i < stack.size(); ++i) {
                stack.controller(i).deactivate();
                stack.controller(i).activate();
            }
        }
    }
    stack.uses_last_angle();
    return 0;
}
