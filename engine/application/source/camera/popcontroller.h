#pragma once

// Pop controllers: for scripts that move a camera themselves, where the eye
// may stand between a target and a wanted camera position without being
// inside geometry. Scripts own them; their classes are registered in every
// script state the Application prepares.

#include "veskox/script/scriptclass.h"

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

class SmoothPopController : public vko::ScriptReferenceBase, public vko::ScriptReference<SmoothPopController> {
public:
    static constexpr uint32_t TYPE_ID = 0x8E43368B;
    VKO_SCRIPT_OBJECT(SmoothPopController, push_new_handle)
};

class SmootherPopController : public vko::ScriptReferenceBase, public vko::ScriptReference<SmootherPopController> {
public:
    static constexpr uint32_t TYPE_ID = 0x8E43368C;
    VKO_SCRIPT_OBJECT(SmootherPopController, push_new_handle)
};

class FastSmootherPopController : public vko::ScriptReferenceBase,
                                  public vko::ScriptReference<FastSmootherPopController> {
public:
    static constexpr uint32_t TYPE_ID = 0x8E43368D;
    VKO_SCRIPT_OBJECT(FastSmootherPopController, push_new_handle)
};

} // namespace cameratools
