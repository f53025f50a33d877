#include "camera/popcontroller.h"

namespace vko {

// Their script methods come with the camera sweeps.
void ScriptBinding<cameratools::SmoothPopController>::methods(ScriptMethods<cameratools::SmoothPopController> &) {}
void ScriptBinding<cameratools::SmootherPopController>::methods(ScriptMethods<cameratools::SmootherPopController> &) {}
void ScriptBinding<cameratools::FastSmootherPopController>::methods(
    ScriptMethods<cameratools::FastSmootherPopController> &)
{
}

} // namespace vko
