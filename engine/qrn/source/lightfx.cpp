#include "qrn/lightfx.h"

namespace vko {

// Its script methods come with the device control.
void ScriptBinding<LightFX>::methods(ScriptMethods<LightFX> &) {}

} // namespace vko
