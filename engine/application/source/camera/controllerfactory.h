#pragma once

// Camera controllers made from their "controller" elements by the "type"
// attribute.

#include "camera/controller.h"

#include <memory>

namespace target_camera {

// The kind named by "type" with its defaults, loaded from the element;
// none, with an ERR line, for a type this build does not make.
std::unique_ptr<Controller> create_camera_controller(const vko::XMLNode &node);

} // namespace target_camera
