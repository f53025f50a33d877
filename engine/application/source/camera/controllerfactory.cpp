/*
 * Turns a camera XML element into a ready controller by matching its "type" against a fixed table
 * of type names and make functions. The matching row's function constructs the kind with its
 * defaults, and the virtual load then reads the element's settings into it. A row without a
 * function ends like a name that is not in the table: one ERR line and a null result, which the
 * caller has to check before using it.
 */
#include "camera/controllerfactory.h"

#include "camera/placementcontrollers.h"
#include "camera/scriptcallbackcontroller.h"
#include "camera/stickcontrollers.h"
#include "veskox/utility/debugstream.h"
#include "veskox/xml/xmlnode.h"

#include <vector>

namespace target_camera {

namespace {

using Make = std::unique_ptr<Controller> (*)();

template <class Kind> std::unique_ptr<Controller> make() { return std::make_unique<Kind>(); }

struct Kind {
    vko::idstring type;
    Make make; // null: a kind made by no one yet
};

// Tried in this order; the first equal name wins.
const std::vector<Kind> &kinds()
{
    // Built on the first call and shared by every later one, so the names become idstrings once.
    static const std::vector<Kind> table = {
        {vko::idstring("distance"), make<DistanceController>},
        {vko::idstring("height"), make<HeightController>},
        {vko::idstring("behind"), make<BehindController>},
        {vko::idstring("stick_rotation"), make<StickRotationController>},
        {vko::idstring("stick_tilt"), make<StickTiltController>},
        {vko::idstring("stick_rotation_tilt"), make<StickRotationTiltController>},
        // The pop and collision kinds need the World's ray casts.
        {vko::idstring("pop"), nullptr},
        {vko::idstring("pop_and_zoom"), nullptr},
        {vko::idstring("smooth_pop"), nullptr},
        {vko::idstring("non_penetration"), nullptr},
        {vko::idstring("cylinder"), make<CylinderController>},
        {vko::idstring("shoulder"), make<ShoulderController>},
        {vko::idstring("plane"), make<PlaneController>},
        {vko::idstring("object_rotation"), make<ObjectRotationController>},
        {vko::idstring("up_vector"), make<UpVectorController>},
        {vko::idstring("script"), make<ScriptCallbackController>},
        {vko::idstring("clear_movement_area"), nullptr},
        {vko::idstring("collision_repellent"), nullptr},
    };
    return table;
}

} // namespace

std::unique_ptr<Controller> create_camera_controller(const vko::XMLNode &node)
{
    static const vko::idstring type_key("type");
    const vko::idstring type = node.parameter_idstring(type_key, vko::idstring());
    for (const Kind &kind : kinds()) {
        if (kind.type != type)
            continue;
        // No name is listed twice, so stopping here misses no later row: "pop" leaves the loop and
        // reaches the same ERR line as "bogus".
        if (kind.make == nullptr)
            break;
        std::unique_ptr<Controller> controller = kind.make();
        controller->load(node);
        return controller;
    }
    vko::ERR << "[TargetCamera] Unknown controller type in xml file." << std::endl;
    return nullptr;
}

} // namespace target_camera
