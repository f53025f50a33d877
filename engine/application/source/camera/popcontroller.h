#pragma once

// Pop controllers: for scripts that move a camera themselves, where the eye
// may stand between a target and a wanted camera position without being
// inside geometry. Scripts own them; their classes are registered in every
// script state the Application prepares.

#include "veskox/script/scripthandleclass.h"

#include <cstdint>

namespace cameratools {
class SmoothPopController;
class SmootherPopController;
class FastSmootherPopController;
} // namespace cameratools

namespace vko {
VKO_SCRIPT_CLASS(cameratools::SmoothPopController, "SmoothPopController", NoScriptBase);
VKO_SCRIPT_CLASS(cameratools::SmootherPopController, "SmootherPopController", NoScriptBase);
VKO_SCRIPT_CLASS(cameratools::FastSmootherPopController, "FastSmootherPopController", NoScriptBase);
} // namespace vko

namespace cameratools {

class SmoothPopController : public vko::ScriptHandleClass<SmoothPopController, 0x8E43368B> {};
class SmootherPopController : public vko::ScriptHandleClass<SmootherPopController, 0x8E43368C> {};
class FastSmootherPopController : public vko::ScriptHandleClass<FastSmootherPopController, 0x8E43368D> {};

} // namespace cameratools
