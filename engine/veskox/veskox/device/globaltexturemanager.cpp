#include "veskox/device/globaltexturemanager.h"

namespace vko {

// Its script methods come with the global textures.
void ScriptBinding<GlobalTextureManager>::methods(ScriptMethods<GlobalTextureManager> &) {}

} // namespace vko
